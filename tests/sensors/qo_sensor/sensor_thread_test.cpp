// The sensor thread on simulated sensors: start-up, the blocked state, the wait for
// consent to an update, the firmware-update lock, and the device loop's rounds.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "backend/settings.h"
#include "qo_sensor_rig.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_sensor.h"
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
namespace msg = backend::sensor_message;

// Thirteen characters, the first six naming the model; tests below cut the serial by these
// lengths.
const std::string kThreadSerial = "QO-KOR-000001";
const std::string kBlockedText = "Firmware update blocked. Please wait 10 seconds, then replug your sensor.";

// The version of the image built in for QO-KOR sensors.
std::string image_version() { return display_text(built_in_firmware(BuiltInFirmware::QoBioPotential).version()); }

// Reports the very version of the built-in image, so that start-up finds nothing to update.
sim::QoSensorConfig up_to_date() {
  sim::QoSensorConfig config;
  config.firmware_version = image_version();
  return config;
}

// Its cases count the fake seconds since an update began: replies that take no time.
sim::QoSensorConfig outdated() {
  sim::QoSensorConfig config;
  config.firmware_version = "1.3.9";
  config.reply_delay = util::Duration::zero();
  return config;
}

// A model whose analog-output push, made once in every sampling round, runs a hook
// (set once the record it is built into exists).
class HookedType final : public devices::QoDeviceType {
 public:
  // The hook must be set before the first sampling round, as calling an empty std::function
  // throws. What it returns is passed on as the result of the push, so a test can make a round
  // fail at will.
  wire::Result<void> send_analog_out_samples(QoDevice&, util::Sender<wire::ServerEvent>&) override {
    return hook();
  }

  std::function<wire::Result<void>()> hook;
};

// The simulated sensor's transport, each read taking `per_read` on the clock. The
// sensor is unplugged at read kUnplugAt, so that a read burst without its time limit
// fails the test instead of hanging it.
class SlowReads final : public backend::SensorHandle {
 public:
  // Thirty rounds of three reads are about 90, so a burst that ends on time stays far below this
  // number.
  static constexpr int kUnplugAt = 1000;

  SlowReads(sim::SimulatedQoSensor& device, vesk_test::FakeClock& clock)
      : device_(device), inner_(device), clock_(clock) {}
  wire::Result<std::vector<std::uint8_t>> read(std::optional<util::Duration> timeout) override {
    // Counted before the read, so the read with this number already meets an unplugged sensor.
    if (++count == kUnplugAt) device_.unplug();
    // The time passes whether or not the inner read brings bytes, so a burst's length on the clock
    // depends on its number of reads alone.
    clock_.advance(per_read);
    return inner_.read(timeout);
  }
  wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override { return inner_.write(bytes); }
  backend::SensorId get_sensor_id() const override { return inner_.get_sensor_id(); }
  wire::Result<void> refresh_sensor_info(backend::SensorId id) override { return inner_.refresh_sensor_info(std::move(id)); }
  bool is_connected() override { return inner_.is_connected(); }
  util::Duration io_timeout() const override { return inner_.io_timeout(); }

  int count = 0;
  util::Duration per_read{0};

 private:
  sim::SimulatedQoSensor& device_;
  sim::QoSimSensorHandle inner_;
  vesk_test::FakeClock& clock_;
};

// The error's debug text, for failure messages.
std::string failure(const wire::Result<void>& r) { return r ? "" : fmt::format("{}", util::dbg(r.error())); }

// A second record on a sensor that is already on the bus (a new handler thread).
std::unique_ptr<RiggedSensor> attach(QoRig& rig, sim::SimulatedQoSensor& device) {
  // One end of each channel goes to the new sensor and the other into the returned record, so the
  // new thread shares no queue with the earlier one.
  auto [commands_tx, commands_rx] = util::channel<backend::SensorMessage>();
  auto [responses_tx, responses_rx] = util::channel<backend::SensorResponse>();
  auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
  // The barrier, clock and labels are the rig's own. Update records and failure counts written by
  // one thread are therefore found by the next, which the update tests depend on.
  auto sensor = std::make_unique<QoSensor>(std::make_unique<sim::QoSimSensorHandle>(device), std::move(commands_rx),
                                           std::move(responses_tx), std::move(events_tx), 0, rig.barrier,
                                           QoSensorEnvironment{&rig.clock, &rig.labels, rig.sof_barrier_timeout});
  return std::make_unique<RiggedSensor>(RiggedSensor{device, std::move(commands_tx), std::move(responses_rx),
                                                     std::move(events_rx), std::move(sensor)});
}

// Waits (real time, generously) for a DeviceInfo that shows the update over.
bool wait_until_updated(RiggedSensor& s) {
  // A DeviceInfo sent before the update also says that none is running. Without this flag the wait
  // would end on that one.
  bool updating_seen = false;
  for (;;) {
    auto event = s.events.recv_timeout(60s);
    // Silence for 60 seconds gives false, so a stuck update fails the test instead of hanging it.
    if (!event) return false;
    const auto* info = std::get_if<wire::DeviceInfo>(event->ok_event());
    if (!info) continue;
    if (info->firmware_updating) updating_seen = true;
    if (updating_seen && !info->firmware_updating) return true;
  }
}

// Takes the events out of the record and drops those of other kinds. A second call sees just what
// came since, so keep the result if more than one check needs it.
std::vector<wire::DeviceInfo> device_infos(RiggedSensor& s) {
  std::vector<wire::DeviceInfo> infos;
  for (auto& e : s.take_events()) {
    if (auto* info = std::get_if<wire::DeviceInfo>(e.ok_event())) infos.push_back(std::move(*info));
  }
  return infos;
}

