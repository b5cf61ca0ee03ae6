// The Qo sensor record on the real libusb transport, against simulated sensors on an
// emulated bus: a StartSampling starts the sampler, its text and binary streams reach
// server_events as sample events, StopSampling ends them; two sensors on one bus start
// on one frame. Everything runs on the real clock, so waits are generous and no timing
// is asserted: a start line that a loaded host writes too late for its frame is told
// apart by the simulated sensor's own record, not by how long anything took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "backend/device_labels.h"
#include "clocks/real_clock.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "sensors/qo_sensor/tindrake/context.h"
#include "support/log_capture.h"
#include "support/qo_sensor_probe.h"
#include "support/running_handler.h"
#include "support/umockdev/emulated_qo_bus.h"
#include "wire/command.h"
#include "wire/qo/firmware_version.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using sensors::qo_sensor::QoSensor;
using sensors::qo_sensor::QoSensorProbe;
using sensors::qo_sensor::tindrake::TindrakeDevice;
using sensors::qo_sensor::tindrake::TindrakeDriverTransport;
using sensors::qo_sensor::tindrake::TindrakeUsbContext;
using vesk_test::umockdev::EmulatedQoBus;
namespace sim = vesk_test::simulators;
namespace response = backend::sensor_response;

constexpr auto kPatience = 60s;

sim::QoSensorConfig device(std::string serial, std::string port, sim::SampleFormat format = sim::SampleFormat::Text) {
  sim::QoSensorConfig config;
  config.serial = std::move(serial);
  config.port_path = std::move(port);
  config.format = format;
  return config;
}

wire::Command start_command(const std::vector<std::string>& serials) {
  wire::command::StartSampling start;
  for (const auto& serial : serials) {
    wire::SensorStartCommand entry;
    entry.serial_number = serial;
    entry.sample_period_us = 1000;
    start.sensors.push_back(entry);
  }
  return start;
}

// Whether the sensor sampled in one run of its start. A loaded host can write the start
// line after the last moment the sampler's prepare time leaves for the agreed frame (20
// frames of margin; 21 ms from the counter reading to the line was seen): the sensor
// then waits for its counter's next turn to the frame, 2048 frames on, and the service,
// its start record not come in time, stops that run and starts it again alone, once. So
// a run before the last is allowed only if the sensor took its line too late for its
// frame and it never began; any other is a start too many.
::testing::AssertionResult sampled_in_one_run(const std::vector<sim::SamplerRun>& runs) {
  if (runs.empty()) return ::testing::AssertionFailure() << "no sampler run";
  if (runs.size() > 2) return ::testing::AssertionFailure() << runs.size() << " sampler runs: started again twice";
  for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
    const sim::SamplerRun& run = runs[i];
    if (!run.waited_a_wrap || run.started || !run.stopped_at) {
      return ::testing::AssertionFailure() << "sampler run " << i << " of " << runs.size()
                                           << " is a start too many: it waited a turn of the counter: "
                                           << run.waited_a_wrap << ", it began: " << run.started
                                           << ", it was stopped: " << run.stopped_at.has_value();
    }
  }
  if (!runs.back().started) return ::testing::AssertionFailure() << "the last sampler run has not begun";
  return ::testing::AssertionSuccess();
}

// The version of the image built in for QO-KOR sensors: a sensor that has it needs no update.
std::string image_version() {
  using sensors::qo_sensor::BuiltInFirmware;
  return wire::qo::display_text(
      sensors::qo_sensor::built_in_firmware(BuiltInFirmware::QoBioPotential).version());
}

// One sensor record on its opened transport, with the ends of its three channels.
struct Driven {
  sim::SimulatedQoSensor& device;
  util::Sender<backend::SensorMessage> commands;
  util::Receiver<backend::SensorResponse> responses;
  util::Receiver<wire::ServerEvent> events;
  std::unique_ptr<QoSensor> sensor;
  std::vector<backend::SensorResponse> seen_responses;
  std::vector<std::uint64_t> text_values;
  std::vector<std::uint16_t> binary_values;

  // One pass of the device loop, pause included, then what it sent.
  void round() {
    auto go_on = sensor->pass();
    if (!go_on) ADD_FAILURE() << fmt::format("{}", go_on.error());
    collect();
  }

