// StartSampling and StopSampling against simulated sensors: the frame each sensor
// starts on, the fallbacks, and the sample streams that reach server_events.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/ranges.h>

#include "qo_sensor_rig.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "support/log_capture.h"
#include "support/simulators/qo_sim_sensor_handle.h"
#include "wire/command.h"
#include "wire/qo/sync_time.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using vesk_test::QoRig;
using vesk_test::RiggedSensor;
using vesk_test::start_entry;
using vesk_test::binary_sample_values;
using vesk_test::text_sample_values;
namespace sim = vesk_test::simulators;
namespace response = backend::sensor_response;

// Sensors that must meet at the barrier get long enough on a loaded machine.
constexpr auto kMeetingTimeout = std::chrono::seconds(60);

sim::QoSensorConfig device(std::string serial, sim::SampleFormat format = sim::SampleFormat::Text) {
  sim::QoSensorConfig config;
  config.serial = std::move(serial);
  config.format = format;
  return config;
}

// A sensor whose replies take no time. For sensors run side by side in lockstep, where a
// reply's wait would wait on a sensor blocked at the barrier, and for a start placed to
// the microsecond: the reading is taken as made when its reply came.
sim::QoSensorConfig prompt_device(std::string serial) {
  sim::QoSensorConfig config = device(std::move(serial));
  config.reply_delay = util::Duration::zero();
  return config;
}

wire::Command start_command(const std::vector<std::string>& serials, backend::StartId start_id = 0,
                            std::uint32_t period_us = 1000) {
  wire::command::StartSampling start;
  for (const auto& serial : serials) start.sensors.push_back(start_entry(serial, period_us));
  start.start_id = start_id;
  return start;
}

template <class T>
std::vector<T> of_type(const std::vector<backend::SensorResponse>& responses) {
  std::vector<T> out;
  for (const auto& r : responses) {
    if (const auto* v = std::get_if<T>(&r)) out.push_back(*v);
  }
  return out;
}

std::vector<std::uint64_t> counting_from_zero(std::size_t n) {
  std::vector<std::uint64_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// Where the backend places a sensor's start from its report.
util::Instant placed_start(const response::StartedQo& started) {
  return wire::qo::sync_instants({{started.qo_sync_info, started.usb_root_hub}}).front();
}

TEST(SynchronisedStart, AStartIsPlacedFromItsOwnReadingOnTheSensorsTrueStart) {
  const struct {
    const char* name;
    double ppm;  // the sensor's crystal
    bool late_reading;  // the start's first reading answered after its time-out
  } cases[] = {
      {"an hour idle, 50 ppm fast", 50.0, false},
      {"an hour idle, 50 ppm slow", -50.0, false},
      {"a reading answered late", 0.0, true},
      {"a reading answered late, 50 ppm fast", 50.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QoRig rig;
    auto& bus = rig.add_bus(1, 300);
    sim::QoSensorConfig config = prompt_device("QO-KOR-000001");
    config.uptime_ppm = c.ppm;
    RiggedSensor& s = rig.add_sensor(bus, config, 1);
    ASSERT_TRUE(s.sensor->refresh_usb_sync());  // as start-up leaves it
    rig.clock.advance(std::chrono::hours(1));
    if (c.late_reading) s.device.slow_down_lines("?dev/usbsync", 1500ms);
    ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
    s.send(start_command({"QO-KOR-000001"}));
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(s.pass());

    const auto runs = s.device.sampler_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_TRUE(runs[0].started);
    const auto started = of_type<response::StartedQo>(s.take_responses());
    ASSERT_EQ(started.size(), 1u);
    const auto error = placed_start(started[0]) - runs[0].started_at;
    EXPECT_LE(std::chrono::abs(error), std::chrono::microseconds(100))
        << std::chrono::duration_cast<std::chrono::microseconds>(error).count() << " us";
  }
}

TEST(SynchronisedStart, TwoSensorsOnOneBusStartOnTheSameFrame) {
  QoRig rig;
  rig.sof_barrier_timeout = kMeetingTimeout;
  auto& bus = rig.add_bus(1, 700);
  RiggedSensor& a = rig.add_sensor(bus, prompt_device("QO-KOR-000001"), 1);
  RiggedSensor& b = rig.add_sensor(bus, prompt_device("QO-KOR-000002"), 1);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001", "QO-KOR-000002"}));
  a.send(start_command({"QO-KOR-000001", "QO-KOR-000002"}));
  b.send(start_command({"QO-KOR-000001", "QO-KOR-000002"}));
  rig.sensor_clock.run_together({&a, &b}, 40);

  const auto runs_a = a.device.sampler_runs();
  const auto runs_b = b.device.sampler_runs();
  ASSERT_EQ(runs_a.size(), 1u);
  ASSERT_EQ(runs_b.size(), 1u);
  EXPECT_EQ(runs_a[0].start_frame, runs_b[0].start_frame);
  EXPECT_NEAR(runs_a[0].start_frame, 700 + 180, 2);  // the counter, the prepare time and the margin
  EXPECT_EQ(runs_a[0].started_at, runs_b[0].started_at);
  for (RiggedSensor* s : {&a, &b}) {
    EXPECT_TRUE(s->sensor->sampling());
    EXPECT_EQ(s->sensor->start_sof(), runs_a[0].start_frame);
    const auto responses = s->take_responses();
    EXPECT_EQ(of_type<response::Ack>(responses).size(), 1u);
    const auto started = of_type<response::StartedQo>(responses);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].sof_start_frame, runs_a[0].start_frame);
    EXPECT_EQ(started[0].sample_period_us, 1000u);
    EXPECT_EQ(started[0].usb_root_hub, 1);
    // The reading was moved to the start: the sensor's up-time and frame at that moment.
    EXPECT_EQ(started[0].qo_sync_info.uptime_us, s == &a ? runs_a[0].start_uptime_us : runs_b[0].start_uptime_us);
    EXPECT_EQ(started[0].qo_sync_info.sof_count, runs_a[0].start_frame);
  }
}