// Compares whole lines, newline included: ">in/sampler/stop" without its "\n" would not be found.
bool received(const RiggedSensor& s, const std::string& line) {
  const auto lines = s.device.received_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Stands in for the backend: a StatusCheck every 2 s of the clock, and the longest time
// the sensor left the backend without an answer (it drops a sensor silent for 5 s).
// Optionally the commands end once `end_after` has passed.
class BackendChecks {
 public:
  BackendChecks(QoRig& rig, RiggedSensor& s, std::optional<util::Duration> end_after = std::nullopt)
      : rig_(rig), s_(s), last_check_(rig.clock.now()), last_answer_(last_check_) {
    const util::Instant begin = last_check_;
    // Runs inside the sensor's own sleeps on the fake clock, so the checks go on while the sensor
    // thread is busy in start-up or an update, with no second thread.
    rig.clock.on_sleep([this, begin, end_after](util::Duration) {
      const util::Instant now = rig_.clock.now();
      // Answers are taken in before the silence is measured, so an Ack that is already waiting
      // ends the silence at this sleep.
      for (auto& r : s_.take_responses()) {
        if (std::holds_alternative<backend::sensor_response::Ack>(r)) last_answer_ = now;
        other_responses.push_back(std::move(r));
      }
      longest_silence = std::max(longest_silence, now - last_answer_);
      // Silence is still measured after the commands have ended, but no check is sent any more.
      if (ended_) return;
      if (end_after && now - begin > *end_after) {
        ended_ = true;
        // Dropping the sender is how the tests end the commands; what was queued before can still
        // be read.
        s_.commands = {};
        return;
      }
      if (now - last_check_ >= 2s) {
        s_.send(msg::StatusCheck{});
        last_check_ = now;
      }
    });
  }
  // The hook holds a pointer to this object, so it must be gone before the object is. That is also
  // why copying is ruled out.
  ~BackendChecks() { rig_.clock.on_sleep(nullptr); }
  BackendChecks(const BackendChecks&) = delete;
  BackendChecks& operator=(const BackendChecks&) = delete;

  util::Duration longest_silence{0};
  std::vector<backend::SensorResponse> other_responses;  // every response, Acks included

 private:
  QoRig& rig_;
  RiggedSensor& s_;
  // Must stay declared before last_answer_, which is initialised from it.
  util::Instant last_check_;
  util::Instant last_answer_;
  bool ended_ = false;
};

std::size_t text_samples(const std::vector<wire::ServerEvent>& events) {
  std::size_t samples = 0;
  // Adds 1 for each event that carries samples, so the sum counts events and not the values inside
  // them.
  for (const auto& e : events) samples += std::holds_alternative<wire::event::EncodedTimeSeriesData>(*e.ok_event());
  return samples;
}

class SensorThread : public ::testing::Test {
 protected:
  // Stored settings outlive a fixture object. They are reset on both sides of a test, so that
  // automatic updates switched on in one test do not reach the next.
  SensorThread() { backend::testing::reset_vesk_settings(); }
  ~SensorThread() override { backend::testing::reset_vesk_settings(); }

  RiggedSensor& add(sim::QoSensorConfig config = up_to_date(),
                    std::unique_ptr<devices::QoDeviceType> type = nullptr) {
    // The bus is made with the first sensor and shared by later ones. Tests that loop over cases
    // build a QoRig of their own instead, so that clock, labels and barrier start afresh.
    if (!bus_) bus_ = &rig.add_bus(1, 100);
    return rig.add_sensor(*bus_, std::move(config), 0, std::move(type));
  }
  // A sensor whose model runs `hooked.hook` in every sampling round.
  RiggedSensor& add_hooked(HookedType*& hooked) {
    auto type = std::make_unique<HookedType>();
    // The raw pointer is taken before ownership moves to the sensor. It is good for as long as the
    // sensor lives, and lets the test set the hook once the record exists.
    hooked = type.get();
    return add(up_to_date(), std::move(type));
  }

  QoRig rig;

 private:
  // Points into the rig, which is declared earlier and so outlives it.
  sim::SimulatedUsbBus* bus_ = nullptr;
};

// --- the device loop ---

TEST_F(SensorThread, ARoundSleepsWhatIsLeftOfTenMillisecondsButAtLeastTwo) {
  HookedType* type = nullptr;
  RiggedSensor& s = add_hooked(type);
  // What is left of 10 ms: 1 ms after a round of 9, raised to the least sleep of 2; 7 ms after 3;
  // nothing after 10 or 12, where no sleep is taken at all. The fifth round just sends the close.
  const std::vector<util::Duration> rounds = {9ms, 3ms, 10ms, 12ms, 1ms};
  std::vector<std::size_t> sleeps_before;
  type->hook = [&]() -> wire::Result<void> {
    // The number of sleeps so far marks where this round begins in the clock's list, so the sleeps
    // between two marks belong to one round.
    sleeps_before.push_back(rig.clock.sleeps().size());
    rig.clock.advance(rounds[sleeps_before.size() - 1]);
    if (sleeps_before.size() == rounds.size()) s.send(cmd::CloseDevices{});
    return {};
  };
  // Marks the sensor as sampling without a start command, which is enough for the loop to run the
  // hook in every round.
  QoSensorProbe::sampling_since(*s.sensor) = rig.clock.now();
  ASSERT_EQ(failure(s.sensor->device_loop()), "");
  ASSERT_EQ(sleeps_before.size(), rounds.size());

  const std::vector<std::vector<util::Duration>> expected = {{2ms}, {7ms}, {}, {}};
  const auto sleeps = rig.clock.sleeps();
  // Stops one short, since the last round has no later mark to end its slice.
  for (std::size_t i = 0; i + 1 < rounds.size(); ++i) {
    const std::vector<util::Duration> taken(sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before[i]),
                                            sleeps.begin() + static_cast<std::ptrdiff_t>(sleeps_before[i + 1]));
    EXPECT_EQ(taken, expected[i]) << "round of " << rounds[i].count() << " ns";
  }
  EXPECT_FALSE(s.sensor->running());
}

TEST_F(SensorThread, MoreThanSevenErrorsCloseTheSensor) {
  // The two sides of the limit. With 7 failures the eighth push succeeds and closes the sensor by
  // command; with 8 the count passes 7 and the loop closes it by itself.
  for (const std::uint32_t failures : {7u, 8u}) {
    SCOPED_TRACE(failures);
    QoRig own;
    auto owned = std::make_unique<HookedType>();
    // The reference stays valid after the move below, as moving a unique_ptr does not move the
    // object it owns.
    HookedType& type = *owned;
    RiggedSensor& s = own.add_sensor(own.add_bus(1), up_to_date(), 0, std::move(owned));
    vesk_test::LogCapture logs;
    std::uint32_t pushes = 0;
    type.hook = [&]() -> wire::Result<void> {
      if (++pushes <= failures) return wire::fail(VeskError::NotFound());
      s.send(cmd::CloseDevices{});
      return {};
    };
    QoSensorProbe::sampling_since(*s.sensor) = own.clock.now();
    ASSERT_EQ(failure(s.sensor->device_loop()), "");
    const bool closed_for_errors =
        logs.contains(Level::Error, "QoSensor (QO-KOR-000001) too many errors! (errors = 8)");
    EXPECT_EQ(closed_for_errors, failures == 8);
    EXPECT_TRUE(logs.contains(Level::Error, "QoSensor (QO-KOR-000001) failed to send analog output samples: NotFound"));
    EXPECT_FALSE(s.sensor->running());
    // The sampler is told to stop on either way out, by command or for errors.
    EXPECT_TRUE(received(s, ">in/sampler/stop\n"));
  }
}

TEST_F(SensorThread, AFailingErrorReportEndsTheLoop) {
  HookedType* type = nullptr;
  RiggedSensor& s = add_hooked(type);
  type->hook = [] { return wire::fail(VeskError::NotFound()); };
  QoSensorProbe::sampling_since(*s.sensor) = rig.clock.now();
  // Drops the receiving end, so the report of the hook's error cannot be delivered, and that
  // second failure is what the loop returns.
  s.events = {};
  EXPECT_EQ(s.sensor->device_loop(), wire::fail(VeskError::WebsocketError()));
  // Set by hand, because this loop ends by an error and not by a close.
  QoSensorProbe::running(*s.sensor) = false;
}

// Ending the commands has the effect of a close: the queued DevicesInfo is answered first, then
// the sampler is stopped and the sensor no longer counts as sampling or running.
TEST_F(SensorThread, ClosedCommandsEndTheLoopAndCloseTheSensor) {
  RiggedSensor& s = add();
  vesk_test::LogCapture logs;
  QoSensorProbe::sampling_since(*s.sensor) = rig.clock.now();
  s.send(cmd::DevicesInfo{});  // what was queued is still executed
  s.commands = {};
  ASSERT_EQ(failure(s.sensor->device_loop()), "");
  EXPECT_FALSE(s.sensor->running());
  EXPECT_FALSE(s.sensor->sampling());
  EXPECT_TRUE(received(s, ">in/sampler/stop\n"));
  EXPECT_FALSE(device_infos(s).empty());
  EXPECT_TRUE(logs.contains(Level::Info, "QoSensor (QO-KOR-000001) device loop ended"));
}

