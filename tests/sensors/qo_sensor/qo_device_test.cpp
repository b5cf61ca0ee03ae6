// The device object on a simulated sensor behind its real transport: each operation
// writes its own lines and gives what the replies say, rides out a reply that comes
// late or not at all as far as it promises, and a reply lost on the link.
#include "sensors/qo_sensor/qo_device.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sensors/qo_sensor/tindrake/driver.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/simulators/qo_fake_usb.h"
#include "support/simulators/qo_simulator.h"
#include "wire/qo/usb_ids.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

namespace sim = vesk_test::simulators;
using namespace std::chrono_literals;

// The serial that a simulated sensor with the default config reports; the log text in the last
// test names it too.
constexpr const char* kSerial = "QO-KOR-000001";

// Cuts the text at the first bracket, so the tables compare the kind of error and not its details.
// A text without a bracket is kept whole, as find then gives npos.
std::string error_name(const wire::VeskError& error) {
  const std::string text = fmt::format("{}", error);
  return text.substr(0, text.find('('));
}

// "ok <text>" for a success, the error's name for a failure.
template <class T, class Show>
std::string outcome(const wire::Result<T>& result, Show show) {
  if (!result) return error_name(result.error());
  return "ok " + show(*result);
}

// Keeps the space after "ok" so that a success without a value reads the same as one with an empty
// text.
std::string outcome(const wire::Result<void>& result) { return result ? "ok " : error_name(result.error()); }

// One sensor of its own on a bus of its own, reached through the fake USB library.
struct OnUsb {
  // The order of the members matters: they are destroyed from the last to the first, so the device
  // goes while the sensor, bus and clock it works on still exist.
  vesk_test::FakeClock clock;
  sim::SimulatedUsbBus bus{clock, 1};
  // Refers to the sensor that the bus made, so it is valid only as long as the bus above.
  sim::SimulatedQoSensor& sensor;
  std::unique_ptr<QoDevice> device;

  explicit OnUsb(sim::QoSensorConfig config = {}) : sensor(bus.add_sensor(std::move(config))) {
    auto pending = backend::SensorId::pending("usb-sim", wire::SensorTransport::UsbTindrake, wire::qo::kQoVendorId,
                                           wire::qo::kQoProductId);
    // The fake USB device and the QoDevice get the same clock, so late replies and time limits are
    // measured on one time.
    auto transport = sensors::qo_sensor::tindrake::TindrakeDriverTransport::open(sim::fake_usb_device(sensor, &clock), pending);
    // EXPECT and not ASSERT, since the ASSERT macros return from the function and can't be used in
    // a constructor.
    EXPECT_TRUE(transport);
    device = std::make_unique<QoDevice>(std::move(*transport), clock);
  }
};