TEST(SynchronisedStart, EachRootHubGetsItsOwnTarget) {
  QoRig rig;
  rig.sof_barrier_timeout = kMeetingTimeout;
  auto& bus1 = rig.add_bus(1, 100);
  auto& bus2 = rig.add_bus(2, 1500);
  RiggedSensor& a = rig.add_sensor(bus1, prompt_device("QO-KOR-000001"), 1);
  RiggedSensor& b = rig.add_sensor(bus2, prompt_device("QO-KOR-000002"), 2);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001", "QO-KOR-000002"}));
  vesk_test::LogCapture logs;
  a.send(start_command({"QO-KOR-000001", "QO-KOR-000002"}));
  b.send(start_command({"QO-KOR-000001", "QO-KOR-000002"}));
  rig.sensor_clock.run_together({&a, &b}, 40);

  ASSERT_EQ(a.device.sampler_runs().size(), 1u);
  ASSERT_EQ(b.device.sampler_runs().size(), 1u);
  const auto frame_a = a.device.sampler_runs()[0].start_frame;
  const auto frame_b = b.device.sampler_runs()[0].start_frame;
  // Each bus starts a prepare time and margin after its own counter, not the other's.
  EXPECT_NEAR(frame_a, 100 + 180, 2);
  EXPECT_NEAR(frame_b, 1500 + 180, 2);
  for (const auto& m : logs.messages(logger::Level::Warn)) EXPECT_EQ(m.find("falling back"), std::string::npos) << m;
}

TEST(SynchronisedStart, SensorsOnUnknownHubsEachStartOnATargetOfTheirOwn) {
  QoRig rig;
  rig.sof_barrier_timeout = kMeetingTimeout;
  auto& bus1 = rig.add_bus(1, 100);
  auto& bus2 = rig.add_bus(2, 1500);
  RiggedSensor& a = rig.add_sensor(bus1, prompt_device("QO-KOR-000001"), wire::qo::kUnknownRootHub);
  RiggedSensor& b = rig.add_sensor(bus2, prompt_device("QO-KOR-000002"), wire::qo::kUnknownRootHub);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001", "QO-KOR-000002"}));
  vesk_test::LogCapture logs;
  a.send(start_command({"QO-KOR-000001", "QO-KOR-000002"}));
  b.send(start_command({"QO-KOR-000001", "QO-KOR-000002"}));
  rig.sensor_clock.run_together({&a, &b}, 40);

  // Each from its own counter, with its prepare time and the margin, as a hub of its own.
  for (const auto& [s, first_frame] : {std::pair{&a, 100}, std::pair{&b, 1500}}) {
    ASSERT_EQ(s->device.sampler_runs().size(), 1u);
    EXPECT_TRUE(s->sensor->sampling());
    EXPECT_TRUE(s->device.sampler_runs()[0].started);
    EXPECT_NEAR(s->device.sampler_runs()[0].start_frame, first_frame + 180, 2);
  }
  EXPECT_TRUE(logs.messages(logger::Level::Warn).empty()) << logs.messages(logger::Level::Warn).front();
  EXPECT_TRUE(logs.messages(logger::Level::Error).empty()) << logs.messages(logger::Level::Error).front();
}