TEST_F(SensorThread, SamplesStreamWhileSamplingInBurstsOfAtMostFiftyMilliseconds) {
  sim::SimulatedUsbBus& bus = rig.add_bus(1);
  sim::SimulatedQoSensor& device = bus.add_sensor(up_to_date());
  auto [commands, commands_rx] = util::channel<backend::SensorMessage>();
  auto [responses, responses_rx] = util::channel<backend::SensorResponse>();
  auto [events, events_rx] = util::channel<wire::ServerEvent>();
  // The record is put together by hand here, because the transport has to be wrapped in SlowReads;
  // the reference below keeps its counter in reach after the handle has moved into the sensor.
  auto handle = std::make_unique<SlowReads>(device, rig.clock);
  SlowReads& reads = *handle;
  auto owned = std::make_unique<HookedType>();
  HookedType& type = *owned;
  QoSensor sensor(std::move(handle), std::move(commands_rx), std::move(responses), std::move(events), 0, rig.barrier,
                  QoSensorEnvironment{&rig.clock, &rig.labels, rig.sof_barrier_timeout}, std::move(owned));
  std::vector<int> reads_per_round;
  int reads_before = 0;
  type.hook = [&]() -> wire::Result<void> {
    // Reads since the previous push, so each entry covers the reads between one round's push and
    // the next.
    reads_per_round.push_back(reads.count - reads_before);
    reads_before = reads.count;
    // Slow from the first round on, after the start: a start read 20 ms late would place
    // its frame 20 frames early, into the sampler's prepare time.
    if (reads_per_round.size() == 2) reads.per_read = 20ms;
    if (reads_per_round.size() == 30) (void)commands.send(cmd::CloseDevices{});
    return {};
  };
  // The barrier must know which serials to expect before the start is sent, as the start is lined
  // up through it.
  ASSERT_TRUE(rig.barrier.start_new_generation({kThreadSerial}));
  wire::command::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(kThreadSerial, 1000));
  ASSERT_TRUE(commands.send(start));
  ASSERT_EQ(failure(sensor.device_loop()), "");

  ASSERT_EQ(reads_per_round.size(), 30u);
  // Reads of 20 ms with samples always waiting: the third passes 50 ms and ends the burst.
  // (The first rounds come before the sampler's start frame.)
  for (std::size_t i = 15; i < reads_per_round.size(); ++i) EXPECT_EQ(reads_per_round[i], 3) << "round " << i;
  // Two reads of 20 ms make 40 and leave the burst open; the third makes 60 and ends it. Samples
  // still have to flow under that limit, which this count proves.
  std::size_t samples = 0;
  while (auto e = events_rx.try_recv()) {
    if (std::holds_alternative<wire::event::EncodedTimeSeriesData>(*e->ok_event())) ++samples;
  }
  EXPECT_GT(samples, 500u);
  ASSERT_EQ(device.sampler_runs().size(), 1u);
  // The run has a stop time, so the close reached the sampler and did not just end the loop.
  EXPECT_TRUE(device.sampler_runs()[0].stopped_at);
}

TEST_F(SensorThread, ASensorUnpluggedWhileSamplingIsClosedAtOnceWithOneWarn) {
  RiggedSensor& s = add();
  ASSERT_TRUE(rig.barrier.start_new_generation({kThreadSerial}));
  wire::command::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(kThreadSerial, 1000));
  s.send(start);
  const util::Instant begin = rig.clock.now();
  std::optional<std::size_t> events_at_unplug;
  // Opened at the unplugging and not before, so that log lines of the start do not count against
  // the single warning.
  std::optional<vesk_test::LogCapture> logs;
  bool ended = false;
  rig.clock.on_sleep([&](util::Duration) {
    if (!events_at_unplug && rig.clock.now() - begin > 1s) {
      logs.emplace();
      // Also empties the queue, so any DeviceInfo found after the loop was sent after the
      // unplugging.
      events_at_unplug = s.take_events().size();
      s.device.unplug();
    }
    if (!ended && rig.clock.now() - begin > 10s) {  // a loop that goes on is ended here
      ended = true;
      s.commands = {};
    }
  });
  ASSERT_EQ(failure(s.sensor->device_loop()), "");
  // The hook refers to local variables of this test and must not outlive them.
  rig.clock.on_sleep(nullptr);

  ASSERT_TRUE(events_at_unplug);
  EXPECT_GT(*events_at_unplug, 0u);
  // Shows that the loop ended by itself, and not through the commands being dropped after 10
  // seconds.
  EXPECT_FALSE(ended);
  EXPECT_FALSE(s.sensor->running());
  EXPECT_EQ(s.sensor->error_count(), 0u);
  EXPECT_TRUE(device_infos(s).empty());
  // The streamed front() is evaluated just when the check fails, so an empty list does no harm
  // here.
  EXPECT_TRUE(logs->messages(Level::Error).empty()) << logs->messages(Level::Error).front();
  const auto warns = logs->messages(Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("QoSensor (QO-KOR-000001) is gone from the bus, closing it")) << warns[0];
}

// --- start-up ---

TEST_F(SensorThread, AnUpToDateSensorStartsAndRuns) {
  for (const std::uint32_t restarts : {2u, 3u}) {
    SCOPED_TRACE(restarts);
    QoRig own;
    RiggedSensor& s = own.add_sensor(own.add_bus(1), up_to_date(), 0);
    // Restarts are counted under model and serial before the run. Two pass in silence; the third
    // brings the warning.
    for (std::uint32_t i = 0; i < restarts; ++i) ASSERT_TRUE(own.labels.count_restart("QO-KOR", kThreadSerial));
    vesk_test::LogCapture logs;
    // With the commands already ended, run() goes through the whole start-up and leaves the device
    // loop at once.
    s.commands = {};
    ASSERT_EQ(failure(s.sensor->run()), "");
    EXPECT_EQ(logs.contains(Level::Warn, "Restarts for QO-KOR-000001 are: 3"), restarts == 3);
    EXPECT_EQ(s.sensor->device_type().type_name(), "QoKor");
    EXPECT_EQ(display_text(s.sensor->info().firmware_version), image_version());
    EXPECT_TRUE(s.sensor->info().device_static_info);
    EXPECT_TRUE(received(s, ">in/sampler/stop\n"));
    EXPECT_TRUE(s.sensor->qo_sync());
    EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
    EXPECT_TRUE(logs.contains(Level::Debug, "Initialisation result: Ok(())"));
    EXPECT_TRUE(logs.contains(Level::Info, "QoSensor (QO-KOR-000001) device loop ended"));
    // A start-up without an update shows nothing of its own.
    EXPECT_TRUE(device_infos(s).empty());
  }
}

TEST_F(SensorThread, AModelTypeTheRecordWasBuiltWithIsKeptThroughStartUp) {
  HookedType* type = nullptr;
  RiggedSensor& s = add_hooked(type);
  s.commands = {};
  ASSERT_EQ(failure(s.sensor->run()), "");
  // Compares addresses, since a new object of the same type would pass a check by name. Without a
  // given type, start-up picks one itself, as the previous test shows with "QoKor".
  EXPECT_EQ(&s.sensor->device_type(), type);
}