  void collect() {
    while (auto r = responses.try_recv()) seen_responses.push_back(std::move(*r));
    while (auto e = events.try_recv()) {
      const auto* ok = e->ok_event();
      if (const auto* text = ok ? std::get_if<wire::event::EncodedTimeSeriesData>(ok) : nullptr) {
        text_values.push_back(std::stoull(std::string(text->values().begin(), text->values().end())));
      } else if (const auto* bin = ok ? std::get_if<wire::event::BinTimeSeriesDataInternal>(ok) : nullptr) {
        const auto& bytes = bin->samples.bytes;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
          binary_values.push_back(static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
        }
      }
    }
  }

  template <class T>
  std::size_t responses_of() const {
    return static_cast<std::size_t>(std::count_if(seen_responses.begin(), seen_responses.end(),
                                                  [](const auto& r) { return std::holds_alternative<T>(r); }));
  }
  std::size_t samples() const { return text_values.size() + binary_values.size(); }
};

class QoSensorOnLibusb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EmulatedQoBus::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  }

  // Scans the bus, opens the sensor's transport and builds its record.
  Driven& drive(sim::SimulatedQoSensor& sensor) {
    auto scanned = context.scan_devices();
    EXPECT_TRUE(scanned);
    const auto& devices = context.devices();
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const TindrakeDevice& d) {
      return d.sensor_id.serial_number == sensor.config().serial;
    });
    EXPECT_NE(it, devices.end());
    auto transport = TindrakeDriverTransport::open(it->device, it->sensor_id);
    EXPECT_TRUE(transport);
    auto [commands_tx, commands_rx] = util::channel<backend::SensorMessage>();
    auto [responses_tx, responses_rx] = util::channel<backend::SensorResponse>();
    auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
    auto record = std::make_unique<QoSensor>(std::move(*transport), std::move(commands_rx), std::move(responses_tx),
                                             std::move(events_tx), it->root_hub_index, barrier,
                                             sensors::qo_sensor::QoSensorEnvironment{&clocks::real_clock(), &labels, kPatience});
    driven.push_back(std::make_unique<Driven>(Driven{sensor, std::move(commands_tx), std::move(responses_rx),
                                                     std::move(events_rx), std::move(record), {}, {}, {}}));
    return *driven.back();
  }

  ~QoSensorOnLibusb() override {
    for (auto& d : driven) QoSensorProbe::running(*d->sensor) = false;  // no close on the way out
  }

  EmulatedQoBus bus;
  backend::DeviceLabels labels;
  device_sync::UsbSofBarrier barrier;
  TindrakeUsbContext context{barrier};
  std::vector<std::unique_ptr<Driven>> driven;
};

TEST_F(QoSensorOnLibusb, StartSamplingStreamsSampleEventsAndStopSamplingEndsThem) {
  const struct {
    sim::SampleFormat format;
    std::string serial;
    bool late_start_line;  // the sensor takes its start line in 40 ms late, past the margin
  } cases[] = {{sim::SampleFormat::Text, "QO-KOR-000901", false},
               {sim::SampleFormat::Binary, "QO-KOR-000902", false},
               {sim::SampleFormat::Text, "QO-KOR-000903", true}};
  std::uint8_t port = 1;
  for (const auto& c : cases) {
    Driven& s = drive(bus.add_sensor(1, device(c.serial, std::to_string(port++), c.format)));
    if (c.late_start_line) s.device.slow_down_lines(">in/sampler/start", 40ms);
    ASSERT_TRUE(barrier.start_new_generation({c.serial}));
    (void)s.commands.send(start_command({c.serial}));
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (s.samples() < 300 && std::chrono::steady_clock::now() < until) s.round();

    ASSERT_TRUE(s.sensor->sampling()) << c.serial;
    const auto runs = s.device.sampler_runs();
    ASSERT_TRUE(sampled_in_one_run(runs)) << c.serial;
    if (c.late_start_line) {
      EXPECT_EQ(runs.size(), 2u) << c.serial;
    }
    EXPECT_EQ(s.sensor->start_sof(), runs.back().start_frame) << c.serial;
    EXPECT_EQ(s.responses_of<response::Ack>(), 1u) << c.serial;
    EXPECT_EQ(s.responses_of<response::StartedQo>(), 1u) << c.serial;
    // Every sample so far, in order: the simulated sampler counts from 0.
    ASSERT_GE(s.samples(), 300u) << c.serial;
    for (std::size_t i = 0; i < s.text_values.size(); ++i) ASSERT_EQ(s.text_values[i], i) << c.serial;
    for (std::size_t i = 0; i < s.binary_values.size(); ++i) ASSERT_EQ(s.binary_values[i], i) << c.serial;
    EXPECT_EQ(c.format == sim::SampleFormat::Text ? s.binary_values.size() : s.text_values.size(), 0u) << c.serial;
    EXPECT_EQ(s.sensor->error_count(), 0u) << c.serial;

    (void)s.commands.send(wire::command::StopSampling{});
    s.round();
    EXPECT_FALSE(s.sensor->sampling()) << c.serial;
    EXPECT_FALSE(s.device.sampling()) << c.serial;
    const std::size_t at_stop = s.samples();
    for (int i = 0; i < 20; ++i) s.round();
    EXPECT_EQ(s.samples(), at_stop) << c.serial;
  }
}