// A barrier that gives no target (another sensor of the start never came) must not send
// the sensor to a frame it cannot reach: one that has passed, or that comes before its
// prepare time is over, waits a whole turn of the counter (2 s) with nothing to show.
TEST(SynchronisedStart, ABarrierThatTimesOutFallsBackToAFrameTheSamplerCanStillReach) {
  const struct {
    const char* name;
    std::uint16_t first_frame;
    std::uint32_t prepare_us;
  } cases[] = {
      {"across the counter's wrap", 2045, 160000},
      {"a longer prepare time", 100, 250000},
      {"a prepare time shorter than a frame", 700, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QoRig rig;
    auto& bus = rig.add_bus(1, c.first_frame);
    sim::QoSensorConfig config = device("QO-KOR-000001");
    config.prepare_time_us = c.prepare_us;
    RiggedSensor& a = rig.add_sensor(bus, config, 0);
    ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001", "QO-KOR-000009"}));  // the other never comes
    vesk_test::LogCapture logs;
    a.send(start_command({"QO-KOR-000001"}));
    for (int i = 0; i < 60; ++i) a.pass();

    EXPECT_TRUE(logs.contains(logger::Level::Warn,
                              "QoSensor (QO-KOR-000001) SOF sync aborted or timed out with reason: Timeout"));
    EXPECT_TRUE(logs.contains(logger::Level::Warn,
                              "QoSensor (QO-KOR-000001) SOF sync failed, falling back to 5ms in the future"));
    const auto runs = a.device.sampler_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].started);
    EXPECT_FALSE(runs[0].waited_a_wrap);
    // From the start command: the prepare time and the margin, not a turn of the counter.
    const auto lead = runs[0].started_at - runs[0].requested_at;
    EXPECT_GE(lead, std::chrono::microseconds(c.prepare_us));
    EXPECT_LE(lead, std::chrono::microseconds(c.prepare_us) + 25ms);
    EXPECT_EQ(a.sensor->start_sof(), runs[0].start_frame);
    EXPECT_EQ(of_type<response::StartedQo>(a.take_responses()).size(), 1u);
    const auto values = text_sample_values(a.take_events());
    EXPECT_FALSE(values.empty());
    EXPECT_EQ(values, counting_from_zero(values.size()));
  }
}

std::size_t start_commands_sent(const sim::SimulatedQoSensor& device) {
  const auto lines = device.received_lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with(">in/sampler/start ");
  }));
}

// A start answered "<OK" whose sampler never sends its start record: the client would
// see "sampling" and get nothing. It is started again once, alone.
TEST(SynchronisedStart, AStartWhoseRecordNeverComesIsStartedAgainOnce) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  a.device.sampler_never_runs_after_next_start();
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  vesk_test::LogCapture logs;
  a.send(start_command({"QO-KOR-000001"}));
  for (int i = 0; i < 150; ++i) a.pass();

  const auto warns = logs.messages(logger::Level::Warn);
  EXPECT_EQ(std::count_if(warns.begin(), warns.end(),
                          [](const std::string& m) { return m.find("sent no start record") != std::string::npos; }),
            1)
      << fmt::format("{}", fmt::join(warns, "\n"));
  EXPECT_EQ(start_commands_sent(a.device), 2u);
  EXPECT_TRUE(a.sensor->sampling());
  const auto runs = a.device.sampler_runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_TRUE(runs.back().started);
  const auto responses = a.take_responses();
  const auto started = of_type<response::StartedQo>(responses);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].sof_start_frame, runs.back().start_frame);
  EXPECT_EQ(started[0].qo_sync_info.uptime_us, runs.back().start_uptime_us);
  const auto values = text_sample_values(a.take_events());
  EXPECT_GT(values.size(), 500u);
  EXPECT_EQ(values, counting_from_zero(values.size()));
  EXPECT_EQ(a.sensor->error_count(), 0u);
}

// A loaded host writes the start line later than the start's margin allows: the frame
// has passed when the sampler is ready, so it waits a turn of the counter. The sensor
// starting again alone leaves itself more room, so the same delay does not fail it twice.
TEST(SynchronisedStart, AStartLineTakenInLateIsStartedAgainWithRoomToSpare) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  a.device.slow_down_lines(">in/sampler/start", 40ms, 2);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  vesk_test::LogCapture logs;
  a.send(start_command({"QO-KOR-000001"}));
  for (int i = 0; i < 300; ++i) a.pass();

  EXPECT_EQ(start_commands_sent(a.device), 2u);
  EXPECT_FALSE(logs.contains(logger::Level::Error, "QoSensor (QO-KOR-000001) sent no start record again; it is not sampling"));
  EXPECT_TRUE(a.sensor->sampling());
  const auto runs = a.device.sampler_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].waited_a_wrap);
  EXPECT_FALSE(runs[1].waited_a_wrap);
  EXPECT_TRUE(runs[1].started);
  const auto started = of_type<response::StartedQo>(a.take_responses());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].sof_start_frame, runs[1].start_frame);
}

