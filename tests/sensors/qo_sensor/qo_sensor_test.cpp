// The sensor record's own operations and its command pass, on a simulated sensor.
#include "sensors/qo_sensor/qo_sensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "qo_sensor_rig.h"
#include "support/log_capture.h"
#include "support/qo_sensor_probe.h"
#include "support/simulators/qo_sim_sensor_handle.h"
#include "wire/command.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using wire::VeskError;
using vesk_test::QoRig;
using vesk_test::RiggedSensor;
namespace sim = vesk_test::simulators;
namespace cmd = wire::command;

// The serial a default QoSensorConfig carries; tests that address commands to the fixture's sensor
// rely on the two being equal.
const std::string kSerial = "QO-KOR-000001";

// One record on a simulated sensor with the default configuration, on bus 1 at frame 100 and root
// hub 2. No thread runs: a test calls the record's operations directly, or queues commands with
// send() and has handle_command() work them off, then looks at the lines the device received and
// the events that came out.
class Record : public ::testing::Test {
 protected:
  Record() : s(rig.add_sensor(rig.add_bus(1, 100), sim::QoSensorConfig{}, 2)) {}

  // Drains the event channel, so a second call sees just what was sent since the first, and events
  // of other kinds are lost. For an error event ok_event() gives a null pointer, which get_if
  // answers with null.
  std::vector<wire::DeviceInfo> device_infos() {
    std::vector<wire::DeviceInfo> infos;
    for (auto& e : s.take_events()) {
      if (auto* info = std::get_if<wire::DeviceInfo>(e.ok_event())) infos.push_back(std::move(*info));
    }
    return infos;
  }

  // Must stay declared before s: members are initialised in declaration order, and s refers to a
  // sensor that the rig creates and owns.
  QoRig rig;
  RiggedSensor& s;
};

// Reporting sends a DeviceInfo that carries the error. Once that has gone out the text is cleared,
// so the next DeviceInfo has none, while the count stays at 1.
TEST_F(Record, AReportedErrorIsCountedAndShownOnce) {
  ASSERT_TRUE(s.sensor->report_inquiry_error(VeskError::NotFound()));
  ASSERT_TRUE(s.sensor->send_device_info());
  const auto infos = device_infos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].error, "NotFound");
  EXPECT_EQ(infos[1].error, std::nullopt);
  EXPECT_EQ(s.sensor->error_count(), 1u);
  EXPECT_EQ(infos[0].serial_number, kSerial);
  EXPECT_EQ(infos[0].device_name, "QO-KOR");
  EXPECT_EQ(infos[0].usb_root_hub, 2);
  ASSERT_NE(infos[0].qosensor_info, nullptr);

  // With the event channel gone the error stays for the next DeviceInfo.
  s.events = {};
  EXPECT_EQ(s.sensor->report_inquiry_error(VeskError::NotFound()), wire::fail(VeskError::WebsocketError()));
  EXPECT_EQ(s.sensor->error(), "NotFound");
}

TEST_F(Record, ASecondRestartSendsNothing) {
  vesk_test::LogCapture logs;
  s.device.set_reply_delay(util::Duration::zero());  // the time since the first is told to the ms
  (void)s.sensor->restart();
  // Counted after the first restart, so the comparison below covers just what the second one
  // sends.
  const auto lines = s.device.received_lines().size();
  rig.clock.advance(1500ms);
  // The repeated call still answers success; the warning with the time since the first, here the
  // 1500 ms just advanced, is its visible effect.
  EXPECT_TRUE(s.sensor->restart());
  EXPECT_EQ(s.device.received_lines().size(), lines);
  EXPECT_FALSE(s.sensor->running());
  EXPECT_TRUE(logs.contains(Level::Info, "Restarting device (QO-KOR-000001, restarts: 1)"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Already restarting QoSensor (QO-KOR-000001), issued 1500 ms ago!"));
}

// Losing the device right after the restart line is the expected outcome, so restart() must
// succeed, end the loop and log nothing at error level.
TEST_F(Record, ARestartThatTakesTheSensorOffTheBusIsNoError) {
  vesk_test::LogCapture logs(Level::Warn);
  // The sensor restarts on ">dev/restart" and has left by the time "*q" would go.
  EXPECT_TRUE(s.sensor->restart());
  EXPECT_EQ(s.device.restarts(), 1u);
  EXPECT_EQ(s.device.received_lines(), std::vector<std::string>{">dev/restart\n"});
  EXPECT_FALSE(s.sensor->running());
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{});
}

TEST_F(Record, CheckStatusWhileSamplingSendsNothingAndClearsTheCount) {
  // Puts the record into the sampling state without a start command, so the list of received lines
  // stays empty unless check_status() itself sends something.
  QoSensorProbe::sampling_since(*s.sensor) = rig.clock.now();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(s.sensor->report_inquiry_error(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::NoBytes())));
  }
  ASSERT_EQ(s.sensor->error_count(), 5u);
  EXPECT_EQ(s.sensor->check_status(), true);
  EXPECT_TRUE(s.device.received_lines().empty());
  // A check during sampling counts as a success and takes the count from 5 back to 0.
  EXPECT_EQ(s.sensor->error_count(), 0u);
}