TEST_F(SensorThread, AnUpdateStartedLessThanTenSecondsAgoBlocksTheSensor) {
  // The two sides of the limit: at 9 s the block holds, at 10 s it is over and the sensor waits
  // for consent like any outdated one. The outdated config answers in no time, so start-up adds
  // nothing to these seconds.
  for (const auto since : {9s, 10s}) {
    SCOPED_TRACE(since.count());
    QoRig own;
    RiggedSensor& s = own.add_sensor(own.add_bus(1), outdated(), 0);
    ASSERT_TRUE(own.labels.record_firmware_update_started("QO-KOR", kThreadSerial));
    own.clock.advance(since);
    vesk_test::LogCapture logs;
    // Held, it will not start: the start is told why, and the barrier waits for it no more.
    ASSERT_TRUE(own.barrier.start_new_generation({kThreadSerial, "QO-KOR-000009"}));
    s.send(msg::StatusCheck{});
    s.send(msg::FailedStatusCheck{});
    s.send(cmd::DevicesInfo{});
    // Names another sensor, so it must not end this one; the commands queued behind it are still
    // served.
    s.send(cmd::CloseDevice{"QO-KOR-000002"});
    s.send(cmd::StartSampling{{{kThreadSerial, 1000, std::nullopt, std::nullopt}}, 5});
    s.send(cmd::UpdateFirmware{});
    s.commands = {};
    ASSERT_EQ(failure(s.sensor->run()), "");
    // A start is refused in both states, but each gives its own reason.
    const std::string reason = since == 9s ? "it cannot sample: " + kBlockedText : "it awaits its firmware update";
    // The failed status check gets no answer of its own. The 5 from the start command comes back
    // in the refusal, so that the refusal can be matched to its start.
    EXPECT_EQ(s.take_responses(), (std::vector<backend::SensorResponse>{
                                      backend::sensor_response::Ack{},
                                      backend::sensor_response::SensorNotStarted{kThreadSerial, reason, 5}}));
    // Just the held sensor is struck from the barrier. The other serial stays expected, so its
    // start is not let go early.
    EXPECT_EQ(own.barrier.snapshot().value().expected_ids, (std::set<std::string, std::less<>>{"QO-KOR-000009"}));
    const auto infos = device_infos(s);
    if (since == 9s) {
      // Twice on entry, once for DevicesInfo; UpdateFirmware is only ignored.
      ASSERT_EQ(infos.size(), 3u);
      // A blocked sensor must not also ask for an update, as a consent would be ignored.
      for (const auto& info : infos) {
        EXPECT_EQ(info.error, kBlockedText);
        EXPECT_FALSE(info.firmware_update_required);
      }
      EXPECT_TRUE(logs.contains(Level::Warn, "QoSensor (QO-KOR-000001) blocked from use."));
      EXPECT_TRUE(logs.contains(Level::Info, "QoSensor (QO-KOR-000001) ignoring restart - blocked from use"));
      EXPECT_TRUE(logs.contains(Level::Debug, "QoSensor (QO-KOR-000001) ignoring command - blocked from use: UpdateFirmware"));
      EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
    } else {
      // Waits for consent, gets it, and sends the sensor to its boot loader.
      ASSERT_GE(infos.size(), 2u);
      EXPECT_TRUE(infos[0].firmware_update_required);
      EXPECT_EQ(infos[0].error, std::nullopt);
      EXPECT_TRUE(logs.contains(Level::Info, "QoSensor (QO-KOR-000001) rebooting during initialisation"));
      // The consent was taken from the queue although the commands had already ended behind it.
      EXPECT_EQ(s.device.boot_loader_jumps(), 1u);
      EXPECT_FALSE(s.sensor->running());
    }
  }
}

TEST_F(SensorThread, ACloseWithTheSerialAsTheDeviceSentItEndsABlockedSensor) {
  // Shown escaped in log lines, but matched as it came.
  const std::string odd = "QO-KOR-0\x01\n";
  sim::QoSensorConfig config = outdated();
  config.serial = odd;
  RiggedSensor& s = rig.add_sensor(rig.add_bus(1), config, 0);
  // The block is recorded under the raw serial; start-up has to look it up by the same bytes to
  // find it.
  ASSERT_TRUE(rig.labels.record_firmware_update_started("QO-KOR", odd));
  vesk_test::LogCapture logs;
  s.send(cmd::CloseDevice{odd});
  s.send(cmd::DevicesInfo{});
  // The commands stay open in this test, so a close that did not match would leave run() waiting.
  ASSERT_EQ(failure(s.sensor->run()), "");
  EXPECT_FALSE(s.sensor->running());
  // Ended at the close: the DevicesInfo after it was never served.
  EXPECT_EQ(device_infos(s).size(), 2u);
  // The serial appears twice, in the sensor's name and in the command, both with their control
  // characters escaped.
  EXPECT_TRUE(logs.contains(Level::Info, fmt::format("Rx close for QoSensor ({0}) serial {0}", util::escape_debug(odd))));
}

// The DeviceInfo asking for an update and the line about user consent come in all three cases.
// Automatic updates skip the wait but not the notice, and the close queued here does not stop the
// jump to the boot loader.
TEST_F(SensorThread, AnApplicationNeedingAnUpdateWaitsForConsentUnlessUpdatesAreAutomatic) {
  struct Case {
    std::string name;
    std::optional<backend::VeskSettings> settings;
    bool waits;
  };
  backend::VeskSettings automatic = backend::kBuiltInSettings;
  automatic.auto_fw_update = true;
  const Case cases[] = {
      {"nothing stored", std::nullopt, true},
      {"built-in settings", backend::kBuiltInSettings, true},
      {"automatic updates", automatic, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case needs a store with nothing in it, and the others must not inherit the
    // settings of the case before.
    backend::testing::reset_vesk_settings();
    if (c.settings) {
      ASSERT_TRUE(backend::store_vesk_settings(*c.settings));
    }
    QoRig own;
    RiggedSensor& s = own.add_sensor(own.add_bus(1), outdated(), 0);
    vesk_test::LogCapture logs;
    s.send(msg::StatusCheck{});
    // Names no sensor, so unlike a start that lists this serial it is not answered with a refusal;
    // the Ack is the one response.
    s.send(cmd::StartSampling{});
    s.send(cmd::CloseDevices{});
    ASSERT_EQ(failure(s.sensor->run()), "");
    EXPECT_TRUE(logs.contains(Level::Info, "QoSensor (QO-KOR-000001) requires user auth for firmware update."));
    if (c.waits) {
      EXPECT_TRUE(logs.contains(Level::Warn, "QoSensor (QO-KOR-000001) device loop ended without receiving firmware update command"));
      EXPECT_EQ(s.take_responses(), (std::vector<backend::SensorResponse>{backend::sensor_response::Ack{}}));
      EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
      EXPECT_FALSE(s.sensor->running());
    } else {
      EXPECT_TRUE(logs.contains(Level::Warn, "QoSensor (QO-KOR-000001) is auto-updating, without waiting for a user action"));
      EXPECT_EQ(s.device.boot_loader_jumps(), 1u);
    }
    const auto infos = device_infos(s);
    ASSERT_FALSE(infos.empty());
    EXPECT_TRUE(infos[0].firmware_update_required);
  }
}

TEST_F(SensorThread, AFailingDeviceInfoEndsStartUp) {
  RiggedSensor& s = add(outdated());  // needs an update, so it reports first
  // The update notice can no longer be delivered, and start-up must end there, before the sensor
  // is sent to its boot loader.
  s.events = {};
  EXPECT_EQ(s.sensor->run(), wire::fail(VeskError::WebsocketError()));
  EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
}

TEST_F(SensorThread, AFailedInitialisationRestartsTheSensor) {
  RiggedSensor& s = add();
  // Stopping the sampler is part of initialisation, so an error reply to it makes the whole
  // initialisation fail.
  s.device.override_reply(">in/sampler/stop", std::string("^Busy\n"));
  vesk_test::LogCapture logs;
  s.commands = {};
  // The simulated sensor leaves the bus at ">dev/restart": the restart is done, and the
  // "*q" that can no longer reach it is no failure.
  EXPECT_EQ(failure(s.sensor->run()), "");
  EXPECT_TRUE(logs.contains(Level::Warn, "Attempting to RESTART QoSensor (QO-KOR-000001)"));
  EXPECT_EQ(s.device.restarts(), 1u);
  EXPECT_FALSE(s.sensor->running());
}

// --- a build of stand-in images and a real sensor ---

TEST_F(SensorThread, ARealSensorWithOtherFirmwareRunsItsOwnAndSamplesInABuildOfStandIns) {
  if (!firmware_is_stand_in()) GTEST_SKIP() << "this build carries real images";
  sim::QoSensorConfig config = outdated();
  config.product = "Qo sensor";
  RiggedSensor& s = add(config);
  vesk_test::LogCapture logs;
  ASSERT_TRUE(rig.barrier.start_new_generation({kThreadSerial}));
  wire::command::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(kThreadSerial, 1000));
  s.send(start);
  // Ends the commands from within the clock's sleeps once 2 s have passed, which gives the sensor
  // time to sample. The hook is taken off again after the run.
  rig.end_commands_after(s, 2s);
  ASSERT_EQ(failure(s.sensor->run()), "");
  rig.clock.on_sleep(nullptr);

  EXPECT_TRUE(logs.contains(Level::Warn, "No included firmware for Qo Sensor (QO-KOR-000001), with hardware revision: 1"));
  // Missing firmware is told as a warning and must leave no error, as the sensor goes on to work
  // with what it has.
  EXPECT_TRUE(logs.messages(Level::Error).empty()) << logs.messages(Level::Error).front();
  EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
  std::size_t samples = 0;
  for (auto& e : s.take_events()) {
    if (const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event())) {
      EXPECT_FALSE(info->firmware_update_required);
      EXPECT_EQ(info->error, std::nullopt);
    }
    if (std::holds_alternative<wire::event::EncodedTimeSeriesData>(*e.ok_event())) ++samples;
  }
  EXPECT_GT(samples, 500u);
  EXPECT_EQ(s.device.sampler_runs().size(), 1u);
}