// A loaded host can leave a sensor's thread away after a read that found nothing, past
// the start record's due time; the record comes meanwhile. Whether it came by then is
// for a read to tell, so the run that began is not stopped and started again alone.
TEST(SynchronisedStart, AThreadAwayAfterAnEmptyReadDoesNotStartItsSensorAgain) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  sim::SimulatedQoSensor& device = bus.add_sensor(prompt_device("QO-KOR-000001"));
  auto handle = std::make_unique<sim::QoSimSensorHandle>(device);
  sim::QoSimSensorHandle& link = *handle;
  RiggedSensor& a = rig.add_record(device, std::move(handle), 0);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  vesk_test::LogCapture logs;
  a.send(start_command({"QO-KOR-000001"}));
  a.pass();
  ASSERT_EQ(start_commands_sent(a.device), 1u);
  const sim::SamplerRun run = a.device.sampler_runs().at(0);
  ASSERT_FALSE(run.waited_a_wrap);
  // Its last empty read before the start frame; back well after the record was due.
  link.away_after_empty_read(rig.clock, bus.frame_start(run.target_frame, run.requested_at) - 60ms, 300ms);
  for (int i = 0; i < 100; ++i) a.pass();

  EXPECT_FALSE(logs.contains(logger::Level::Warn, "QoSensor (QO-KOR-000001) sent no start record 201 ms after its "
                                                  "start frame " + std::to_string(run.target_frame) +
                                                  "; starting it again"));
  EXPECT_EQ(start_commands_sent(a.device), 1u);
  ASSERT_EQ(a.device.sampler_runs().size(), 1u);
  EXPECT_TRUE(a.sensor->sampling());
  const auto started = of_type<response::StartedQo>(a.take_responses());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].sof_start_frame, run.target_frame);
  const auto values = text_sample_values(a.take_events());
  EXPECT_GT(values.size(), 500u);
  EXPECT_EQ(values, counting_from_zero(values.size()));
}

TEST(SynchronisedStart, AStartWhoseRecordNeverComesTwiceIsGivenUp) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  a.device.sampler_never_runs_after_next_start(2);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  vesk_test::LogCapture logs;
  a.send(start_command({"QO-KOR-000001"}));
  std::vector<wire::ServerEvent> events;
  for (int i = 0; i < 300; ++i) {
    a.pass();
    for (auto& e : a.take_events()) events.push_back(std::move(e));
  }

  EXPECT_EQ(start_commands_sent(a.device), 2u);
  EXPECT_TRUE(logs.contains(logger::Level::Error, "QoSensor (QO-KOR-000001) sent no start record again; it is not sampling"));
  EXPECT_FALSE(a.sensor->sampling());
  EXPECT_FALSE(a.device.sampling());
  const auto responses = a.take_responses();
  EXPECT_TRUE(of_type<response::StartedQo>(responses).empty());
  // The client is shown a sensor that does not sample, and why; no silence is told of later.
  std::vector<const wire::DeviceInfo*> infos;
  for (const auto& e : events) {
    if (const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event())) infos.push_back(info);
  }
  ASSERT_FALSE(infos.empty());
  EXPECT_FALSE(infos.back()->sampling);
  const auto shown = std::find_if(infos.begin(), infos.end(), [](const wire::DeviceInfo* info) {
    return info->error && info->error->starts_with("no start record 201 ms after its start frame");
  });
  ASSERT_NE(shown, infos.end());
  EXPECT_EQ(a.sensor->error_count(), 0u);
  // The backend is told, in place of the start record.
  const auto not_started = of_type<response::SensorNotStarted>(responses);
  ASSERT_EQ(not_started.size(), 1u);
  EXPECT_EQ(not_started[0].sensor_id, "QO-KOR-000001");
  EXPECT_EQ(not_started[0].reason, *(*shown)->error);
}