TEST_F(Record, CheckStatusOfASilentSensorReportsAndAnswersFalse) {
  // However many tries the check spends on these three lost replies, the failure is counted once.
  s.device.drop_next_replies(3);
  EXPECT_EQ(s.sensor->check_status(), false);
  EXPECT_EQ(s.sensor->error_count(), 1u);
  EXPECT_EQ(device_infos().back().error, "QoSensorDeviceError(NoBytes)");
}

// The first request goes unanswered and a second one succeeds. Both the start time and the elapsed
// time must belong to the second: a round trip measured from the first request would include the
// whole reply time-out and make the reading useless for matching frames to time.
TEST_F(Record, TheUsbSyncRoundTripIsThatOfTheAnsweredAttempt) {
  s.device.drop_next_replies(1);
  const util::Instant before = rig.clock.now();
  ASSERT_TRUE(s.sensor->refresh_usb_sync());
  ASSERT_TRUE(s.sensor->qo_sync());
  // The first attempt waited out the reply time-out; the reading starts after it.
  EXPECT_GT(s.sensor->qo_sync()->usbsync_at - before, kReplyTimeout);
  EXPECT_LT(s.sensor->qo_sync()->elapsed_us, 10'000u);
  // The frame count must fit the moment stored beside it, not the moment of the lost first
  // request.
  EXPECT_EQ(s.sensor->qo_sync()->sof_count, s.device.bus().frame_number_at(s.sensor->qo_sync()->usbsync_at));
}

// An answer so late that it meets the retry of its request is not the retry's reading:
// the reading kept was taken by the sensor while its own request was out.
TEST(RecordUsbSync, AnAnswerThatMeetsALaterRequestIsNeverTakenAsItsReading) {
  // Both delays are chosen to outlast the first request. By the figures given, the retry goes out
  // about 2400 ms after it: a 3000 ms delay lands 600 ms into the retry, a 2405 ms delay 5 ms into
  // it. In the first case the up-time is old by the time it arrives, in the second both the
  // reading and its delivery belong to the earlier request.
  const struct {
    const char* what;
    std::function<void(sim::SimulatedQoSensor&)> fault;
  } cases[] = {
      // Answered 3 s late, read when sent: 600 ms into the retry's round trip.
      {"answered late", [](sim::SimulatedQoSensor& d) { d.slow_down_lines("?dev/usbsync", 3000ms); }},
      // Read on time and delivered 2405 ms later: a few ms after the retry was written.
      {"delivered late", [](sim::SimulatedQoSensor& d) { d.delay_next_replies(2, 2405ms); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig for each case, so that neither a fault nor the time left over from one reaches
    // the next.
    QoRig rig;
    RiggedSensor& s = rig.add_sensor(rig.add_bus(1, 100), sim::QoSensorConfig{}, 2);
    c.fault(s.device);
    ASSERT_TRUE(s.sensor->refresh_usb_sync());
    ASSERT_TRUE(s.sensor->qo_sync());
    const wire::qo::QoSync sync = *s.sensor->qo_sync();
    // A short round trip alone would not prove the reading right, since a late answer can arrive
    // just after the retry was written. Hence the check of the up-time below.
    EXPECT_LE(sync.elapsed_us, 10'000u);
    // When the sensor read the up-time the reading holds: within the reading's own round trip.
    const util::Instant answered = sync.usbsync_at + std::chrono::microseconds(sync.elapsed_us);
    // Turns the reading's up-time into a moment on the rig's clock: the up-time gained since then
    // is how long ago it was read. With 5,000,000 us now and 4,996,000 us in the reading, that is
    // 4 ms ago. An answer to the earlier request would land before usbsync_at and fail the first
    // check.
    const util::Instant read_at =
        rig.clock.now() - std::chrono::microseconds(s.device.uptime_us() - sync.uptime_us);
    EXPECT_GE(read_at, sync.usbsync_at);
    EXPECT_LE(read_at, answered);
  }
}

// The ten seconds exclude their end: at 9.999 s the update is still recent, at 10.000 s it no
// longer is. With no update recorded the answer is false.
TEST_F(Record, AFirmwareUpdateIsRecentForTenSeconds) {
  EXPECT_FALSE(s.sensor->firmware_recently_updated());  // none recorded
  ASSERT_TRUE(rig.labels.record_firmware_update_started("QO-KOR", kSerial));
  rig.clock.advance(9s + 999ms);
  EXPECT_TRUE(s.sensor->firmware_recently_updated());
  rig.clock.advance(1ms);
  EXPECT_FALSE(s.sensor->firmware_recently_updated());
}

TEST_F(Record, AFailingLabelsStoreCountsAsARecentUpdate) {
  vesk_test::LogCapture logs;
  // The exception thrown inside the access leaves the store failing for the lookup that follows.
  EXPECT_ANY_THROW(
      (void)rig.labels.with_device_labels([](backend::DeviceLabelMap&) -> int { throw std::runtime_error("broken"); }));
  // When the store can't say, the sensor answers that an update was recent, the opposite of its
  // answer for a working store with nothing recorded.
  EXPECT_TRUE(s.sensor->firmware_recently_updated());
  EXPECT_EQ(logs.messages(Level::Error).size(), 2u);  // the store's own line and the sensor's
}

// Stopping comes before the refresh on the wire, and the DeviceInfo follows the change of state,
// so it already shows sampling as off. The loop keeps running, unlike after close().
TEST_F(Record, StopSamplerStopsRefreshesAndReports) {
  QoSensorProbe::sampling_since(*s.sensor) = rig.clock.now();
  ASSERT_TRUE(s.sensor->stop_sampler());
  EXPECT_FALSE(s.sensor->sampling());
  EXPECT_TRUE(s.sensor->qo_sync());
  EXPECT_EQ(s.device.received_lines(), (std::vector<std::string>{">in/sampler/stop\n", "?dev/usbsync\n"}));
  EXPECT_FALSE(device_infos().back().sampling);
  EXPECT_TRUE(s.sensor->running());
}

// The first close ends the loop and pauses 20 ms as its last sleep. A second close is harmless: it
// succeeds and just logs that the sensor is already disconnected.
TEST_F(Record, CloseOfAHealthySensorEndsTheLoopAfterSettling) {
  vesk_test::LogCapture logs;
  ASSERT_TRUE(s.sensor->close());
  EXPECT_FALSE(s.sensor->running());
  EXPECT_TRUE(logs.contains(Level::Debug, "Qo Sensor ready for exit: 'QO-KOR-000001'"));
  EXPECT_EQ(rig.clock.sleeps().back(), 20ms);
  EXPECT_TRUE(s.sensor->close());
  EXPECT_TRUE(logs.contains(Level::Debug, "Close called for disconnected Qo Sensor (QO-KOR-000001)"));
}

// Commands reach a record even when they are meant for another sensor, so the record has to sort
// them out itself. Each one here either names another serial or asks for nothing this sensor does,
// and must leave no line on the wire, no response and a running loop.
TEST_F(Record, CommandsThatDoNotConcernThisSensorSendNothing) {
  vesk_test::LogCapture logs;
  wire::command::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry("QO-KOR-000002"));
  s.send(start);
  s.send(cmd::ConfigureDevice{"QO-KOR-000002", 500, std::string("fast")});
  s.send(cmd::CloseDevice{"QO-KOR-000002"});
  s.send(cmd::RestartDevice{"QO-KOR-000002"});
  s.send(cmd::ZeroInputs{"QO-KOR-000002"});
  s.send(cmd::UpdateFirmware{});
  s.send(cmd::VeskVersion{});
  ASSERT_TRUE(s.sensor->handle_command());

  EXPECT_TRUE(s.device.received_lines().empty());
  EXPECT_TRUE(s.take_responses().empty());
  EXPECT_TRUE(s.sensor->running());
  // The mode warning is the single warning, and it appears although the command names another
  // serial: the mode is looked at regardless of whom the command is for.
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"Mode 'fast' ignored, for QoSensor (QO-KOR-000001) serial QO-KOR-000002"});
  EXPECT_TRUE(logs.contains(Level::Info,
                            "QoSensor (QO-KOR-000001) ignoring update firmware command. Device doesn't need update."));
  EXPECT_TRUE(logs.contains(Level::Debug, "QoSensor (QO-KOR-000001) ignoring non-Qo sensor command: VeskVersion"));
}

// One handle_command() call works off the whole queue in the order sent. Closing marks the loop as
// over but doesn't cut the pass short, so what is queued behind it is still carried out.
TEST_F(Record, CommandsForThisSensor) {
  s.send(cmd::ConfigureDevice{kSerial, 500, std::nullopt});
  s.send(cmd::ZeroInputs{kSerial});
  s.send(backend::sensor_message::StatusCheck{});
  s.send(cmd::CloseDevices{});
  s.send(cmd::DevicesInfo{});  // still executed after the close
  ASSERT_TRUE(s.sensor->handle_command());

  EXPECT_EQ(s.device.received_lines(),
            (std::vector<std::string>{">in/sampler/setinterval 500\n", ">in/sampler/doadcoffsetcal\n", "?dev/usbsync\n"}));
  EXPECT_EQ(s.sensor->sample_period_us(), 500u);
  EXPECT_EQ(s.take_responses(), (std::vector<backend::SensorResponse>{backend::sensor_response::Ack{}}));
  EXPECT_FALSE(s.sensor->running());
  EXPECT_EQ(device_infos().size(), 2u);  // after the interval, and for DevicesInfo
}

// The refusal comes from the sensor's "^" reply, not from a check of the period 0 beforehand. The
// failure goes out as a DeviceInfo and handle_command() still succeeds, so the second command
// runs; its DeviceInfo is without the error, which was already shown.
TEST_F(Record, AFailedCommandIsReportedAndThePassGoesOn) {
  s.device.override_reply(">in/sampler/setinterval", std::string("^Invalid interval\n"));
  s.send(cmd::ConfigureDevice{kSerial, 0, std::nullopt});
  s.send(cmd::DevicesInfo{});
  ASSERT_TRUE(s.sensor->handle_command());
  const auto infos = device_infos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].error, R"(QoSensorDeviceError(CommandResponse("Invalid command response: ^Invalid interval\n")))");
  EXPECT_EQ(infos[1].error, std::nullopt);
  EXPECT_EQ(s.sensor->error_count(), 1u);
}

