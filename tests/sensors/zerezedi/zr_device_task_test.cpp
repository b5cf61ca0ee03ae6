/*
 * Drives a ZeRezediDevice task against a simulated packet sensor and a fake clock, one pass at a
 * time, and checks what comes out. Commands go in through one channel; sampling responses and
 * client events come back through two others, while the sensor records the command bytes it was
 * sent. A test queues commands and packets first, then runs a pass, then drains the channels,
 * since nothing moves between passes. Draining before the step under test matters as much, because
 * records left by start-up or an earlier run would be counted with the new ones.
 */
#include "sensors/zerezedi/zr_device_task.h"

#include <gtest/gtest.h>

#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/devices/ekg.h"
#include "support/drain.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "wire/command.h"
#include "zr_packet_sensor.h"

namespace {

using namespace vesk_core::sensors::zerezedi;
using namespace vesk_core::wire::zerezedi;
using namespace std::chrono_literals;
using vesk_core::logger::Level;
using vesk_core::wire::Command;
using vesk_core::wire::ServerEvent;
using vesk_core::backend::SensorMessage;
using vesk_core::backend::SensorResponse;
using vesk_core::wire::VeskError;
using vesk_core::wire::VeskErrorKind;
namespace cmd = vesk_core::wire::command;
using vesk_test::ZrPacketSensor;

// The sensor records its commands as raw bytes, so the codes are cast once here to compare with
// them directly.
constexpr auto kStartMeasurements = static_cast<std::uint8_t>(CommandCode::StartMeasurements);
constexpr auto kStopMeasurements = static_cast<std::uint8_t>(CommandCode::StopMeasurements);
constexpr auto kSetPeriod = static_cast<std::uint8_t>(CommandCode::SetMeasurementPeriod);

// The last field is the default mask, where bit n enables sensor n: 0x02 is bit 1, so the single
// sensor 1 is enabled. The device name also yields the identity: "ZRX-VOLT 012345" is reported as
// device name ZRX-VOLT and serial number ZRX-VOLT-012345.
ZrPacketSensor::Config voltage() {
  return {"ZRX-VOLT 012345", "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0", {ZrPacketSensor::sensor(1)}, 0x02};
}

// The mask 0x26 is binary 100110, which enables sensors 1, 2 and 5. It stays the same when a test
// passes a shorter sensor list, so a list without sensor 3 still starts normally but cannot supply
// the EMG mode.
ZrPacketSensor::Config ekg(std::vector<std::uint8_t> sensors = {1, 2, 3, 4, 5}) {
  ZrPacketSensor::Config c{"ZRX-EKG 777", "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw1", {}, 0x26};
  for (auto n : sensors) c.sensors.push_back(ZrPacketSensor::sensor(n, 0.001, -10, 10, 1'000, 5'000));
  return c;
}

ZrPacketSensor::Config drop_counter() {
  return {"ZRX-CD 5", "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0",
          {ZrPacketSensor::sensor(3, 1.0, 0, 10'000, 1'000, 20'000)}, 0x08};
}

// One task over a packet-level sensor, driven pass by pass on a fake clock.
struct Task {
  // Builds the three channels and keeps the test's end of each; the other ends move into the task.
  // The sensor and the task share this struct's clock, so advancing it in a test is seen by both,
  // and a Task must stay where it was built.
  explicit Task(ZrPacketSensor::Config config) : sensor(std::move(config), &clock) {
    auto [ctx, crx] = vesk_core::util::channel<SensorMessage>();
    auto [rtx, rrx] = vesk_core::util::channel<SensorResponse>();
    auto [etx, erx] = vesk_core::util::channel<ServerEvent>();
    commands = std::move(ctx);
    responses = std::move(rrx);
    events = std::move(erx);
    auto device = ZRDevice::open(sensor.handle());
    EXPECT_TRUE(device) << (device ? "" : vesk_core::wire::error_to_debug_string(device.error()));
    // The product name the opened device reports picks the type, so the name in the config decides
    // which kind of device a test exercises.
    const auto& type = devices::choose_device_type(device->handle().get_sensor_id().product_name);
    task.emplace(type, std::move(*device), std::move(crx), std::move(rtx), std::move(etx), false, clock);
  }

  // This is the full serial number, such as ZRX-VOLT-012345. Commands that name a device must
  // carry exactly this text to be obeyed.
  std::string serial() const { return sensor.sensor_id().serial_number; }
  // A failing ASSERT leaves only this helper, not the calling test, which runs on with the failure
  // recorded.
  void send(Command c) { ASSERT_TRUE(commands.send(SensorMessage(std::move(c)))); }
  void send_message(SensorMessage m) { ASSERT_TRUE(commands.send(std::move(m))); }
  // The start_id is echoed in the responses to this start, which lets a test tell which of several
  // starts was answered.
  Command start(std::uint32_t period_us = 20'000, std::uint64_t start_id = 0) {
    return cmd::StartSampling{{{serial(), period_us, std::nullopt, std::nullopt}}, start_id};
  }
  // Two results are folded into one: an error fails the test and returns false, while a plain
  // false means the task has ended normally. Tests that expect an error call task->pass()
  // themselves.
  bool pass() {
    auto go_on = task->pass();
    EXPECT_TRUE(go_on) << (go_on ? "" : vesk_core::wire::error_to_debug_string(go_on.error()));
    return go_on && *go_on;
  }

  std::vector<vesk_core::wire::OkEvent> take_events() {
    std::vector<vesk_core::wire::OkEvent> out;
    while (auto e = events.try_recv()) out.push_back(*e->ok_event());
    return out;
  }
  // Drains the whole event queue and keeps only the events of type T; the rest are lost. Two calls
  // in a row therefore cannot fetch two kinds of event from the same pass.
  template <class T>
  std::vector<T> take() {
    std::vector<T> out;
    for (auto& e : take_events()) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(std::move(*t));
    }
    return out;
  }
  std::vector<SensorResponse> take_responses() { return vesk_test::drain(responses); }
  // Sends StartSampling, queues one packet with `value` once the start is obeyed, and
  // passes until it is read: the value texts of every TimeSeriesData meanwhile.
  std::vector<std::string> start_then_read(float value);
  // Leaves the task sampling with its start-up and start events dropped. No packet is queued yet,
  // so the pass that obeys the start reads nothing and the stream's start is still unreported.
  // That pass takes 10 ms of fake time, which is why tests compute the start as now() - 10ms.
  void start_sampling() {
    ASSERT_TRUE(task->start_up());
    send(start());
    ASSERT_TRUE(pass());
    take_events();
  }

  // Declaration order matters: the sensor is constructed with a pointer to the clock, so the clock
  // comes first. The task comes last and is destroyed first, while the clock, sensor and channels
  // it works with still exist.
  vesk_test::FakeClock clock;
  ZrPacketSensor sensor;
  vesk_core::util::Sender<SensorMessage> commands;
  vesk_core::util::Receiver<SensorResponse> responses;
  vesk_core::util::Receiver<ServerEvent> events;
  std::optional<ZeRezediDevice> task;
};

// A block's values are already formatted text, comma-separated such as "1.250,100.000", so a test
// can check the decimals and the number of samples in one comparison.
std::string text(const vesk_core::wire::Samples& s) { return std::string(s.values.begin(), s.values.end()); }

std::vector<std::string> Task::start_then_read(float value) {
  send(start());
  EXPECT_TRUE(pass());
  // Pushed only after the start was obeyed, so the packet belongs to the new run. Queued earlier,
  // it could be dropped as a leftover of the time before.
  sensor.push_single_real32(1, {value});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pass());
  std::vector<std::string> texts;
  // Texts are gathered from all records of the three passes, so a stale sample shows up as an
  // extra entry or a longer text and fails the caller's comparison.
  for (const auto& data : take<vesk_core::wire::event::TimeSeriesData>()) {
    for (const auto& block : data.samples) texts.push_back(text(block));
  }
  return texts;
}

TEST(ZrDeviceTask, StartUpReportsModesWithTheTypeName) {
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  auto modes = t.take<ZeRezediModesInfo>();
  ASSERT_EQ(modes.size(), 1U);
  EXPECT_EQ(modes[0].device_name, "Ze Rezedi Voltage");
  EXPECT_EQ(modes[0].serial_number, "ZRX-VOLT-012345");
  ASSERT_EQ(modes[0].modes.size(), 1U);
  EXPECT_EQ(modes[0].modes[0].mode_name, "Default");
  // The Voltage slot override shows in what clients see.
  EXPECT_EQ(modes[0].modes[0].sensors.at(0).min_measurement_period, 1'000U);
  EXPECT_EQ(modes[0].modes[0].sensors.at(0).typ_measurement_period, 20'000U);
  // Start-up writes the typical period to the sensor, exactly once.
  EXPECT_EQ(t.sensor.periods_set(), (std::vector<std::uint32_t>{20'000}));

  t.send(cmd::DevicesInfo{});
  ASSERT_TRUE(t.pass());
  auto infos = t.take<vesk_core::wire::DeviceInfo>();
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0].device_name, "ZRX-VOLT");
  EXPECT_EQ(infos[0].sample_period_us, 20'000U);
  ASSERT_TRUE(infos[0].zerezedi_modes);
  EXPECT_EQ(infos[0].zerezedi_modes->device_name, "Ze Rezedi Voltage");
}

// At a 20 ms period a full step is 40 ms. The first read happens at once at 10 ms, the second half
// a step later at 30 ms, and the following ones a full step apart at 70 and 110 ms.
TEST(ZrDeviceTask, ReadsAtOnceThenHalfAStepThenEveryStep) {
  Task t(voltage());
  t.start_sampling();  // the first pass read nothing
  const auto started = t.clock.now() - 10ms;
  std::vector<std::chrono::milliseconds> reads;
  for (int pass = 0; pass < 12; ++pass) {
    // Taken before the pass, because the pass itself moves the clock on.
    const auto at = t.clock.now();
    // One packet is kept waiting at all times, so the moment of a read depends only on the
    // schedule and not on when data arrives.
    if (t.sensor.waiting_packets() == 0) t.sensor.push_single_real32(1, {1.0F});
    ASSERT_TRUE(t.pass());
    if (!t.take<vesk_core::wire::event::TimeSeriesData>().empty()) {
      reads.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - started));
    }
  }
  EXPECT_EQ(reads, (std::vector<std::chrono::milliseconds>{10ms, 30ms, 70ms, 110ms}));
}

// The first sample's time is the read time less the span of the samples, but never before the
// start command. Five samples at 20 ms span four intervals, or 80 ms: a read at 150 ms gives a
// start at 70 ms. A read at 50 ms would give -30 ms, so it is held at the start itself, 50 ms
// back.
TEST(ZrDeviceTask, StartTimeFromTheFirstReadWithSamples) {
  for (auto [after, back] : {std::pair{150ms, 80ms}, std::pair{50ms, 50ms}}) {
    Task t(voltage());
    t.start_sampling();
    const auto started = t.clock.now() - 10ms;
    // The starting pass already used 10 ms, so this puts the clock exactly at started + after.
    t.clock.advance(after - 10ms);
    t.sensor.push_single_real32(1, {1, 2, 3, 4, 5});
    ASSERT_TRUE(t.pass());
    const auto responses = t.take_responses();
    ASSERT_EQ(responses.size(), 1U);
    const auto* at = std::get_if<vesk_core::backend::sensor_response::StartedAt>(&responses[0]);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->sample_period_us, 20'000U);
    EXPECT_EQ(at->start_time, started + after - back) << after.count();

    // Later reads of the run report no start.
    for (int pass = 0; pass < 10; ++pass) {
      if (t.sensor.waiting_packets() == 0) t.sensor.push_single_real32(1, {1});
      ASSERT_TRUE(t.pass());
    }
    EXPECT_GT(t.take<vesk_core::wire::event::TimeSeriesData>().size(), 2U);
    EXPECT_TRUE(t.take_responses().empty());
  }
}

TEST(ZrDeviceTask, FailedSampleSendEndsTheTask) {
  Task t(voltage());
  t.start_sampling();
  // Replacing the receiver drops it, so the next send on the event channel fails. The packet
  // queued below gives the pass a sample to send.
  t.events = {};  // the clients' side is gone
  t.sensor.push_single_real32(1, {1});
  // Called directly because the helper would report the expected error as a test failure.
  auto go_on = t.task->pass();
  ASSERT_FALSE(go_on);
  EXPECT_EQ(go_on.error(), VeskError::WebsocketError());
}

// A measurement packet a command kept while idle is stale at START.
TEST(ZrDeviceTask, PacketKeptBeforeAStartIsNoSample) {
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  t.sensor.push_single_real32(1, {9});
  t.send(cmd::ConfigureDevice{t.serial(), 40'000, std::nullopt});  // its read keeps the packet
  ASSERT_TRUE(t.pass());
  // Proves that the configuration's read really took the packet off the sensor, so the device now
  // holds it. Without that, the check below would say nothing about kept packets.
  ASSERT_EQ(t.sensor.waiting_packets(), 0U);
  EXPECT_EQ(t.start_then_read(2), std::vector<std::string>{"2.00"});
}

// An uncertainty of 0.05 gives one decimal, 2.0 gives none and 0.0 gives three. The mask 0x07
// enables sensors 0, 1 and 2, one for each case.
TEST(ZrDeviceTask, ValueTextsTakeDecimalsFromTheUncertainty) {
  ZrPacketSensor::Config c = voltage();
  c.sensors = {ZrPacketSensor::sensor(0, 0.05), ZrPacketSensor::sensor(1, 2.0), ZrPacketSensor::sensor(2, 0.0)};
  c.default_mask = 0x07;
  Task t(c);
  t.start_sampling();
  t.sensor.push_single_real32(0, {1.25F});
  t.sensor.push_single_real32(1, {1.25F, 7.5F});
  t.sensor.push_single_real32(2, {1.25F, 500.0F});  // clamped to 100
  ASSERT_TRUE(t.pass());
  auto data = t.take<vesk_core::wire::event::TimeSeriesData>();
  // Three packets read in one pass become a single record with one block per channel.
  ASSERT_EQ(data.size(), 1U);
  EXPECT_EQ(data[0].serial_number, "ZRX-VOLT-012345");
  EXPECT_EQ(data[0].device_name, "ZRX-VOLT");
  ASSERT_EQ(data[0].samples.size(), 3U);
  // 1.25 and 7.5 are exact in binary, so these are true ties and round to the even digit: 1.25
  // becomes 1.2 here, and 7.5 becomes 8 in the block below.
  EXPECT_EQ(text(data[0].samples[0]), "1.2");
  EXPECT_EQ(text(data[0].samples[1]), "1,8");
  EXPECT_EQ(text(data[0].samples[2]), "1.250,100.000");
  EXPECT_EQ(data[0].samples[2].channel, 2);
}

// A refusal is no task failure: the pass succeeds, the old period of 20'000 stays in force, and
// the error appears in one DeviceInfo. The cases with mask 0x00 show that the period is checked
// even when no sensor is enabled to check it against.
TEST(ZrDeviceTask, RefusedConfigurationIsReportedOnceAndKeepsThePeriod) {
  const struct {
    const char* what;
    std::optional<std::string> mode;
    std::uint32_t period_us;
    bool fail_write;
    std::string error;
    std::uint8_t default_mask = 0x02;
  } cases[] = {
      {"period out of range", std::nullopt, 10, false, "InvalidParameters"},
      {"unknown mode", "Fancy", 40'000, false, "ZeRezediError(UnsupportedMode(\"Fancy\"))"},
      {"write failure", std::nullopt, 40'000, true, "HidApiErrorString(\"gone\")"},
      {"no enabled sensor: period 0", std::nullopt, 0, false, "InvalidParameters", 0x00},
      {"no enabled sensor: below the sensor's minimum", std::nullopt, 500, false, "InvalidParameters", 0x00},
  };
  for (const auto& c : cases) {
    ZrPacketSensor::Config config = voltage();
    config.default_mask = c.default_mask;
    Task t(config);
    ASSERT_TRUE(t.task->start_up());
    t.take_events();
    // Set only after start-up, which writes the period too and would otherwise fail before the
    // case is reached.
    if (c.fail_write) t.sensor.fail_writes_of(kSetPeriod, VeskError::HidApiErrorString("gone"));
    vesk_test::LogCapture logs;
    t.send(cmd::ConfigureDevice{t.serial(), c.period_us, c.mode});
    // Queued behind the configuration and obeyed in the same pass. Its DeviceInfo is the second of
    // the two and must carry no error, which shows that reporting the refusal also cleared it.
    t.send(cmd::DevicesInfo{});
    ASSERT_TRUE(t.pass());
    auto infos = t.take<vesk_core::wire::DeviceInfo>();
    ASSERT_EQ(infos.size(), 2U) << c.what;
    EXPECT_EQ(infos[0].error, c.error) << c.what;
    EXPECT_EQ(infos[0].sample_period_us, 20'000U) << c.what;
    EXPECT_EQ(infos[1].error, std::nullopt) << c.what;
    EXPECT_FALSE(logs.messages(Level::Warn).empty()) << c.what;
  }
}

TEST(ZrDeviceTask, AcceptedConfigurationReportsTheNewPeriod) {
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  t.send(cmd::ConfigureDevice{t.serial(), 40'000, "Default"});
  ASSERT_TRUE(t.pass());
  auto infos = t.take<vesk_core::wire::DeviceInfo>();
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0].sample_period_us, 40'000U);
  EXPECT_EQ(infos[0].error, std::nullopt);
  EXPECT_EQ(t.sensor.periods_set().back(), 40'000U);
}

// A read timeout only means that no data came, so the stream goes on. The other errors end the
// task and come back from pass() unchanged. Each case needs a fresh Task because an error leaves
// the old one unusable for the next.
TEST(ZrDeviceTask, ReadErrorsWhileSampling) {
  const struct {
    VeskError error;
    bool goes_on;
  } cases[] = {
      {VeskError::SensorReadTimeout(250ms), true},
      {VeskError::IncompleteRead(5), false},
      {VeskError::InvalidParameters(), false},
  };
  for (const auto& c : cases) {
    Task t(voltage());
    t.start_sampling();
    t.sensor.push_read_error(c.error);
    auto go_on = t.task->pass();
    if (c.goes_on) {
      ASSERT_TRUE(go_on);
      EXPECT_TRUE(*go_on);
      EXPECT_TRUE(t.task->sampling());
    } else {
      ASSERT_FALSE(go_on);
      EXPECT_EQ(go_on.error(), c.error);
    }
  }
}

TEST(ZrDeviceTask, StartQueuedBehindCloseIsObeyedThenTheTaskEnds) {
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  // Both commands are taken in one pass: the close sends STOP and marks the task to end, yet the
  // start behind it is still carried out. The mark is acted on at the next pass, which returns
  // false although the task is sampling.
  t.send(cmd::CloseDevices{});
  t.send(t.start());
  ASSERT_TRUE(t.pass());
  const auto codes = t.sensor.command_codes();
  // The count covers the whole command history, start-up included, so the close accounts for the
  // only STOP.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kStopMeasurements), 1);
  EXPECT_EQ(codes.back(), kStartMeasurements);
  EXPECT_TRUE(t.task->sampling());
  EXPECT_FALSE(t.pass());
}

// With a foreign serial number these commands must leave no trace: no event, no byte to the sensor
// and no log line even at Debug. The last pass shows that the foreign CloseDevice and
// RestartDevice did not mark this task to end.
TEST(ZrDeviceTask, CommandsForOtherSensorsChangeNothing) {
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  t.take_events();
  const auto sent_before = t.sensor.commands().size();
  vesk_test::LogCapture logs(Level::Debug);
  t.send(cmd::StartSampling{{{"other", 20'000, std::nullopt, std::nullopt}}});
  t.send(cmd::CloseDevice{"other"});
  t.send(cmd::ConfigureDevice{"other", 40'000, std::nullopt});
  t.send(cmd::RestartDevice{"other"});
  t.send(cmd::ZeRezediModesInfo{"other"});
  ASSERT_TRUE(t.pass());
  EXPECT_TRUE(t.take_events().empty());
  EXPECT_EQ(t.sensor.commands().size(), sent_before);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(t.pass());
}

// A start asked for while the stream runs leaves it running: the new start is told the
// running stream's start again, so that it is not taken for a sensor that never started;
// before the first read there is nothing to tell yet (the read tells it). Each time it
// answers the start it was given last.
TEST(ZrDeviceTask, ASecondStartTellsTheRunningStreamsStartAgain) {
  Task t(voltage());
  t.start_sampling();
  vesk_test::LogCapture logs;
  // Comes before any read, so there is no start time to tell. The new id still replaces the first
  // one: the response to the first read below carries 2, not 0.
  t.send(t.start(20'000, 2));
  ASSERT_TRUE(t.pass());
  EXPECT_TRUE(t.take_responses().empty());
  EXPECT_TRUE(logs.contains(Level::Warn, "\"usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0\" is already SAMPLING"));

  t.sensor.push_single_real32(1, {1, 2, 3});
  ASSERT_TRUE(t.pass());
  auto first = t.take_responses();
  ASSERT_EQ(first.size(), 1U);
  auto* at = std::get_if<vesk_core::backend::sensor_response::StartedAt>(&first[0]);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->start_id, 2U);
  t.take_events();
  t.send(t.start(40'000, 3));
  ASSERT_TRUE(t.pass());
  // Changes the id inside the saved response, so the comparison demands that everything else is
  // equal. The repeated answer must keep the original start time and period even though this start
  // asked for 40'000.
  at->start_id = 3;
  EXPECT_EQ(t.take_responses(), first);
  EXPECT_TRUE(t.take<vesk_core::wire::DeviceInfo>().empty());
}

// A status check every pass: each is answered, and the reads keep the grid they have
// without one (ReadsAtOnceThenHalfAStepThenEveryStep).
TEST(ZrDeviceTask, StatusCheckIsAnsweredWithoutDisturbingTheGrid) {
  Task t(voltage());
  t.start_sampling();
  const auto started = t.clock.now() - 10ms;
  t.take_responses();
  std::vector<std::chrono::milliseconds> reads;
  std::size_t acks = 0;
  for (int pass = 0; pass < 12; ++pass) {
    const auto at = t.clock.now();
    if (t.sensor.waiting_packets() == 0) t.sensor.push_single_real32(1, {1.0F});
    t.send_message(SensorMessage(vesk_core::backend::sensor_message::StatusCheck{}));
    ASSERT_TRUE(t.pass());
    // The first read also puts a StartedAt in this queue, so only Ack responses are counted. The
    // comparison adds 0 or 1.
    for (const auto& r : t.take_responses()) acks += std::holds_alternative<vesk_core::backend::sensor_response::Ack>(r);
    if (!t.take<vesk_core::wire::event::TimeSeriesData>().empty()) {
      reads.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - started));
    }
  }
  EXPECT_EQ(acks, 12U);
  EXPECT_EQ(reads, (std::vector<std::chrono::milliseconds>{10ms, 30ms, 70ms, 110ms}));
  EXPECT_TRUE(t.task->sampling());
}

// Both triggers take the same path: a warning, a STOP to the sensor, and the end of the task. The
// pass that obeys them still returns true; the next one returns false.
TEST(ZrDeviceTask, RestartAndFailedStatusCheckCloseTheDevice) {
  for (bool restart : {true, false}) {
    Task t(voltage());
    t.start_sampling();
    vesk_test::LogCapture logs;
    if (restart) {
      t.send(cmd::RestartDevice{t.serial()});
    } else {
      t.send_message(SensorMessage(vesk_core::backend::sensor_message::FailedStatusCheck{}));
    }
    ASSERT_TRUE(t.pass());
    EXPECT_TRUE(logs.contains(Level::Warn,
                              "TODO -- ZeRezedi device (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) restart unimplemented"));
    EXPECT_FALSE(t.task->sampling());
    EXPECT_EQ(t.sensor.command_codes().back(), kStopMeasurements);
    EXPECT_FALSE(t.pass());
  }
}

TEST(ZrDeviceTask, ClosedCommandChannelEndsTheTask) {
  Task t(voltage());
  t.start_sampling();
  // Dropping the sender closes the command channel. The next pass treats this like a close,
  // stopping the sampling and still returning true, and only the one after reports the end.
  t.commands = {};
  ASSERT_TRUE(t.pass());
  EXPECT_FALSE(t.task->sampling());
  EXPECT_FALSE(t.pass());
}

TEST(ZrDeviceTask, EmgModeSurvivesAStart) {
  Task t(ekg());
  ASSERT_TRUE(t.task->start_up());
  EXPECT_EQ(t.task->device().enabled_sensor_mask(), devices::kEkgModeMask);
  // The switch and the start are obeyed in this order within one pass. The start names no mode, so
  // it must keep EMG instead of falling back to EKG, which remains marked as the default.
  t.send(cmd::ConfigureDevice{t.serial(), 5'000, "EMG"});
  t.send(t.start(5'000));
  ASSERT_TRUE(t.pass());
  EXPECT_EQ(t.task->device().enabled_sensor_mask(), devices::kEmgModeMask);
  auto infos = t.take<vesk_core::wire::DeviceInfo>();
  ASSERT_FALSE(infos.empty());
  // The last DeviceInfo is the one to check, as it describes the state after both commands.
  const auto& modes = infos.back().zerezedi_modes->modes;
  ASSERT_EQ(modes.size(), 2U);
  EXPECT_EQ(modes[0].mode_name, "EKG");
  EXPECT_FALSE(modes[0].current);
  EXPECT_TRUE(modes[0].default_);
  EXPECT_EQ(modes[1].mode_name, "EMG");
  EXPECT_TRUE(modes[1].current);
  ASSERT_EQ(modes[1].sensors.size(), 3U);
  EXPECT_EQ(modes[1].sensors[0].sensor_number, 3);
}

// Packets queued before the switch, and in flight at its STOP, carry the old layout.
TEST(ZrDeviceTask, ModeSwitchWhileSamplingRestartsTheStreamOrKeepsTheOldMode) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> sensors;
    std::uint16_t mask;
    std::vector<std::int8_t> channels;
    std::optional<std::string> error;
  } cases[] = {
      {"EMG taken", {1, 2, 3, 4, 5}, devices::kEmgModeMask, {3, 4, 5}, std::nullopt},
      {"EMG refused: no sensor 3", {1, 2, 4, 5}, devices::kEkgModeMask, {1, 2, 5}, "InvalidParameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Task t(ekg(c.sensors));
    t.start_sampling();
    // This packet lets the run report its start now, and the response is drained below. Left
    // unreported, it would be counted at the end as the start of a new stream.
    t.sensor.push_packet(ZrPacketSensor::normal_real32(devices::kEkgModeMask, {{1, 2, 5}}));
    ASSERT_TRUE(t.pass());
    t.take_events();
    t.take_responses();
    const std::size_t sent_before = t.sensor.commands().size();
    // This packet holds values for sensors 1, 2 and 5. Read under the EMG mask, they would be
    // taken for sensors 3, 4 and 5, so a switch must discard them. When the switch is refused, no
    // STOP is sent, the packet is still valid and it goes out as usual.
    t.sensor.push_packet(ZrPacketSensor::normal_real32(devices::kEkgModeMask, {{1, 2, 5}}));
    t.sensor.in_flight_after_stop({ZrPacketSensor::normal_real32(devices::kEkgModeMask, {{1, 2, 5}})});

    t.send(cmd::ConfigureDevice{t.serial(), 20'000, "EMG"});  // the period it samples at
    ASSERT_TRUE(t.pass());
    auto infos = t.take<vesk_core::wire::DeviceInfo>();
    ASSERT_EQ(infos.size(), 1U);
    EXPECT_TRUE(infos[0].sampling);
    EXPECT_EQ(infos[0].error, c.error);
    EXPECT_EQ(infos[0].zerezedi_modes->modes[1].current, c.mask == devices::kEmgModeMask);
    EXPECT_EQ(t.task->device().enabled_sensor_mask(), c.mask);
    const auto commands = t.sensor.commands();
    std::vector<std::uint8_t> codes;
    // Starts after the commands already sent, so only what the switch itself caused is compared.
    // Byte 0 of a command is its code.
    for (std::size_t i = sent_before; i < commands.size(); ++i) codes.push_back(commands[i].at(0));
    if (c.mask == devices::kEmgModeMask) {
      // The period is unchanged and so is not written again; the switch is just STOP and START. A
      // refusal found before the STOP sends nothing at all, so the running stream is not
      // interrupted.
      EXPECT_EQ(codes, (std::vector<std::uint8_t>{kStopMeasurements, kStartMeasurements}));
      EXPECT_EQ(commands.back().at(3), devices::kEmgModeMask) << "START names the new sensors";
    } else {
      EXPECT_TRUE(codes.empty());
    }

    std::vector<float> values;
    for (auto n : c.channels) values.push_back(float(n));
    t.sensor.push_packet(ZrPacketSensor::normal_real32(c.mask, {values}));
    // Twelve passes are more than a full 40 ms step, so at least one read falls due wherever the
    // schedule stood.
    for (int pass = 0; pass < 12; ++pass) ASSERT_TRUE(t.pass());
    auto data = t.take<vesk_core::wire::event::TimeSeriesData>();
    ASSERT_FALSE(data.empty());
    for (const auto& d : data) {
      std::vector<std::int8_t> channels;
      for (const auto& block : d.samples) channels.push_back(block.channel);
      EXPECT_EQ(channels, c.channels);
    }
    // A new stream reports its start as a start does.
    EXPECT_EQ(t.take_responses().size(), c.mask == devices::kEmgModeMask ? 1U : 0U);
    EXPECT_TRUE(t.task->sampling());
  }
}

TEST(ZrDeviceTask, RefusedModeSwitchKeepsTheCurrentMode) {
  Task t(ekg({1, 2, 4, 5}));  // no sensor 3: EMG cannot be enabled
  ASSERT_TRUE(t.task->start_up());
  t.take_events();
  // The same refusal as while sampling, but on an idle device: the error is reported and EKG stays
  // the current mode.
  t.send(cmd::ConfigureDevice{t.serial(), 5'000, "EMG"});
  ASSERT_TRUE(t.pass());
  auto infos = t.take<vesk_core::wire::DeviceInfo>();
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0].error, "InvalidParameters");
  EXPECT_TRUE(infos[0].zerezedi_modes->modes[0].current);
  EXPECT_FALSE(infos[0].zerezedi_modes->modes[1].current);
}

TEST(ZrDeviceTask, DropCounterSendsCountsAndRepeatsTheLast) {
  Task t(drop_counter());
  t.start_sampling();
  // Counts arrive as integers and are sent without decimals.
  t.sensor.push_single_int32(3, {3, 4, 4});
  ASSERT_TRUE(t.pass());
  auto data = t.take<vesk_core::wire::event::TimeSeriesData>();
  ASSERT_EQ(data.size(), 1U);
  ASSERT_EQ(data[0].samples.size(), 1U);
  EXPECT_EQ(data[0].samples[0].channel, 3);
  EXPECT_EQ(text(data[0].samples[0]), "3,4,4");
  // Quiet sensor at 20000 µs: the next read comes half a 40 ms step later, two whole
  // periods after the read mark, when the next packet could still cover them; quiet
  // for more than a step, the last count once a period.
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(t.pass());
  EXPECT_TRUE(t.take<vesk_core::wire::event::TimeSeriesData>().empty());
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(t.pass());
  data = t.take<vesk_core::wire::event::TimeSeriesData>();
  ASSERT_EQ(data.size(), 1U);
  // The repeated value is the last count received, 4, and not the first one of the packet, 3.
  EXPECT_EQ(text(data[0].samples[0]), "4,4,4");
}

TEST(ZrDeviceTask, DropCounterWithTwoSensorsFailsStartUp) {
  ZrPacketSensor::Config c = voltage();
  c.device_name = "ZRX-CD 5";
  c.sensors = {ZrPacketSensor::sensor(1), ZrPacketSensor::sensor(2)};
  // The mask 0x06 enables sensors 1 and 2, while this device type accepts only one enabled sensor
  // at start-up.
  c.default_mask = 0x06;
  Task t(c);
  vesk_test::LogCapture logs;
  EXPECT_FALSE(t.task->start_up());
  EXPECT_TRUE(logs.contains(Level::Error, "Error initialising ZeRezedi device InvalidParameters"));
  // The period had already been written when the start-up failed, so a failed start-up does not
  // mean an untouched sensor.
  EXPECT_EQ(t.sensor.periods_set(), (std::vector<std::uint32_t>{50'000}));

  // Held with its error, it answers a start with its DeviceInfo, and tells the start why
  // it will not sample.
  t.take_events();
  t.send(t.start(20'000, 6));
  // The task keeps running after its failed start-up, so that it can still answer commands.
  ASSERT_TRUE(t.pass());
  const auto infos = t.take<vesk_core::wire::DeviceInfo>();
  ASSERT_EQ(infos.size(), 1U);
  ASSERT_TRUE(infos[0].error);
  // The reason is built from the error in the DeviceInfo, and the id 6 is the one given with the
  // start, so the two reports must agree.
  EXPECT_EQ(t.take_responses(), (std::vector<SensorResponse>{vesk_core::backend::sensor_response::SensorNotStarted{
                                    t.serial(), "it cannot sample: " + *infos[0].error, 6}}));
}

}  // namespace

namespace {

// All cases run against one task, so each also shows that the command before it did not end the
// task. That includes VeskExit, which is logged as an error but is not obeyed.
TEST(ZrDeviceTask, CommandsWithoutEffectOnlyLog) {
  const struct {
    Command command;
    Level level;
    std::string line;
  } cases[] = {
      {cmd::Connect{"x"}, Level::Debug, "Ignored: Connect { serial_number: \"x\" }"},
      {cmd::VeskVersion{}, Level::Debug, "Ignored: VeskVersion"},
      {cmd::TakeDarkSample{}, Level::Debug, "Ignored: TakeDarkSample { serial_number: None }"},
      {cmd::SpecWarmupStatus{}, Level::Debug, "Ignored RozarorUra command: SpecWarmupStatus { serial_number: None }"},
      {cmd::VeskExit{}, Level::Error, "Internal error, as 'VeskExit' should not be passed to device handlers"},
      {cmd::UpdateFirmware{}, Level::Info, "Firmware updates not supported for ZeRezedi"},
      {cmd::AnalogOutSamples{}, Level::Info, "AnalogOutSamples not supported for ZeRezedi"},
      {cmd::Stimulate{}, Level::Info, "Stimulate not supported for ZeRezedi"},
  };
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  t.take_events();
  const auto sent_before = t.sensor.commands().size();
  for (const auto& c : cases) {
    vesk_test::LogCapture logs(Level::Debug);
    t.send(c.command);
    ASSERT_TRUE(t.pass());
    // The whole list is compared, so a second message at the same level fails the case too.
    EXPECT_EQ(logs.messages(c.level), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(t.take_events().empty());
  EXPECT_EQ(t.sensor.commands().size(), sent_before);
}

TEST(ZrDeviceTask, CheckStatusReportsOnlyWhileSampling) {
  constexpr auto kGetDeviceInfo = static_cast<std::uint8_t>(CommandCode::GetDeviceInfo);
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  t.take_events();
  t.send(cmd::CheckStatus{});
  ASSERT_TRUE(t.pass());
  EXPECT_TRUE(t.take_events().empty());
  EXPECT_EQ(t.sensor.command_codes().back(), kGetDeviceInfo);  // read again, not reported

  t.send(t.start());
  ASSERT_TRUE(t.pass());
  t.take_events();
  t.send(cmd::CheckStatus{});
  ASSERT_TRUE(t.pass());
  auto infos = t.take<vesk_core::wire::DeviceInfo>();
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_TRUE(infos[0].sampling);
  // While sampling, the report is made without asking the sensor for its information again.
  EXPECT_NE(t.sensor.command_codes().back(), kGetDeviceInfo);
}

// A reply waits behind the packets of the run just stopped; none of them uses up the
// reads a reply is given.
TEST(ZrDeviceTask, CheckStatusAfterStopWithPacketsStillQueued) {
  constexpr auto kGetDeviceInfo = static_cast<std::uint8_t>(CommandCode::GetDeviceInfo);
  Task t(voltage());
  t.start_sampling();
  // Five packets wait in the queue and two more arrive after the STOP, so seven stand in front of
  // the reply. If each of them counted as a failed try, the reads allowed for the reply could run
  // out before it came.
  for (int i = 0; i < 5; ++i) t.sensor.push_single_real32(1, {float(i)});
  t.sensor.in_flight_after_stop({ZrPacketSensor::single_real32(1, {9}), ZrPacketSensor::single_real32(1, {9})});
  t.send(cmd::StopSampling{});
  t.send(cmd::CheckStatus{});
  ASSERT_TRUE(t.pass());
  EXPECT_EQ(t.sensor.command_codes().back(), kGetDeviceInfo);
  // The measurement packets were read and discarded on the way to the reply, so none remain for a
  // later run.
  EXPECT_EQ(t.sensor.waiting_packets(), 0U);
  EXPECT_TRUE(t.pass());
}

// The packets of a stopped run never become the next run's samples, nor count in its
// start time.
TEST(ZrDeviceTask, ANewRunSendsOnlyItsOwnSamples) {
  for (bool in_flight : {false, true}) {
    SCOPED_TRACE(in_flight);
    Task t(voltage());
    t.start_sampling();
    t.sensor.push_single_real32(1, {1});
    ASSERT_TRUE(t.pass());
    t.take_events();
    // Removes the first run's StartedAt, so the single response expected below can only belong to
    // the second run.
    t.take_responses();
    t.sensor.push_single_real32(1, {6});
    t.sensor.push_single_real32(1, {6, 6});
    if (in_flight) t.sensor.in_flight_after_stop({ZrPacketSensor::single_real32(1, {7, 7})});
    // Not followed by a pass: the start sent by start_then_read joins it in the queue, so stop and
    // start are obeyed in the same pass with the old packets still waiting. Any 6 or 7 in the
    // result would be such a leftover.
    t.send(cmd::StopSampling{});
    EXPECT_EQ(t.start_then_read(2), std::vector<std::string>{"2.00"});
    const auto responses = t.take_responses();
    ASSERT_EQ(responses.size(), 1U);
    const auto* at = std::get_if<vesk_core::backend::sensor_response::StartedAt>(&responses[0]);
    ASSERT_TRUE(at);
  }
}

// The sensor saying it lost samples: the samples around the loss still go out, the loss
// is an Error record (at most one a second, with what was held back) and the DeviceInfo
// error while losses go on.
TEST(ZrDeviceTask, LostSamplesAreReportedWhileTheLossLasts) {
  Task t(voltage());
  t.start_sampling();
  vesk_test::LogCapture logs;
  const auto record = [](int n) {
    return "ZeRezedi sensor ZRX-VOLT-012345 (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) lost " +
           std::to_string(n) + " samples";
  };
  const auto lost = [](int n) { return "ZeRezediError(OtherError(\"" + std::to_string(n) + " samples lost\"))"; };
  // Passes until one read sent samples; their text.
  const auto read = [&]() -> std::string {
    // Stops at the first record with samples. The limit of ten passes keeps a missing read from
    // looping forever, and the fallback text then fails the comparison readably.
    for (int pass = 0; pass < 10; ++pass) {
      if (!t.pass()) break;
      auto data = t.take<vesk_core::wire::event::TimeSeriesData>();
      if (!data.empty()) return text(data.at(0).samples.at(0));
    }
    return "nothing read";
  };
  const auto device_error = [&]() -> std::optional<std::string> {
    // Costs a pass, and taking only DeviceInfo drops other events, so it is called when no samples
    // are waiting.
    t.send(cmd::DevicesInfo{});
    EXPECT_TRUE(t.pass());
    auto infos = t.take<vesk_core::wire::DeviceInfo>();
    return infos.empty() ? "no DeviceInfo" : infos.back().error;
  };

  t.sensor.push_packet(ZrPacketSensor::dropped(1, 5));
  t.sensor.push_single_real32(1, {1});
  EXPECT_EQ(read(), "1.00");
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{record(5)});
  EXPECT_EQ(device_error(), lost(5));

  // Only a little over 200 ms after the first record, the new loss of 3 is held back from the log.
  // The DeviceInfo error is not limited this way and shows the sum at once: 5 + 3 = 8.
  t.clock.advance(200ms);
  t.sensor.push_single_real32(1, {2});
  t.sensor.push_packet(ZrPacketSensor::dropped(1, 3));
  EXPECT_EQ(read(), "2.00");
  EXPECT_EQ(logs.messages(Level::Error).size(), 1U) << "held back within a second";
  EXPECT_EQ(device_error(), lost(8));

  // No new loss happens here. The second has passed, so the next read logs the 3 held back, as its
  // own number and not as the total of 8.
  t.clock.advance(1s);
  t.sensor.push_single_real32(1, {3});
  EXPECT_EQ(read(), "3.00");
  EXPECT_EQ(logs.messages(Level::Error), (std::vector<std::string>{record(5), record(3)}));
  EXPECT_EQ(device_error(), lost(8)) << "a loss a moment ago still lasts";

  // After ten seconds without a loss the error is gone from the DeviceInfo, and with nothing held
  // back no further record is logged.
  t.clock.advance(10s);
  t.sensor.push_single_real32(1, {4});
  EXPECT_EQ(read(), "4.00");
  EXPECT_EQ(device_error(), std::nullopt);
  EXPECT_EQ(logs.messages(Level::Error).size(), 2U);
  EXPECT_TRUE(t.task->sampling());
}

// This device type repeats its last count when the sensor is quiet. A packet that only reports a
// loss must not set that off or be filled in with invented counts; it is logged and no data goes
// out.
TEST(ZrDeviceTask, DropCounterLossMakesUpNoCounts) {
  Task t(drop_counter());
  t.start_sampling();
  vesk_test::LogCapture logs;
  t.sensor.push_packet(ZrPacketSensor::dropped(3, 4));
  ASSERT_TRUE(t.pass());
  EXPECT_TRUE(t.take<vesk_core::wire::event::TimeSeriesData>().empty());
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>{"ZeRezedi sensor ZRX-CD-5 (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) lost 4 samples"});
}

TEST(ZrDeviceTask, ModesInfoForTheOwnSerial) {
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  t.take_events();
  t.send(cmd::ZeRezediModesInfo{t.serial()});
  ASSERT_TRUE(t.pass());
  auto modes = t.take<ZeRezediModesInfo>();
  ASSERT_EQ(modes.size(), 1U);
  EXPECT_EQ(modes[0].device_instance_id, "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0");
  EXPECT_FALSE(modes[0].sampling);

  t.send(t.start());
  // Queued behind the start and obeyed after it in the same pass, so the record already says that
  // the device is sampling.
  t.send(cmd::ZeRezediModesInfo{t.serial()});
  ASSERT_TRUE(t.pass());
  modes = t.take<ZeRezediModesInfo>();
  ASSERT_EQ(modes.size(), 1U);
  EXPECT_TRUE(modes[0].sampling);
}

// A refused configuration waiting to be reported goes with the next modes record, once.
TEST(ZrDeviceTask, ModesInfoCarriesARefusalOnce) {
  Task t(voltage());
  ASSERT_TRUE(t.task->start_up());
  t.take_events();
  // Called directly because the ConfigureDevice command would report the refusal in a DeviceInfo
  // itself. The call succeeds although 10 is out of range: a refusal is stored for the next
  // record, not returned as an error.
  ASSERT_TRUE(t.task->configure_device(10, std::nullopt));
  t.send(cmd::ZeRezediModesInfo{t.serial()});
  t.send(cmd::ZeRezediModesInfo{t.serial()});
  ASSERT_TRUE(t.pass());
  auto modes = t.take<ZeRezediModesInfo>();
  ASSERT_EQ(modes.size(), 2U);
  EXPECT_EQ(modes[0].error, "InvalidParameters");
  EXPECT_EQ(modes[1].error, std::nullopt);
}

}  // namespace