// A sensor unplugged during a start, or refusing it, must not hold the others of the
// start: they start on the frame agreed without it, and the backend hears why it did not.
TEST(SynchronisedStart, ASensorThatFailsItsStartLeavesTheOthersToStartOnTheirFrame) {
  const struct {
    const char* name;
    std::function<void(sim::SimulatedQoSensor&)> fault;
    std::optional<std::string> reason;  // none: gone, told of by its thread's end
  } cases[] = {
      {"unplugged before it reads its counter",
       [](sim::SimulatedQoSensor& d) { d.unplug_on_line(">in/sampler/prepare"); }, std::nullopt},
      {"refusing its prepare", [](sim::SimulatedQoSensor& d) { d.override_reply(">in/sampler/prepare", "^Busy\n"); },
       "it refused to start: it answered ^Busy"},
      {"refusing its start", [](sim::SimulatedQoSensor& d) { d.refuse_starts("Sampler busy"); },
       "it refused to start: it answered ^Sampler busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QoRig rig;
    rig.sof_barrier_timeout = kMeetingTimeout;  // met without the failing one, not timed out
    auto& bus = rig.add_bus(1, 700);
    RiggedSensor& a = rig.add_sensor(bus, prompt_device("QO-KOR-000001"), 1);
    RiggedSensor& b = rig.add_sensor(bus, prompt_device("QO-KOR-000002"), 1);
    c.fault(b.device);
    ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001", "QO-KOR-000002"}));
    vesk_test::LogCapture logs;
    a.send(start_command({"QO-KOR-000001", "QO-KOR-000002"}));
    b.send(start_command({"QO-KOR-000001", "QO-KOR-000002"}));
    const auto began = std::chrono::steady_clock::now();
    rig.sensor_clock.run_together({&a, &b}, 40);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kMeetingTimeout / 2);

    for (const auto& m : logs.messages(logger::Level::Warn)) EXPECT_EQ(m.find("falling back"), std::string::npos) << m;
    const auto runs = a.device.sampler_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].started);
    EXPECT_FALSE(runs[0].waited_a_wrap);
    EXPECT_EQ(of_type<response::StartedQo>(a.take_responses()).size(), 1u);
    EXPECT_FALSE(b.sensor->sampling());
    EXPECT_FALSE(b.device.sampling());
    const auto not_started = of_type<response::SensorNotStarted>(b.take_responses());
    if (c.reason) {
      ASSERT_EQ(not_started.size(), 1u);
      EXPECT_EQ(not_started[0].sensor_id, "QO-KOR-000002");
      EXPECT_EQ(not_started[0].reason, *c.reason);
    } else {
      EXPECT_TRUE(not_started.empty());
      EXPECT_FALSE(b.sensor->running());
    }
  }
}

// A burst of starts of the same two sensors, all opened before either sensor takes the
// first (as the backend handles its commands before it looks at the sensors): the
// earlier starts are replaced, and the last one meets on one frame. The second sensor
// prepares longer, so a start of its own would not be on the first one's frame.
TEST(SynchronisedStart, TheLastOfABurstOfStartsMeetsOnOneFrame) {
  QoRig rig;
  rig.sof_barrier_timeout = kMeetingTimeout;
  auto& bus = rig.add_bus(1, 700);
  RiggedSensor& a = rig.add_sensor(bus, prompt_device("QO-KOR-000001"), 1);
  sim::QoSensorConfig slower = prompt_device("QO-KOR-000003");
  slower.prepare_time_us = 300000;
  RiggedSensor& b = rig.add_sensor(bus, slower, 1);
  const std::vector<std::string> both{"QO-KOR-000001", "QO-KOR-000003"};
  constexpr std::size_t kBurst = 10;
  for (std::size_t i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(rig.barrier.start_new_generation(both));
    a.send(start_command(both));
    b.send(start_command(both));
  }
  rig.sensor_clock.run_together({&a, &b}, 60);

  const auto runs_a = a.device.sampler_runs();
  const auto runs_b = b.device.sampler_runs();
  ASSERT_FALSE(runs_a.empty());
  ASSERT_FALSE(runs_b.empty());
  EXPECT_TRUE(runs_a.back().started && runs_b.back().started);
  EXPECT_EQ(runs_a.back().start_frame, runs_b.back().start_frame);
  EXPECT_TRUE(a.sensor->sampling() && b.sensor->sampling());
  EXPECT_EQ(a.sensor->start_sof(), b.sensor->start_sof());
  const auto state = rig.barrier.snapshot().value();
  EXPECT_TRUE(state.due.empty());
  EXPECT_EQ(state.meetings.size(), 1u);
}

TEST(SynchronisedStart, ARefusedStartLeavesTheSensorNotSampling) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.device.override_reply(">in/sampler/start", std::string("^Sampler busy\n"));
  a.send(start_command({"QO-KOR-000001"}));
  a.pass();

  EXPECT_FALSE(a.sensor->sampling());
  EXPECT_EQ(a.sensor->start_sof(), std::nullopt);
  EXPECT_EQ(a.sensor->error_count(), 1u);
  const auto responses = a.take_responses();
  EXPECT_TRUE(of_type<response::Ack>(responses).empty());
  EXPECT_EQ(of_type<response::SensorNotStarted>(responses),
            (std::vector<response::SensorNotStarted>{{"QO-KOR-000001", "it refused to start: it answered ^Sampler busy"}}));
  // The DeviceInfo of the reported error says so.
  const auto events = a.take_events();
  ASSERT_FALSE(events.empty());
  const auto* info = std::get_if<wire::DeviceInfo>(events.back().ok_event());
  ASSERT_NE(info, nullptr);
  EXPECT_FALSE(info->sampling);
  EXPECT_EQ(info->error, R"(QoSensorDeviceError(CommandResponse("Invalid command response: ^Sampler busy\n")))");
}