// Two separate cases. First, a FailedStatusCheck message makes the record restart its sensor.
// Second, on another rig, a command fails while nobody receives events: the failure can't be
// reported, and that, unlike the failed command itself, ends the pass with an error.
TEST_F(Record, AFailedStatusCheckRestartsAndAFailingReportEndsThePass) {
  s.send(backend::sensor_message::FailedStatusCheck{});
  (void)s.sensor->handle_command();
  EXPECT_FALSE(s.sensor->running());
  EXPECT_EQ(s.device.restarts(), 1u);

  QoRig other;
  RiggedSensor& t = other.add_sensor(other.add_bus(1), sim::QoSensorConfig{}, 0);
  // Dropping the receiver closes the event channel, which makes the report of the refused command
  // fail.
  t.events = {};
  t.device.override_reply(">in/sampler/doadcoffsetcal", std::string("^No\n"));
  t.send(cmd::ZeroInputs{kSerial});
  t.send(cmd::ZeroInputs{kSerial});
  EXPECT_EQ(t.sensor->handle_command(), wire::fail(VeskError::WebsocketError()));
  // The pass ended at the failing report: the second command never reached the sensor.
  EXPECT_EQ(t.device.received_lines(), std::vector<std::string>{">in/sampler/doadcoffsetcal\n"});
  QoSensorProbe::running(*t.sensor) = false;
}