TEST_F(QoSensorOnLibusb, TwoSensorsOnOneBusStartOnTheSameFrame) {
  Driven& a = drive(bus.add_sensor(2, device("QO-KOR-000911", "1")));
  Driven& b = drive(bus.add_sensor(2, device("QO-KOR-000912", "2", sim::SampleFormat::Binary)));
  ASSERT_EQ(a.sensor->usb_root_hub(), b.sensor->usb_root_hub());
  vesk_test::LogCapture logs;
  ASSERT_TRUE(barrier.start_new_generation({"QO-KOR-000911", "QO-KOR-000912"}));
  std::vector<std::thread> threads;
  for (Driven* s : {&a, &b}) {
    (void)s->commands.send(start_command({"QO-KOR-000911", "QO-KOR-000912"}));
    threads.emplace_back([s] {
      const auto until = std::chrono::steady_clock::now() + kPatience;
      while (s->responses_of<response::StartedQo>() == 0 && std::chrono::steady_clock::now() < until) s->round();
    });
  }
  for (auto& t : threads) t.join();

  const auto runs_a = a.device.sampler_runs();
  const auto runs_b = b.device.sampler_runs();
  ASSERT_TRUE(sampled_in_one_run(runs_a));
  ASSERT_TRUE(sampled_in_one_run(runs_b));
  // Both are told one frame, and start on it unless one took its line too late for it.
  EXPECT_EQ(runs_a[0].target_frame, runs_b[0].target_frame);
  EXPECT_EQ(a.sensor->start_sof(), runs_a.back().start_frame);
  EXPECT_EQ(b.sensor->start_sof(), runs_b.back().start_frame);
  if (runs_a.size() == 1 && runs_b.size() == 1) {
    EXPECT_EQ(runs_a[0].start_frame, runs_b[0].start_frame);
  }
  for (const auto& m : logs.messages(logger::Level::Warn)) EXPECT_EQ(m.find("falling back"), std::string::npos) << m;
}