// Two starts back to back, the first of which loses a reply: each answer names its own
// start, the failure the first, the record the second.
TEST(SynchronisedStart, EachStartIsAnsweredWithItsOwnId) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  a.device.override_reply(">in/sampler/setinterval", std::nullopt);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.send(start_command({"QO-KOR-000001"}, 1, 1000));
  a.send(start_command({"QO-KOR-000001"}, 2, 2000));
  for (int i = 0; i < 40; ++i) a.pass();
  const auto responses = a.take_responses();
  EXPECT_EQ(of_type<response::SensorNotStarted>(responses),
            (std::vector<response::SensorNotStarted>{{"QO-KOR-000001", "it did not answer within 1200 ms", 1}}));
  const auto started = of_type<response::StartedQo>(responses);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].start_id, 2u);
  EXPECT_EQ(started[0].sample_period_us, 2000u);
}

// A firmware that tells its start only with its first sample, a period after its start
// frame: a period longer than the start record's margin is no reason to start it again.
TEST(SynchronisedStart, AStartToldWithTheFirstSampleOfALongPeriodIsNotStartedAgain) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  auto config = device("QO-KOR-000001");
  config.tells_start_with_first_sample = true;
  RiggedSensor& a = rig.add_sensor(bus, config, 0);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  vesk_test::LogCapture logs;
  a.send(start_command({"QO-KOR-000001"}, 3, 500'000));
  for (int i = 0; i < 200; ++i) a.pass();
  EXPECT_EQ(start_commands_sent(a.device), 1u);
  for (const auto& m : logs.messages(logger::Level::Warn)) EXPECT_EQ(m.find("no start record"), std::string::npos) << m;
  const auto started = of_type<response::StartedQo>(a.take_responses());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].start_id, 3u);
  EXPECT_TRUE(a.sensor->sampling());
}

// The start record lost on the link while the samples come: the sensor samples, its
// start time is unknown, and the backend is told so for its start, not that it did not
// start.
TEST(SynchronisedStart, AStartRecordLostWhileTheSamplesComeIsToldAsAStartTimeLost) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  a.device.lose_transfer_in_next_run(0, 0, 4);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.send(start_command({"QO-KOR-000001"}, 4));
  for (int i = 0; i < 100; ++i) a.pass();
  const auto responses = a.take_responses();
  EXPECT_TRUE(of_type<response::StartedQo>(responses).empty());
  EXPECT_TRUE(of_type<response::SensorNotStarted>(responses).empty());
  EXPECT_EQ(of_type<response::StartTimeLost>(responses), std::vector<response::StartTimeLost>{{4}});
  EXPECT_TRUE(a.sensor->sampling());
  EXPECT_EQ(start_commands_sent(a.device), 1u);
}

TEST(SynchronisedStart, AStartWhoseReplyIsLostIsStoppedAndLeavesNothingToTheNextRun) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  // The sensor starts, but its "<OK" never comes: the wait for it outlasts the start frame.
  a.device.override_reply(">in/sampler/start", std::nullopt);
  a.send(start_command({"QO-KOR-000001"}));
  a.pass();
  EXPECT_FALSE(a.sensor->sampling());
  EXPECT_FALSE(a.device.sampling());
  ASSERT_EQ(a.device.sampler_runs().size(), 1u);
  EXPECT_GT(a.device.sampler_runs()[0].samples_per_channel, 500u);
  EXPECT_EQ(a.sensor->error_count(), 1u);
  (void)a.take_events();

  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.send(start_command({"QO-KOR-000001"}));
  for (int i = 0; i < 40; ++i) a.pass();
  ASSERT_TRUE(a.sensor->sampling());
  const auto values = text_sample_values(a.take_events());
  EXPECT_GT(values.size(), 100u);
  EXPECT_EQ(values, counting_from_zero(values.size()));
}

TEST(SynchronisedStart, ASensorFoundSamplingSendsNothingOfThatRunToTheNext) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  sim::QoSensorConfig config = device("QO-KOR-000001");
  config.firmware_version = display_text(built_in_firmware(BuiltInFirmware::QoBioPotential).version());
  config.sampling_at_plug = true;  // left so by a service that was killed
  RiggedSensor& a = rig.add_sensor(bus, config, 0);
  rig.clock.advance(510ms);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.send(start_command({"QO-KOR-000001"}));
  // The thread's whole life: start-up, then rounds until its commands end.
  rig.end_commands_after(a, 2s);
  ASSERT_TRUE(a.sensor->run());
  rig.clock.on_sleep(nullptr);

  const auto runs = a.device.sampler_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_GT(runs[0].samples_per_channel, 500u);
  const auto values = text_sample_values(a.take_events());
  EXPECT_GT(values.size(), 500u);
  EXPECT_EQ(values, counting_from_zero(values.size()));
}