TEST_F(SensorThread, ARealSensorInItsBootLoaderIsShownWithOneErrorAndLeftSoInABuildOfStandIns) {
  if (!firmware_is_stand_in()) GTEST_SKIP() << "this build carries real images";
  sim::QoSensorConfig config = outdated();
  config.product = "Qo sensor";
  config.mode = sim::QoMode::BootLoader;
  RiggedSensor& s = add(config);
  vesk_test::LogCapture logs;
  s.send(msg::StatusCheck{});
  s.send(msg::FailedStatusCheck{});
  s.send(cmd::DevicesInfo{});
  s.send(cmd::StartSampling{});
  s.commands = {};
  ASSERT_EQ(failure(s.sensor->run()), "");

  // One Ack for the status check. Neither the failed status check nor the start without sensors is
  // answered.
  EXPECT_EQ(s.take_responses(), (std::vector<backend::SensorResponse>{backend::sensor_response::Ack{}}));
  const auto infos = device_infos(s);
  ASSERT_EQ(infos.size(), 2u);  // on entry, and for DevicesInfo
  for (const auto& info : infos) {
    EXPECT_EQ(info.error, "The sensor is in its boot loader, and this build of the service carries no firmware for it.");
    EXPECT_FALSE(info.firmware_update_required);
    EXPECT_FALSE(info.firmware_updating);
  }
  // A failed initialisation would normally restart the sensor. Here it must be left as it was
  // found.
  EXPECT_EQ(s.device.restarts(), 0u);
  EXPECT_EQ(s.device.mode(), sim::QoMode::BootLoader);
  // Each of these lines only asks. A "*b", "*u" or restart line would mean that the sensor was
  // told to do something.
  for (const auto& line : s.device.received_lines()) {
    EXPECT_TRUE(line == "?dev/type\n" || line == "*t\n" || line == "*v\n" || line == "*p\n" || line == "*i\n" ||
                line == "*c\n")
        << line;
  }
  EXPECT_TRUE(logs.messages(Level::Error).empty()) << logs.messages(Level::Error).front();
  EXPECT_TRUE(logs.contains(Level::Warn, "QoSensor (QO-KOR-000001) is in its boot loader, and this build carries no "
                                         "firmware for it: left so"));
}

TEST_F(SensorThread, ASensorSilentToAnOptionalInquiryAnswersTheBackendStartsAndSamples) {
  // Both inquiries may go unanswered, and the sensor must still start and sample. A missing
  // variant is taken as 0.
  for (const std::string silent : {"?dev/packtime", "?dev/variant"}) {
    SCOPED_TRACE(silent);
    QoRig own;
    RiggedSensor& s = own.add_sensor(own.add_bus(1), up_to_date(), 0);
    // The empty optional means that no reply comes at all, unlike an error reply, so the inquiry
    // runs into its time-out.
    s.device.override_reply(silent, std::nullopt, -1);
    vesk_test::LogCapture logs;
    ASSERT_TRUE(own.barrier.start_new_generation({kThreadSerial}));
    wire::command::StartSampling start;
    start.sensors.push_back(vesk_test::start_entry(kThreadSerial, 1000));
    s.send(start);
    {
      // Lives in a block of its own, so that its hook is off the clock before the results are
      // read.
      BackendChecks backend(own, s, 10s);
      ASSERT_EQ(failure(s.sensor->run()), "");
      // The backend drops a sensor silent for 5 s, so a status check has to be answered even while
      // start-up waits for a reply that does not come.
      EXPECT_LT(backend.longest_silence, 5s);
    }
    // Asked once, within one time-out, and absent.
    const auto lines = s.device.received_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), silent + "\n"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "?dev/version\n"), 1);  // the versions are read once
    if (silent == "?dev/variant") {
      EXPECT_EQ(s.sensor->info().hardware_variant, 0);
    }
    // One error in all: the time-out is neither repeated nor followed by a failed initialisation.
    EXPECT_EQ(logs.messages(Level::Error).size(), 1u);  // the one time-out
    EXPECT_GT(text_samples(s.take_events()), 500u);
    EXPECT_EQ(s.device.restarts(), 0u);
  }
}

TEST_F(SensorThread, AModelWhoseFirmwareRefusesTheOffsetWaitStartsWithoutOneAndSamples) {
  sim::QoSensorConfig config = up_to_date();
  config.serial = "QO-LUK-000001";
  config.device_type = "QO-LUK";
  config.offset_wait.reset();  // "^Unknown inquiry"
  RiggedSensor& s = add(config);
  vesk_test::LogCapture logs;
  ASSERT_TRUE(rig.barrier.start_new_generation({config.serial}));
  wire::command::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(config.serial, 1000));
  s.send(start);
  rig.end_commands_after(s, 2s);
  ASSERT_EQ(failure(s.sensor->run()), "");
  rig.clock.on_sleep(nullptr);

  ASSERT_TRUE(s.sensor->info().device_static_info);
  // The static info is there and just this one field is empty, so a refused inquiry does not cost
  // the rest.
  EXPECT_EQ(s.sensor->info().device_static_info->offset_time, std::nullopt);
  EXPECT_TRUE(received(s, "?in/sampler/offsetwait\n"));
  EXPECT_GT(text_samples(s.take_events()), 500u);
  EXPECT_EQ(s.device.restarts(), 0u);
  // The reader's line for every "^" reply is the only one.
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"QoSensor (QO-LUK-000001) ^Unknown inquiry\n"});
}