// Notes which hooks of the model ran, and what the sensor had been sent by then.
class RecordingType final : public devices::QoDeviceType {
 public:
  // Keeps the request but notes no call, so `calls` holds just the hooks whose place among the
  // sent lines is checked.
  wire::Result<void> accept_analog_out_samples(QoDevice&, devices::AnalogOutRequest request) override {
    requests.push_back(std::move(request));
    return {};
  }
  wire::Result<void> prepare_start(QoDevice&) override { return note("prepare_start"); }
  wire::Result<void> send_analog_out_samples(QoDevice&, util::Sender<wire::ServerEvent>&) override {
    return note("send_analog_out_samples");
  }
  wire::Result<void> configure_outputs(QoDevice&, const std::optional<wire::StartAnalogOutChannel>& c) override {
    configured = c;
    return note("configure_outputs");
  }
  // Ends up after "Info:" in the underflow warning.
  std::optional<std::string> analog_out_info() const override { return "2 channels"; }

  std::vector<std::string> calls;  // hook, then the last line the sensor had received
  std::vector<devices::AnalogOutRequest> requests;
  std::optional<wire::StartAnalogOutChannel> configured;
  // Must be set before a hook runs, since note() dereferences it. It can't be given at
  // construction, because the type is handed to the record as the record and its device are being
  // made.
  const sim::SimulatedQoSensor* device = nullptr;  // whose received lines are noted