TEST(SynchronisedStart, ASensorFoundSamplingInTheMiddleOfAUnitIsStoppedAndStartsAfresh) {
  // The killed service's last transfer took the front of a line or frame: the stream the
  // next one meets begins inside a unit. A frame of ten samples carries a newline in its
  // header.
  const struct {
    const char* name;
    sim::SampleFormat format;
    std::size_t taken;
  } cases[] = {
      {"text, inside a line", sim::SampleFormat::Text, 3},
      {"binary, inside a frame", sim::SampleFormat::Binary, 13},
      {"binary, inside a frame's header", sim::SampleFormat::Binary, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QoRig rig;
    auto& bus = rig.add_bus(1, 10);
    sim::QoSensorConfig config = device("QO-KOR-000001", c.format);
    config.firmware_version = display_text(built_in_firmware(BuiltInFirmware::QoBioPotential).version());
    config.sampling_at_plug = true;
    RiggedSensor& a = rig.add_sensor(bus, config, 0);
    rig.clock.advance(510ms);
    (void)a.device.bulk_in(c.taken);
    ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
    a.send(start_command({"QO-KOR-000001"}));
    rig.end_commands_after(a, 2s);
    ASSERT_TRUE(a.sensor->run());
    rig.clock.on_sleep(nullptr);

    const auto runs = a.device.sampler_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[0].stopped_at);
    const auto events = a.take_events();
    if (c.format == sim::SampleFormat::Text) {
      const auto values = text_sample_values(events);
      EXPECT_GT(values.size(), 500u);
      EXPECT_EQ(values, counting_from_zero(values.size()));
    } else {
      const auto values = binary_sample_values(events);
      EXPECT_GT(values.size(), 500u);
      for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i) << "sample " << i;
    }
  }
}

TEST(SynchronisedStart, AnAbsurdStartUptimeIsAnErrorAndLeavesTheReadingAsItWas) {
  // Past the range of the host's instants, backwards once taken as signed, and near 2^64.
  for (const std::uint64_t reported : {9'300'000'000'000'000ull, (1ull << 63) + 5, 18'446'744'073'709'551'000ull}) {
    SCOPED_TRACE(reported);
    QoRig rig;
    auto& bus = rig.add_bus(1, 10);
    sim::QoSensorConfig config = device("QO-KOR-000001");
    config.reported_start_uptime_us = reported;
    RiggedSensor& a = rig.add_sensor(bus, config, 0);
    ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
    a.send(start_command({"QO-KOR-000001"}));
    a.pass();
    ASSERT_TRUE(a.sensor->sampling());
    const std::optional<wire::qo::QoSync> before = a.sensor->qo_sync();
    for (int i = 0; i < 40; ++i) a.pass();

    EXPECT_EQ(a.sensor->qo_sync(), before);
    EXPECT_TRUE(of_type<response::StartedQo>(a.take_responses()).empty());
    EXPECT_EQ(a.sensor->error_count(), 1u);
    std::optional<std::string> shown;
    for (const auto& e : a.take_events()) {
      if (const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event()); info && info->error) shown = info->error;
    }
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->find("Expected async message for QoSensor (QO-KOR-000001), instead found: "), std::string::npos);
    EXPECT_NE(shown->find(fmt::format("&tInStart {}", reported)), std::string::npos) << *shown;
  }
}

TEST(SynchronisedStart, UnaskedErrorLinesWhileSamplingAreLoggedOnceASecondAndNotHeld) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.send(start_command({"QO-KOR-000001"}));
  a.pass();
  ASSERT_TRUE(a.sensor->sampling());
  vesk_test::LogCapture logs;
  // 2 s of 500 error replies and 100 overruns a second, which no request asked for.
  for (int i = 0; i < 200; ++i) {
    for (int k = 0; k < 5; ++k) a.device.inject_output("^Overload\n");
    a.device.inject_output("Serial overrun error\n");
    a.pass();
  }
  const auto count = [&](logger::Level level, std::string_view text) {
    const auto messages = logs.messages(level);
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.find(text) != std::string::npos; });
  };
  EXPECT_LE(count(logger::Level::Error, "QoSensor (QO-KOR-000001) ^Overload"), 3);
  EXPECT_LE(count(logger::Level::Warn, "QoSensor (QO-KOR-000001) Serial overrun error"), 3);
  EXPECT_GE(count(logger::Level::Warn, "replies that no request was waiting for"), 1);
  EXPECT_LE(count(logger::Level::Warn, "replies that no request was waiting for"), 3);
  EXPECT_TRUE(logs.contains(logger::Level::Error, "QoSensor (QO-KOR-000001) ^Overload (499 similar lines suppressed)\n"));
  EXPECT_LE(a.sensor->device().comms().reply_queue().size(), kMaxUnsolicitedReplies);
  // The samples went on, and a request after the flood gets its own answer.
  const auto values = text_sample_values(a.take_events());
  EXPECT_GT(values.size(), 1500u);
  EXPECT_EQ(values, counting_from_zero(values.size()));
  a.send(wire::command::StopSampling{});
  a.pass();
  EXPECT_FALSE(a.device.sampling());
  EXPECT_EQ(a.sensor->error_count(), 0u);
}