TEST_F(SensorThread, ABootLoaderSilentToTheApplicationsTypeInquiryAnswersTheBackendWhileItIsUpdated) {
  sim::QoSensorConfig config = outdated();
  config.mode = sim::QoMode::BootLoader;
  // The application's type inquiry now meets silence instead of an error reply. The time-out falls
  // into start-up, and the backend has to be answered through it and through the update.
  config.boot_loader_ignores_other_lines = true;
  RiggedSensor& s = add(config);
  {
    BackendChecks backend(rig, s, 30s);
    ASSERT_EQ(failure(s.sensor->run()), "");
    EXPECT_LT(backend.longest_silence, 5s);
  }
  EXPECT_TRUE(s.device.firmware().finished_ok);
  EXPECT_EQ(s.device.mode(), sim::QoMode::Application);
  EXPECT_EQ(display_text(s.sensor->info().firmware_version), image_version());
  EXPECT_EQ(s.device.restarts(), 0u);
}

// --- the firmware-update lock ---

TEST_F(SensorThread, ASensorWaitingForTheUpdateLockAnswersStatusChecksAndKeepsTheRest) {
  RiggedSensor& s = add();
  // Taken before the thread starts, so that the sensor is sure to find the lock held.
  std::unique_lock held(firmware_update_lock());
  std::thread thread([&] { EXPECT_EQ(failure(s.sensor->run()), ""); });
  // Sent ahead of the status check. The Ack arriving while this is still unanswered shows that it
  // was set aside and not lost.
  s.send(cmd::DevicesInfo{});
  s.send(msg::StatusCheck{});
  // The Ack can only come from the wait: the lock is held.
  auto answer = s.responses.recv_timeout(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<backend::sensor_response::Ack>(*answer));
  held.unlock();
  // DevicesInfo was held and is executed by the first command pass.
  bool device_info = false;
  while (!device_info) {
    auto event = s.events.recv_timeout(30s);
    ASSERT_TRUE(event);
    device_info = std::holds_alternative<wire::DeviceInfo>(*event->ok_event());
  }
  s.commands = {};
  thread.join();
  EXPECT_FALSE(s.sensor->running());
}

TEST_F(SensorThread, CommandsEndingDuringTheLockWaitEndTheThread) {
  RiggedSensor& s = add();
  std::unique_lock held(firmware_update_lock());
  s.commands = {};
  ASSERT_EQ(failure(s.sensor->run()), "");
  EXPECT_FALSE(s.sensor->running());
  // The stop line belongs to initialisation; its absence shows that the thread ended in the wait
  // and did not touch the sampler.
  EXPECT_FALSE(received(s, ">in/sampler/stop\n"));
}

// --- updates ---

TEST_F(SensorThread, ASensorFoundInItsBootLoaderIsUpdatedWithoutWaiting) {
  sim::QoSensorConfig config = outdated();
  config.mode = sim::QoMode::BootLoader;
  RiggedSensor& s = add(config);
  vesk_test::LogCapture logs;
  s.commands = {};
  ASSERT_EQ(failure(s.sensor->run()), "");
  // In the boot loader there is no running application to protect, so nobody is asked for consent.
  EXPECT_FALSE(logs.contains(Level::Info, "QoSensor (QO-KOR-000001) requires user auth for firmware update."));
  EXPECT_TRUE(s.device.firmware().finished_ok);
  EXPECT_EQ(s.device.mode(), sim::QoMode::Application);
  EXPECT_EQ(s.device.firmware_version(), image_version());
  EXPECT_EQ(display_text(s.sensor->info().firmware_version), image_version());
  const auto infos = device_infos(s);
  // One DeviceInfo when the update begins and one when it is over.
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(infos[0].firmware_updating);
  EXPECT_FALSE(infos[1].firmware_updating);
  EXPECT_TRUE(logs.contains(Level::Info, "QoSensor (QO-KOR-000001) device loop ended"));
}

TEST_F(SensorThread, AnOutdatedSensorIsUpdatedOnConsentAndThenSamples) {
  sim::QoSensorConfig config = outdated();
  config.input_channels = 1;
  RiggedSensor& first = add(config);
  // The first thread waits for consent, then sends the sensor to its boot loader.
  first.send(cmd::UpdateFirmware{});
  // Returns once the sensor has been sent away. The jump makes it leave the bus, so flashing is
  // left to the thread that meets it next.
  ASSERT_EQ(failure(first.sensor->run()), "");
  EXPECT_EQ(first.device.boot_loader_jumps(), 1u);
  EXPECT_TRUE(device_infos(first).front().firmware_update_required);
  rig.clock.advance(1s);  // the sensor comes back on the bus in its boot loader
  // Lets the simulated sensor act on the time that has passed, as no thread is talking to it now.
  first.device.poll();
  ASSERT_EQ(first.device.mode(), sim::QoMode::BootLoader);

  // The next thread updates it and runs it.
  auto second = attach(rig, first.device);
  std::thread thread([&] { EXPECT_EQ(failure(second->sensor->run()), ""); });
  // Waits until the update is over before the start is sent, so the start is not among the
  // commands passed over during it.
  const bool updated = wait_until_updated(*second);
  // Commands other than status checks and closes are not taken during the update.
  ASSERT_TRUE(rig.barrier.start_new_generation({kThreadSerial}));
  wire::command::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(kThreadSerial, 1000));
  second->send(start);
  bool sampled = false;
  // Skipped if the update was not seen, so the thread is still ended and joined below and the
  // failure shows at the checks.
  while (updated && !sampled) {
    auto event = second->events.recv_timeout(60s);
    if (!event) break;
    sampled = std::holds_alternative<wire::event::EncodedTimeSeriesData>(*event->ok_event());
  }
  second->commands = {};
  thread.join();
  EXPECT_TRUE(updated);
  EXPECT_TRUE(sampled);
  EXPECT_TRUE(first.device.firmware().finished_ok);
  EXPECT_EQ(first.device.firmware_version(), image_version());
  // One run in total on the device, which both threads shared, so the start was executed once.
  EXPECT_EQ(first.device.sampler_runs().size(), 1u);
}