 private:
  // Ties a hook to its place in the conversation by the last line received, newline included, such
  // as "prepare_start after >in/sampler/prepare\n". Before the first line it says "nothing".
  wire::Result<void> note(const std::string& hook) {
    const auto lines = device->received_lines();
    calls.push_back(hook + " after " + (lines.empty() ? "nothing" : lines.back()));
    return {};
  }
};

TEST_F(Record, TheModelsOutputHooksRunInTheirPlaces) {
  auto owned = std::make_unique<RecordingType>();
  // Taken before ownership moves into the record; it stays valid as long as `own` keeps that
  // record.
  RecordingType& type = *owned;
  QoRig own;
  // A record of its own, built with the model's type.
  RiggedSensor& modelled = own.add_sensor(own.add_bus(1, 100), sim::QoSensorConfig{}, 2, std::move(owned));
  type.device = &modelled.device;
  // The generation names this serial alone, so the start has no other sensor to wait for.
  ASSERT_TRUE(own.barrier.start_new_generation({kSerial}));
  cmd::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(kSerial));
  start.sensors.back().analog_out_channel = wire::StartAnalogOutChannel{1, 500, {1, 2}, 0, 4};
  modelled.send(start);
  modelled.send(cmd::AnalogOutSamples{kSerial, 1, {5, 6}, 4});
  modelled.send(cmd::Stimulate{kSerial, 2, {7}, 5});
  // For another serial: it must not show up as a third request.
  modelled.send(cmd::Stimulate{"QO-KOR-000002", 2, {8}, 5});
  ASSERT_TRUE(modelled.sensor->handle_command());

  // Outputs are configured after the interval is set, 1000 us being start_entry's default, and
  // before the prepare line. The samples go out with prepare still the last line received.
  EXPECT_EQ(type.calls, (std::vector<std::string>{"configure_outputs after >in/sampler/setinterval 1000\n",
                                                  "prepare_start after >in/sampler/prepare\n",
                                                  "send_analog_out_samples after >in/sampler/prepare\n"}));
  EXPECT_EQ(type.configured, start.sensors.back().analog_out_channel);
  // AnalogOutSamples asks to append and Stimulate to replace, and the values are reordered on the
  // way: {1, {5, 6}, 4} in the command becomes 1, 4, {5, 6} in the request.
  EXPECT_EQ(type.requests, (std::vector<devices::AnalogOutRequest>{{devices::SamplesAction::Append, 1, 4, {5, 6}},
                                                                   {devices::SamplesAction::Replace, 2, 5, {7}}}));

  vesk_test::LogCapture logs;
  // Queued directly as if the sensor had sent "&underflow 1,3\n": channel 1, sample 3.
  modelled.sensor->device().data_lines().push_back(DataLine{DataLineKind::AsyncEvent, {'&', 'u', 'u', 'n', 'd', 'e', 'r',
                                                                                 'f', 'l', 'o', 'w', ' ', '1', ',',
                                                                                 '3', '\n'}});
  ASSERT_TRUE(modelled.sensor->process_data_lines());
  EXPECT_TRUE(logs.contains(Level::Warn, "QoSensor (QO-KOR-000001) underflow on channel 1 at sample 3. Info: 2 channels"));
}