// The received lines are compared exactly, so each row also fixes how often a line is sent. An
// inquiry gets up to three attempts, a stop two and any other command one, because a missing reply
// doesn't tell whether the command was carried out. A stop that stays unanswered still succeeds if
// the sensor sends nothing.
TEST(QoDevice, EachOperationWritesItsLinesAndGivesWhatTheRepliesSay) {
  const auto text = [](const std::string& t) { return t; };
  const struct {
    const char* what;
    // Applied to the sensor before the operation; null leaves it healthy.
    std::function<void(sim::SimulatedQoSensor&)> fault;
    std::function<std::string(QoDevice&)> operation;
    std::vector<std::string> lines;  // as the sensor received them
    std::string outcome;
  } cases[] = {
      // Exchanges.
      {"a command", nullptr, [](QoDevice& d) { return outcome(d.set_interval(500)); },
       {">in/sampler/setinterval 500\n"}, "ok "},
      {"a command refused", nullptr, [](QoDevice& d) { return outcome(d.set_interval(0)); },
       {">in/sampler/setinterval 0\n"}, "QoSensorDeviceError"},
      {"a channel's setting", nullptr, [](QoDevice& d) { return outcome(d.set_ac_coupling(0, "1")); },
       {">in/cha0/setaccoupling 1\n"}, "ok "},
      {"the identity inquiry", nullptr, [&](QoDevice& d) { return outcome(d.read_serial_number(), text); },
       {"?dev/type\n", "?dev/serialnum\n"}, std::string("ok ") + kSerial},
      {"a boot-loader line to an application", nullptr,
       [&](QoDevice& d) { return outcome(d.boot_loader_exchange("*t\n"), text); }, {"*t\n"}, "QoSensorDeviceError"},
      // Replies that do not come.
      {"an inquiry answered at its second attempt", [](sim::SimulatedQoSensor& s) { s.drop_next_replies(1); },
       [&](QoDevice& d) { return outcome(d.read_serial_number(), text); },
       {"?dev/type\n", "?dev/type\n", "?dev/serialnum\n"}, std::string("ok ") + kSerial},
      {"an inquiry never answered", [](sim::SimulatedQoSensor& s) { s.drop_next_replies(3); },
       [&](QoDevice& d) { return outcome(d.read_serial_number(), text); },
       {"?dev/type\n", "?dev/type\n", "?dev/type\n"}, "QoSensorDeviceError"},
      {"a command not answered, which is not sent again", [](sim::SimulatedQoSensor& s) { s.drop_next_replies(1); },
       [](QoDevice& d) { return outcome(d.set_interval(500)); }, {">in/sampler/setinterval 500\n"},
       "SensorReadTimeout"},
      {"a stop answered the second time", [](sim::SimulatedQoSensor& s) { s.drop_next_replies(1); },
       [](QoDevice& d) { return outcome(d.stop_sampler()); }, {">in/sampler/stop\n", ">in/sampler/stop\n"}, "ok "},
      {"a stop never answered by a sensor that sends nothing", [](sim::SimulatedQoSensor& s) { s.drop_next_replies(2); },
       [](QoDevice& d) { return outcome(d.stop_sampler()); }, {">in/sampler/stop\n", ">in/sampler/stop\n"}, "ok "},
      {"a reading slower than its limit, asked again",
       [](sim::SimulatedQoSensor& s) { s.delay_next_replies(1, 30ms); },
       [](QoDevice& d) {
         // The first reply takes 30 ms, or 30000 us, and is thrown away for a second reading.
         // Times of up to 10000 us become the word "quick" because the exact value is not fixed; a
         // slower one is shown as its number.
         return outcome(d.usb_sync(), [](const wire::qo::QoSync& sync) {
           return sync.elapsed_us <= 10'000 ? std::string("quick") : std::to_string(sync.elapsed_us);
         });
       },
       {"?dev/usbsync\n", "?dev/usbsync\n"}, "ok quick"},
      // Replies lost on the link.
      {"an inquiry's reply lost", [](sim::SimulatedQoSensor& s) { s.lose_reply_transfer("?dev/serialnum"); },
       [&](QoDevice& d) { return outcome(d.read_serial_number(), text); },
       {"?dev/type\n", "?dev/serialnum\n", "?dev/serialnum\n"}, std::string("ok ") + kSerial},
      {"a command's reply lost", [](sim::SimulatedQoSensor& s) { s.lose_reply_transfer(">in/sampler/setinterval"); },
       [](QoDevice& d) { return outcome(d.set_interval(500)); }, {">in/sampler/setinterval 500\n"},
       "SensorReadTimeout"},
      {"a stop's reply lost", [](sim::SimulatedQoSensor& s) { s.lose_reply_transfer(">in/sampler/stop"); },
       [](QoDevice& d) { return outcome(d.stop_sampler()); }, {">in/sampler/stop\n", ">in/sampler/stop\n"}, "ok "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vesk_test::LogCapture logs;
    // Each case has its own sensor, so faults and received lines don't carry over. Opening the
    // transport and making the device must send nothing, or the lines compared below would have
    // extra ones in front.
    OnUsb link;
    // An empty std::function throws when called, hence the test for null.
    if (c.fault) c.fault(link.sensor);
    EXPECT_EQ(c.operation(*link.device), c.outcome);
    EXPECT_EQ(link.sensor.received_lines(), c.lines);
  }
}

TEST(QoDevice, AStopNeitherAnsweredNorCarriedOutFailsWhileTheSensorStillSends) {
  OnUsb link;
  ASSERT_EQ(outcome(link.device->set_interval(1000)), "ok ");
  // Starts five frames ahead. USB frame numbers have 11 bits and wrap at 2048, so from frame 2046
  // the start is frame 3.
  ASSERT_EQ(outcome(link.device->start_sampler(static_cast<std::uint16_t>((link.bus.frame_number() + 5) % 2048))),
            "ok ");
  // Both attempts are ignored, not just left unanswered, so the sampler keeps running. That is the
  // difference from the table's unanswered stop, where a silent sensor counts as stopped.
  link.sensor.ignore_lines(">in/sampler/stop", 2);
  vesk_test::LogCapture logs;
  // Data still coming in proves that the sensor didn't stop, so the missing replies are now
  // reported as a timeout.
  EXPECT_EQ(outcome(link.device->stop_sampler()), "SensorReadTimeout");
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "QoSensor (QO-KOR-000001) did not answer its stop, sent twice, and still sends"));
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