// Neither case has anything to flash: in one the versions already match, in the other no image
// exists for the model. The sensor must not stay in its boot loader for that, so "*b" starts the
// application without a packet being sent.
TEST_F(SensorThread, ABootLoaderWithNothingToSendIsBootedAndItsApplicationThenStarts) {
  const struct {
    const char* name;
    std::string serial;  // its model
    std::string version;
  } cases[] = {
      {"its application current", kThreadSerial, image_version()},
      {"a model without an image", "QO-QQQ-000001", "1.3.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QoRig own;
    sim::QoSensorConfig config;
    config.serial = c.serial;
    // The first six characters of the serial are the model: "QO-QQQ-000001" gives "QO-QQQ".
    config.device_type = c.serial.substr(0, 6);
    config.firmware_version = c.version;
    config.mode = sim::QoMode::BootLoader;
    RiggedSensor& s = own.add_sensor(own.add_bus(1), config, 0);
    vesk_test::LogCapture logs;
    s.commands = {};
    ASSERT_EQ(failure(s.sensor->run()), "");
    EXPECT_FALSE(s.sensor->running());
    EXPECT_TRUE(received(s, "*b\n"));
    EXPECT_EQ(s.device.mode(), sim::QoMode::Application);
    EXPECT_EQ(s.device.restarts(), 0u);
    EXPECT_EQ(s.device.firmware().packets_accepted, 0u);
    // Leaving the boot loader ends this thread too, but must not be counted as a restart, or
    // repeated plugging would add up to the restart warning.
    EXPECT_EQ(own.labels.get_restart_count(config.device_type, c.serial), wire::Result<std::uint32_t>(0u));
    EXPECT_TRUE(logs.messages(Level::Error).empty()) << logs.messages(Level::Error).front();

    // The next thread meets the application and samples.
    auto next = attach(own, s.device);
    ASSERT_TRUE(own.barrier.start_new_generation({c.serial}));
    wire::command::StartSampling start;
    start.sensors.push_back(vesk_test::start_entry(c.serial, 1000));
    next->send(start);
    own.end_commands_after(*next, 2s);
    ASSERT_EQ(failure(next->sensor->run()), "");
    own.clock.on_sleep(nullptr);
    EXPECT_GT(text_samples(next->take_events()), 500u);
    EXPECT_EQ(s.device.restarts(), 0u);
  }
}

TEST_F(SensorThread, ABootLoaderClosingTheUpdateWithAnotherTextIsBootedOnItsNewVersion) {
  sim::QoSensorConfig config = outdated();
  config.mode = sim::QoMode::BootLoader;
  RiggedSensor& s = add(config);
  // The image is written and accepted, but the closing reply has a text of its own. The update
  // must not be failed for its wording; the version read after the boot settles it.
  s.device.override_reply("*f", std::string("*Image written\n"));
  vesk_test::LogCapture logs;
  s.commands = {};
  ASSERT_EQ(failure(s.sensor->run()), "");
  EXPECT_TRUE(s.device.firmware().finished_ok);
  EXPECT_EQ(s.device.mode(), sim::QoMode::Application);
  EXPECT_EQ(display_text(s.sensor->info().firmware_version), image_version());
  EXPECT_EQ(s.device.restarts(), 0u);
  EXPECT_TRUE(logs.messages(Level::Error).empty()) << logs.messages(Level::Error).front();
}

// Waits (real time, generously) for a DeviceInfo that shows an error.
std::optional<std::string> next_shown_error(RiggedSensor& s) {
  for (;;) {
    auto event = s.events.recv_timeout(60s);
    if (!event) return std::nullopt;
    const auto* info = std::get_if<wire::DeviceInfo>(event->ok_event());
    // Passes over infos without an error, such as those sent when an update begins, and keeps
    // waiting.
    if (info && info->error) return info->error;
  }
}

TEST_F(SensorThread, AnUpdateThatFailsLateIsBlockedFromItsEndAndHeldWithItsErrorAfterTheSecond) {
  sim::QoSensorConfig config = outdated();
  config.mode = sim::QoMode::BootLoader;
  // The packets are accepted and the close is refused, so each failed attempt costs one full set
  // of packets. The counts below tell the attempts apart that way.
  config.refuses_images = true;
  RiggedSensor& first = add(config);
  const auto packets = built_in_firmware(BuiltInFirmware::QoBioPotential).packets().size();
  // A slow boot loader: the update takes 12.5 s, and its close is refused every time.
  first.device.slow_down_lines("*u", 12500ms / static_cast<int>(packets), -1);
  // Counts over the sensor's whole life, not per thread: one attempt gives packets, a second 2 *
  // packets.
  const auto packets_sent = [&] {
    const auto lines = first.device.received_lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("*u");
    }));
  };
  first.commands = {};
  (void)first.sensor->run();
  ASSERT_EQ(packets_sent(), packets);

  // Reconnected at once: blocked for 10 s from the failure's end, not its start.
  auto second = attach(rig, first.device);
  second->commands = {};
  ASSERT_EQ(failure(second->sensor->run()), "");
  // No new packet was sent. The update ran 12.5 s, longer than the 10 s block, so a block counted
  // from its start would already be over here and the sensor would be flashed again.
  EXPECT_EQ(packets_sent(), packets);
  const auto blocked = device_infos(*second);
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked.front().error, kBlockedText);

  // After the block, one more attempt; failed too, the sensor is held listed with its error.
  rig.clock.advance(11s);
  auto third = attach(rig, first.device);
  std::thread thread([&] { EXPECT_EQ(failure(third->sensor->run()), ""); });
  const auto shown = next_shown_error(*third);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("FailedUpdate"), std::string::npos) << *shown;
  EXPECT_EQ(packets_sent(), 2 * packets);
  // A held sensor still answers the backend, so it stays listed with its error instead of being
  // dropped as silent.
  third->send(msg::StatusCheck{});
  third->send(msg::FailedStatusCheck{});
  const auto answer = third->responses.recv_timeout(60s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<backend::sensor_response::Ack>(*answer));
  // A client asks for the update again: it is tried at once, and held again.
  third->send(cmd::UpdateFirmware{});
  // The request from the client is acted on without the 10 s block, and the third failure shows
  // the error once more.
  const auto again = next_shown_error(*third);
  EXPECT_TRUE(again && again->find("FailedUpdate") != std::string::npos);
  EXPECT_EQ(packets_sent(), 3 * packets);
  third->commands = {};  // unplugged
  thread.join();
  EXPECT_EQ(first.device.restarts(), 0u);
  EXPECT_EQ(first.device.mode(), sim::QoMode::BootLoader);
  // Once unplugged, the next plug tries again.
  EXPECT_EQ(rig.labels.get_last_firmware_update("QO-KOR", kThreadSerial),
            wire::Result<std::optional<backend::SensorFirmwareUpdateInfo>>(std::nullopt));
}

// An image the boot loader takes but that does not run: the version check after "*b"
// fails. The second such failure in a row holds the sensor with its error, though the
// boot loader called each transfer complete.
TEST_F(SensorThread, AnImageThatFailsItsVersionCheckTwiceIsHeldWithItsError) {
  backend::VeskSettings automatic = backend::kBuiltInSettings;
  // Without this the sensor, found later in its application, would wait for consent and the second
  // attempt would not come.
  automatic.auto_fw_update = true;
  ASSERT_TRUE(backend::store_vesk_settings(automatic));
  sim::QoSensorConfig config = outdated();
  config.mode = sim::QoMode::BootLoader;
  // The simulated sensor goes on reporting the old version after a complete transfer, so the
  // failure is visible in the version check alone.
  config.version_after_update = "1.3.9";
  RiggedSensor& first = add(config);
  const auto packets = built_in_firmware(BuiltInFirmware::QoBioPotential).packets().size();
  const auto packets_sent = [&] {
    const auto lines = first.device.received_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("*u"); }));
  };
  vesk_test::LogCapture logs;
  first.commands = {};
  (void)first.sensor->run();
  ASSERT_EQ(packets_sent(), packets);
  // The boot loader itself reports success, which is why the update's outcome cannot be taken from
  // its word.
  EXPECT_TRUE(first.device.firmware().finished_ok);
  EXPECT_EQ(first.device.restarts(), 1u);  // restarted after the first failure

  // After the block, the application is sent to its boot loader and flashed again.
  rig.clock.advance(11s);
  auto second = attach(rig, first.device);
  second->commands = {};
  (void)second->sensor->run();
  EXPECT_EQ(first.device.boot_loader_jumps(), 1u);
  rig.clock.advance(1s);
  auto third = attach(rig, first.device);
  third->commands = {};  // unplugged while held
  ASSERT_EQ(failure(third->sensor->run()), "");
  EXPECT_EQ(packets_sent(), 2 * packets);

  // Still the one restart of the first failure: the second holds the sensor instead, or it would
  // be restarted and flashed without end.
  EXPECT_EQ(first.device.restarts(), 1u);
  std::vector<std::string> held;
  for (const auto& line : logs.messages(Level::Error)) {
    if (line.find("firmware update failed again, held") != std::string::npos) held.push_back(line);
  }
  EXPECT_EQ(held.size(), 1u);
  const auto infos = device_infos(*third);
  ASSERT_FALSE(infos.empty());
  EXPECT_TRUE(infos.back().error && infos.back().error->find("FailedUpdate") != std::string::npos);
  // Held, but still marked as needing an update, so that a client can ask for another attempt.
  EXPECT_TRUE(infos.back().firmware_update_required);
}