// A serial with an escape character and a newline must be compared and passed on in events byte
// for byte, while log lines show it escaped so that it can't disturb a terminal or break a line in
// two.
TEST(RecordSerial, ADeviceSentSerialIsShownEscapedButMatchedAndSentAsItIs) {
  const std::string serial = "QO-KOR-\x1b[2J\n7";
  QoRig rig;
  sim::QoSensorConfig config;
  config.serial = serial;
  RiggedSensor& s = rig.add_sensor(rig.add_bus(1, 100), config, 0);
  ASSERT_TRUE(rig.barrier.start_new_generation({serial}));
  vesk_test::LogCapture logs(Level::Trace);
  wire::command::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(serial));
  s.send(start);
  // Just the first part of this sensor's serial. A match on a prefix, or on text cut at the
  // control character, would close the sensor, and the check for a running loop below would fail.
  s.send(cmd::CloseDevice{"QO-KOR-\x1b"});
  for (int i = 0; i < 20; ++i) s.pass();

  // The start command's serial is this sensor's, and the barrier met it at once.
  ASSERT_EQ(s.device.sampler_runs().size(), 1u);
  EXPECT_TRUE(s.sensor->running());
  EXPECT_TRUE(logs.contains(Level::Info, fmt::format("QoSensor (QO-KOR-\\u{{1b}}[2J\\n7) starting sampling at SOF target: {}",
                                                    s.device.sampler_runs()[0].start_frame)));
  // A "falling back" warning would mean that the start had not gone by the barrier's frame target.
  for (const auto& m : logs.messages(Level::Warn)) EXPECT_EQ(m.find("falling back"), std::string::npos) << m;
  // Checks the captured lines down to trace level, since the raw bytes could slip through in one
  // message while others escape them.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("2J\n7"), std::string::npos) << line;
  }
  std::size_t samples = 0;
  for (const auto& e : s.take_events()) {
    if (const auto* data = std::get_if<wire::event::EncodedTimeSeriesData>(e.ok_event())) {
      EXPECT_EQ(data->serial_number(), serial);
      ++samples;
    } else if (const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event())) {
      EXPECT_EQ(info->serial_number, serial);
    }
  }
  // Without this the serial checks in the loop above would pass even if no sample had arrived.
  EXPECT_GT(samples, 0u);
  QoSensorProbe::running(*s.sensor) = false;
}

// The record starts with an instance id and the USB ids but no model or serial, and asks the
// sensor for both. It is built by hand because add_sensor() makes a handle without a pending
// identity.
TEST(RecordIdentity, APendingIdentityIsCompletedFromTheSensorsAnswers) {
  QoRig rig;
  auto& bus = rig.add_bus(1);
  sim::QoSensorConfig config;
  config.serial = "RDV-KV-BOW-0042";
  sim::SimulatedQoSensor& device = bus.add_sensor(config);
  auto [commands_tx, commands_rx] = util::channel<backend::SensorMessage>();
  auto [responses_tx, responses_rx] = util::channel<backend::SensorResponse>();
  auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
  const backend::SensorId pending =
      backend::SensorId::pending("usb-1-1", wire::SensorTransport::UsbTindrake, wire::qo::kQoVendorId, wire::qo::kQoProductId);
  // Takes the model's first number, so the sensor under test must be given 2. A result of 1 would
  // mean that numbers are not handed out per model through the shared store.
  ASSERT_TRUE(rig.labels.get_device_number("KV-BOW", "RDV-KV-BOW-0007"));  // another sensor of the model first
  QoSensor sensor(std::make_unique<sim::QoSimSensorHandle>(device, pending), std::move(commands_rx),
                  std::move(responses_tx), std::move(events_tx), 0, rig.barrier, {&rig.clock, &rig.labels});

  ASSERT_TRUE(sensor.update_sensor_info());
  const backend::SensorId id = sensor.device().sensor_id();
  EXPECT_EQ(id.product_name, "KV-BOW");
  EXPECT_EQ(id.serial_number, "RDV-KV-BOW-0042");
  EXPECT_EQ(id.device_number, 2u);
  // Completing the identity keeps the instance id it started with; `incomplete` becomes null to
  // mark that nothing is left to ask.
  EXPECT_EQ(id.instance_id, "usb-1-1");
  EXPECT_EQ(id.incomplete, nullptr);
  EXPECT_EQ(device.received_lines(), (std::vector<std::string>{"?dev/type\n", "?dev/serialnum\n"}));

  // A complete identity is left alone.
  ASSERT_TRUE(sensor.update_sensor_info());
  // Still the two lines from the first call, so the second one asked nothing.
  EXPECT_EQ(device.received_lines().size(), 2u);
  QoSensorProbe::running(sensor) = false;
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