TEST(SynchronisedStart, AStartWhileSamplingStartsANewRun) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.send(start_command({"QO-KOR-000001"}));
  for (int i = 0; i < 30; ++i) a.pass();
  ASSERT_TRUE(a.sensor->sampling());
  ASSERT_FALSE(text_sample_values(a.take_events()).empty());
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.send(start_command({"QO-KOR-000001"}));
  for (int i = 0; i < 30; ++i) a.pass();

  EXPECT_TRUE(a.sensor->sampling());
  // What the old run sent after the last pass before the start is not the new run's.
  const auto values = text_sample_values(a.take_events());
  EXPECT_GT(values.size(), 50u);
  EXPECT_EQ(values, counting_from_zero(values.size()));
  const auto runs = a.device.sampler_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[1].started);
  const auto responses = a.take_responses();
  EXPECT_EQ(of_type<response::Ack>(responses).size(), 2u);
  const auto started = of_type<response::StartedQo>(responses);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[1].sof_start_frame, runs[1].start_frame);
  EXPECT_EQ(started[1].qo_sync_info.uptime_us, runs[1].start_uptime_us);
}

TEST(SynchronisedStart, StopSamplingEndsTheStreamAndTheState) {
  QoRig rig;
  auto& bus = rig.add_bus(1, 10);
  RiggedSensor& a = rig.add_sensor(bus, device("QO-KOR-000001"), 0);
  ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
  a.send(start_command({"QO-KOR-000001"}));
  for (int i = 0; i < 40; ++i) a.pass();
  a.send(wire::command::StopSampling{});
  a.pass();
  EXPECT_FALSE(a.sensor->sampling());
  EXPECT_FALSE(a.device.sampling());
  (void)a.take_events();
  for (int i = 0; i < 10; ++i) a.pass();
  EXPECT_TRUE(text_sample_values(a.take_events()).empty());
  // A reading was taken once the sampler stopped.
  ASSERT_TRUE(a.sensor->qo_sync());
  EXPECT_GE(a.sensor->qo_sync()->uptime_us, a.device.sampler_runs()[0].start_uptime_us);
}

TEST(SynchronisedStart, EverySampleReachesServerEventsInOrderOverALongRun) {
  const struct {
    sim::SampleFormat format;
    std::uint16_t per_frame;
  } cases[] = {{sim::SampleFormat::Text, 1}, {sim::SampleFormat::Binary, 1}, {sim::SampleFormat::Binary, 37}};
  for (const auto& c : cases) {
    QoRig rig;
    auto& bus = rig.add_bus(1, 10);
    sim::QoSensorConfig config = device("QO-KOR-000001", c.format);
    config.samples_per_frame = c.per_frame;
    config.seed = 7;
    config.faults.split_read = 0.3;  // reads that end anywhere, inside lines and frames
    RiggedSensor& a = rig.add_sensor(bus, config, 0);
    ASSERT_TRUE(rig.barrier.start_new_generation({"QO-KOR-000001"}));
    a.send(start_command({"QO-KOR-000001"}));
    std::vector<wire::ServerEvent> events;
    for (int i = 0; i < 2000; ++i) {  // 20 s of samples at 1 kHz
      a.pass();
      for (auto& e : a.take_events()) events.push_back(std::move(e));
    }
    // No time passes in a pass before its pause: the last pass reads all sent till now.
    const std::uint64_t emitted = a.device.sampler_runs().at(0).samples_per_channel;
    a.pass();
    for (auto& e : a.take_events()) events.push_back(std::move(e));

    EXPECT_GT(emitted, 15000u);
    if (c.format == sim::SampleFormat::Text) {
      EXPECT_EQ(text_sample_values(events), counting_from_zero(emitted));
    } else {
      const auto values = binary_sample_values(events);
      ASSERT_EQ(values.size(), emitted) << c.per_frame;
      for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<std::uint16_t>(i)) << i;
    }
    EXPECT_EQ(a.sensor->error_count(), 0u);
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