// The same image, but "*b" re-enumerates: the version check falls to the next thread,
// which counts the failure and blocks the sensor; the second failure holds it, and a
// client's UpdateFirmware then flashes it once more at once.
TEST_F(SensorThread, AnImageThatFailsItsVersionCheckAfterReenumeratingIsHeldAtTheSecondFailure) {
  backend::VeskSettings automatic = backend::kBuiltInSettings;
  automatic.auto_fw_update = true;
  ASSERT_TRUE(backend::store_vesk_settings(automatic));
  sim::QoSensorConfig config = outdated();
  config.mode = sim::QoMode::BootLoader;
  config.version_after_update = "1.3.9";
  // The sensor leaves the bus when it boots, so the thread that flashed it cannot read the new
  // version. The failure has to be found through the labels by whichever thread comes next.
  config.reenumerate_on_boot = true;
  RiggedSensor& first = add(config);
  const auto packets = built_in_firmware(BuiltInFirmware::QoBioPotential).packets().size();
  const auto packets_sent = [&] {
    const auto lines = first.device.received_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("*u"); }));
  };
  const auto failed_attempts = [&]() -> std::uint32_t {
    auto last = rig.labels.get_last_firmware_update("QO-KOR", kThreadSerial);
    // Two layers to pass: the lookup may fail, and it may find no record. Both count as zero
    // attempts here.
    return last && *last ? (*last)->failed_attempts : 0;
  };
  // A new thread once the sensor is back on the bus, unplugged as soon as it waits.
  const auto next_thread = [&](util::Duration after) {
    rig.clock.advance(after);
    auto next = attach(rig, first.device);
    // Ended before the run, so run() returns where it would otherwise wait for commands, and the
    // steps stay in one thread.
    next->commands = {};
    (void)next->sensor->run();
    return next;
  };
  vesk_test::LogCapture logs;
  first.commands = {};
  (void)first.sensor->run();
  ASSERT_EQ(packets_sent(), packets);

  // Back at once on the old version: counted, and blocked.
  auto second = next_thread(1s);
  // The second thread found the old version where the new one was expected and counted that as the
  // first failure.
  EXPECT_EQ(failed_attempts(), 1u);
  const auto blocked = device_infos(*second);
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked.back().error, kBlockedText);
  EXPECT_EQ(packets_sent(), packets);

  // Replugged after the block: sent to its boot loader, flashed, and back on the old version.
  (void)next_thread(11s);
  EXPECT_EQ(first.device.boot_loader_jumps(), 1u);
  (void)next_thread(1s);
  // The second set of packets went out in the thread just ended; its result is judged by the one
  // attached next.
  ASSERT_EQ(packets_sent(), 2 * packets);
  rig.clock.advance(1s);
  // Keeps its commands open and runs in a thread of its own, as the sensor is now to be held and
  // asked again.
  auto held = attach(rig, first.device);
  std::thread thread([&] { EXPECT_EQ(failure(held->sensor->run()), ""); });
  const auto shown = next_shown_error(*held);
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("FailedUpdate"), std::string::npos) << *shown;
  EXPECT_EQ(failed_attempts(), 2u);

  // Asked for again: to the boot loader, and the thread after flashes at once.
  held->send(cmd::UpdateFirmware{});
  // The request is already queued, so it is still carried out before the end of the commands is
  // noticed.
  held->commands = {};
  thread.join();
  EXPECT_EQ(first.device.boot_loader_jumps(), 2u);
  (void)next_thread(1s);
  // The third set of packets goes out in a new thread at once, without a block or another consent.
  EXPECT_EQ(packets_sent(), 3 * packets);
  // No restart at all on this path, while the variant without re-enumeration restarts once after
  // its first failure.
  EXPECT_EQ(first.device.restarts(), 0u);
  std::size_t holds = 0;
  for (const auto& line : logs.messages(Level::Error)) {
    if (line.find("firmware update failed again, held") != std::string::npos) ++holds;
  }
  EXPECT_EQ(holds, 1u);
}

// A boot loader that will not start its application, for which there is nothing to
// send: held with what it answered, having been sent no packet.
TEST_F(SensorThread, ABootLoaderRefusingToStartItsApplicationIsHeldWithItsRefusal) {
  // The version already matches the built-in image, so booting the application is all that is left
  // to try, and the refusal leaves nothing more to do.
  sim::QoSensorConfig config = up_to_date();
  config.mode = sim::QoMode::BootLoader;
  config.boot_refusal = "ERR application checksum";
  config.reply_delay = util::Duration::zero();  // the DevicesInfo comes once it is held
  RiggedSensor& s = add(config);
  vesk_test::LogCapture logs;
  s.send(cmd::DevicesInfo{});
  s.commands = {};
  ASSERT_EQ(failure(s.sensor->run()), "");

  const auto infos = device_infos(s);
  ASSERT_EQ(infos.size(), 2u);  // on entry, and for DevicesInfo
  for (const auto& info : infos) {
    EXPECT_EQ(info.error, "The sensor's boot loader refused to start its application: \"ERR application checksum\"");
    // Flashing is not offered, as the sensor already has the current image; the refusal text is
    // what the client sees.
    EXPECT_FALSE(info.firmware_update_required);
  }
  for (const auto& line : s.device.received_lines()) EXPECT_FALSE(line.starts_with("*u")) << line;
  EXPECT_EQ(s.device.mode(), sim::QoMode::BootLoader);
  EXPECT_TRUE(logs.messages(Level::Error).empty()) << logs.messages(Level::Error).front();
}

TEST_F(SensorThread, TwoSensorsTakeTheUpdateLockOneAfterTheOther) {
  sim::QoSensorConfig a = outdated();
  a.mode = sim::QoMode::BootLoader;
  // A copy of the first config, given its own serial and port so that both can sit on the same
  // bus.
  sim::QoSensorConfig b = a;
  b.serial = "QO-KOR-000002";
  b.port_path = "2";
  RiggedSensor& first = add(a);
  RiggedSensor& second = add(b);
  vesk_test::LogCapture logs;
  std::thread one([&] { EXPECT_EQ(failure(first.sensor->run()), ""); });
  std::thread two([&] { EXPECT_EQ(failure(second.sensor->run()), ""); });
  // The two waits may run one after the other although the updates end in any order, because each
  // sensor's events wait in a queue of their own.
  EXPECT_TRUE(wait_until_updated(first));
  EXPECT_TRUE(wait_until_updated(second));
  first.commands = {};
  second.commands = {};
  one.join();
  two.join();
  EXPECT_TRUE(first.device.firmware().finished_ok);
  EXPECT_TRUE(second.device.firmware().finished_ok);
  // Every update runs from its first packet to its end before the next one starts.
  std::vector<std::string> order;
  for (const auto& line : logs.messages(Level::Info)) {
    // "QoSensor (" is 10 characters and the serial 13, so substr(10, 13) cuts "QO-KOR-000001" out
    // of the line.
    if (line.find("firmware update packets.") != std::string::npos) order.push_back("start " + line.substr(10, 13));
    if (line.find("firmware update finished") != std::string::npos) order.push_back("end " + line.substr(10, 13));
  }
  ASSERT_EQ(order.size(), 4u);
  // Taking off "start " (6 characters) and "end " (4) leaves the serials. Equal ones in
  // neighbouring entries mean that no other update began in between.
  EXPECT_EQ(order[0].substr(6), order[1].substr(4));
  EXPECT_EQ(order[2].substr(6), order[3].substr(4));
  // Two different serials, so the four entries are one update of each sensor and not two of the
  // same.
  EXPECT_NE(order[0], order[2]);
  EXPECT_TRUE(order[0].starts_with("start ") && order[2].starts_with("start "));
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