// Link faults as usbfs reports them: a halted endpoint until CLEAR_HALT, a URB that
// fails with -EPROTO and loses its bytes inside a line or a frame, zero-length
// completions. The samples stay whole and exact, and nothing counts as an error.
TEST_F(QoSensorOnLibusb, LinkFaultsLoseNoWholeSampleAndAreNoErrors) {
  const struct {
    sim::SampleFormat format;
    std::string serial;
    std::uint64_t into;  // bytes into the next line or frame where the lost transfer begins
    std::size_t missing;
  } cases[] = {{sim::SampleFormat::Text, "QO-KOR-000921", 3, 2}, {sim::SampleFormat::Binary, "QO-KOR-000922", 13, 20}};
  std::uint8_t port = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    Driven& s = drive(bus.add_sensor(4, device(c.serial, std::to_string(port++), c.format)));
    const std::size_t seen_before = bus.requests().size();
    vesk_test::LogCapture logs(logger::Level::Warn);
    ASSERT_TRUE(barrier.start_new_generation({c.serial}));
    (void)s.commands.send(start_command({c.serial}));
    // Rounds until `more` samples have come beyond those seen: each fault is met by the
    // stream in rounds of its own, however many samples a round of a loaded host brings.
    const auto rounds_for = [&](std::size_t more) {
      const std::size_t wanted = s.samples() + more;
      const auto until = std::chrono::steady_clock::now() + kPatience;
      while (s.samples() < wanted && std::chrono::steady_clock::now() < until) s.round();
      return s.samples() >= wanted;
    };
    ASSERT_TRUE(rounds_for(100));
    s.device.stall_endpoint(sim::kQoBulkInEndpoint);
    ASSERT_TRUE(rounds_for(100));
    s.device.lose_transfer_at(s.device.bytes_read() + c.into, 10);
    ASSERT_TRUE(rounds_for(100));
    s.device.zero_length_reads(20);
    s.device.stall_endpoint(sim::kQoBulkOutEndpoint);
    (void)s.commands.send(wire::command::ConfigureDevice{c.serial, 1000, std::nullopt});
    ASSERT_TRUE(rounds_for(200));

    EXPECT_TRUE(s.sensor->sampling());
    EXPECT_EQ(s.sensor->error_count(), 0u);
    EXPECT_EQ(s.device.halts_cleared(), 2u);
    const auto all = bus.requests();
    const std::vector<std::string> requests(all.begin() + static_cast<std::ptrdiff_t>(seen_before), all.end());
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "CLEAR_HALT 0x81"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "CLEAR_HALT 0x02"), 1);
    // One gap, of a few samples; every value either side exact.
    std::vector<std::uint64_t> values(s.text_values.begin(), s.text_values.end());
    values.insert(values.end(), s.binary_values.begin(), s.binary_values.end());
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
      if (values[i] == values[i - 1] + 1) continue;
      ++gaps;
      EXPECT_GT(values[i], values[i - 1]) << i;
      EXPECT_LE(values[i] - values[i - 1] - 1, c.missing) << i;
    }
    EXPECT_EQ(gaps, 1u);
    EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{});
  }
}

// The whole path the service takes: the scan lists the sensor, its handler runs the
// sensor's own thread, which takes StartSampling and StopSampling from the backend's
// channel and sends the samples to server_events.
TEST_F(QoSensorOnLibusb, TheHandlerThreadSamplesOnStartSamplingAndStopsOnStopSampling) {
  const std::string serial = "QO-KOR-000931";
  sim::QoSensorConfig config = device(serial, "1", sim::SampleFormat::Binary);
  config.firmware_version = image_version();
  sim::SimulatedQoSensor& sensor = bus.add_sensor(3, config);
  auto scanned = context.scan_devices();
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 1u);
  auto body = context.start_sensor_handler(scanned->at(0));
  ASSERT_TRUE(body);
  // A test that stops early ends the thread's commands and joins it, rather than abort.
  vesk_test::RunningHandler handler(std::move(*body));
  auto& commands = handler.commands;
  Driven seen{sensor, commands, std::move(handler.responses), std::move(handler.events), nullptr, {}, {}, {}};
  const auto wait_for = [&](auto done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
      seen.collect();
    }
    return done();
  };

  ASSERT_TRUE(barrier.start_new_generation({serial}));
  ASSERT_TRUE(commands.send(start_command({serial})));
  EXPECT_TRUE(wait_for([&] { return seen.samples() >= 300; }));
  EXPECT_EQ(seen.responses_of<response::StartedQo>(), 1u);
  EXPECT_GE(seen.responses_of<response::Ack>(), 1u);
  ASSERT_TRUE(sampled_in_one_run(sensor.sampler_runs()));
  for (std::size_t i = 0; i < seen.binary_values.size(); ++i) ASSERT_EQ(seen.binary_values[i], i);

  ASSERT_TRUE(commands.send(wire::command::StopSampling{}));
  EXPECT_TRUE(wait_for([&] { return !sensor.sampling(); }));
  ASSERT_TRUE(commands.send(wire::command::CloseDevices{}));
  // Should the close not end the thread, the end of its commands does.
  commands = {};
  seen.commands = {};
  handler.join();
  EXPECT_FALSE(sensor.sampling());
}

}  // namespace
