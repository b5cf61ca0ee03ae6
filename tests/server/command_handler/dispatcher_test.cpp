#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "backend/not_started.h"
#include "backend/time_sync.h"
#include "log/record_pace.h"
#include "server/command_handler/dispatcher_fixture.h"
#include "wire/command.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::server;
using namespace vesk_core::wire;
using namespace std::chrono_literals;
using logger::Level;
namespace bc = backend::backend_command;
namespace br = backend::backend_response;
using backend::BackendCommand;
using vesk_test::DispatcherTest;
using server::command_handler::kStartReportBound;

BackendCommand forward(Command command) { return bc::ForwardToSensors{std::move(command)}; }

VeskStatus status_event(const std::vector<ServerEvent>& events, std::size_t i = 0) {
  return std::get<VeskStatus>(*events.at(i).ok_event());
}

// Every command has its row and is handled as the row says: answered here with its
// event, taken by the backend, or forwarded to the sensors, which answer it (or leave it
// unanswered on purpose, as StopSampling and AnalogOutSamples). A new command without a
// row fails here, and so does a command whose branch in the dispatcher is gone.
TEST_F(DispatcherTest, EveryCommandIsAnsweredOrPassedOnAsItsRowSays) {
  struct Row {
    std::vector<BackendCommand> backend;  // before the command itself, if forwarded
    bool forwarded;                       // the command goes on to every sensor
    std::vector<std::string> events;      // the events that answer it here
  };
  const std::map<std::string_view, Row> rows = {
      {"CloseDevices", {{}, true, {}}},
      {"CloseDevice", {{}, true, {}}},
      {"Connect", {{bc::ConnectBySerial{""}}, false, {}}},
      {"StartSampling", {{bc::StartNewSofBarrier{{}}}, true, {}}},
      {"StopSampling", {{}, true, {}}},
      {"DevicesInfo", {{bc::GetDevicesInfo{}}, false, {}}},
      {"CheckStatus", {{}, true, {"VeskStatus"}}},
      {"ConfigureDevice", {{}, true, {}}},
      {"RestartDevice", {{}, true, {}}},
      {"VeskExit",
       {{forward(command::StopSampling{}), bc::ScanningEnable{false}, bc::CloseAllDevices{}, bc::GetSensorThreads{}},
        false,
        {"VeskStatus"}}},
      {"UpdateFirmware", {{}, true, {}}},
      {"Drivers", {{}, false, {"DriverStatus"}}},
      {"ZeroInputs", {{}, true, {}}},
      {"VeskVersion", {{}, false, {"VeskVersion"}}},
      {"AnalogOutSamples", {{}, true, {}}},
      {"Stimulate", {{}, true, {}}},
      {"ZeRezediModesInfo", {{}, true, {}}},
      {"SpecCalibrate", {{}, true, {}}},
      {"SpecWarmupStatus", {{}, true, {}}},
      {"TakeDarkSample", {{}, true, {}}},
  };
  const auto check = [&](const Command& command) {
    const std::string_view name = command_name(command);
    SCOPED_TRACE(name);
    const auto row = rows.find(name);
    ASSERT_NE(row, rows.end()) << "a command without its row";
    ASSERT_TRUE(commands.send(command));
    ASSERT_TRUE(handle());
    std::vector<BackendCommand> backend = row->second.backend;
    Command passed_on = command;
    if (auto* start = std::get_if<command::StartSampling>(&passed_on)) start->start_id = handler.last_start_id;
    if (row->second.forwarded) backend.push_back(forward(passed_on));
    EXPECT_EQ(to_backend(), backend);
    std::vector<std::string> events;
    for (const ServerEvent& e : to_clients()) events.emplace_back(e.ok_event() ? variant_name(*e.ok_event()) : "an Error");
    EXPECT_EQ(events, row->second.events);
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (check(Command(std::in_place_index<I>)), ...);
  }(std::make_index_sequence<std::variant_size_v<Command>>{});
}

TEST_F(DispatcherTest, EachCommandGoesToTheBackendOrIsAnsweredWithAnEvent) {
  struct Case {
    Command command;
    std::vector<BackendCommand> backend;
    std::vector<ServerEvent> events;
  };
  const Command close_one = command::CloseDevice{"Q1"};
  const Command configure = command::ConfigureDevice{"Q1", 1000, "fast"};
  const Command calibrate = command::SpecCalibrate{std::nullopt};
  const std::vector<Case> cases = {
      {command::Connect{"Q1"}, {bc::ConnectBySerial{"Q1"}}, {}},
      {command::DevicesInfo{}, {bc::GetDevicesInfo{}}, {}},
      {command::StopSampling{}, {forward(command::StopSampling{})}, {}},
      {close_one, {forward(close_one)}, {}},
      {configure, {forward(configure)}, {}},
      {calibrate, {forward(calibrate)}, {}},
      {command::VeskVersion{}, {}, {ServerEvent::ok(event::VeskVersion{"1.5.1"})}},
      {command::Drivers{DriverCommand::DriverStatus},
       {},
       {ServerEvent::ok(event::DriverStatus{DriverInstallState::NotChecked, 0})}},
      {command::Drivers{DriverCommand::OpenWindowsUpdate}, {}, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(commands.send(c.command));
    ASSERT_TRUE(handle());
    EXPECT_EQ(to_backend(), c.backend) << fmt_command(c.command);
    EXPECT_EQ(to_clients(), c.events) << fmt_command(c.command);
  }
  EXPECT_EQ(update_page.opened, 1);
  EXPECT_EQ(handler.commands_received, cases.size());
  EXPECT_TRUE(logs.contains(Level::Debug, "Received message in command handler: " + fmt_command(command::Connect{"Q1"})));
}

TEST_F(DispatcherTest, CheckStatusReportsTheCountersWithTheCommandItselfCounted) {
  ASSERT_TRUE(disconnects.send("Q1-inst"));
  ASSERT_TRUE(handle());
  EXPECT_EQ(to_backend(), std::vector<BackendCommand>{bc::GetDevicesInfo{}});
  EXPECT_TRUE(logs.contains(Level::Info, "Sensor Q1-inst DISCONNECTED"));

  clock.advance(2500ms);
  ASSERT_TRUE(commands.send(command::CheckStatus{}));
  ASSERT_TRUE(handle());
  EXPECT_EQ(to_backend(), std::vector<BackendCommand>{forward(command::CheckStatus{})});
  const auto events = to_clients();
  ASSERT_EQ(events.size(), 1u);
  VeskStatus expected;
  expected.vesk_version = "1.5.1";
  expected.commands_received = 1;
  expected.vesk_uptime_seconds = 2;
  expected.device_disconnects = 1;
  EXPECT_EQ(status_event(events), expected);
}

TEST_F(DispatcherTest, DetectInstalledTellsTheTrayBeforeTheClients) {
  ASSERT_TRUE(commands.send(command::Drivers{DriverCommand::DetectInstalled}));
  ASSERT_TRUE(handle());
  EXPECT_EQ(ui.events(), std::vector<UiEvent>{UiEvent::HandlerError(UiErrorKind::TindrakeDriverRequired)});
  EXPECT_EQ(to_clients(), std::vector<ServerEvent>{ServerEvent::ok(event::DriverStatus{DriverInstallState::NotInstalled, 0})});
  EXPECT_GT(usb.questions, 0);
}

TEST_F(DispatcherTest, BackendResponses) {
  ASSERT_TRUE(responses.send(br::SensorInstances{{"a", "b"}}));
  ASSERT_TRUE(handle());
  EXPECT_TRUE(logs.contains(Level::Error, R"(Rx: SensorInstances(["a", "b"]))"))
      << fmt::format("{}", fmt::join(logs.messages(Level::Error), "\n"));

  ASSERT_TRUE(responses.send(br::RestartedSensor{"Q7"}));
  ASSERT_TRUE(handle());
  EXPECT_TRUE(logs.contains(Level::Info, "Sensor Q7 RESTARTED"));
  EXPECT_EQ(handler.device_restarts, 1u);

  // An Ack without sensors ends a sampling run, and says nothing otherwise.
  ASSERT_TRUE(responses.send(br::Ack{0}));
  ASSERT_TRUE(handle());
  EXPECT_FALSE(logs.contains(Level::Info, "No devices left, sampling will stop"));
  handler.sampling_started_at = clock.now();
  ASSERT_TRUE(responses.send(br::Ack{0}));
  ASSERT_TRUE(handle());
  EXPECT_TRUE(logs.contains(Level::Info, "No devices left, sampling will stop"));
  EXPECT_FALSE(handler.sampling_started_at);

  ASSERT_TRUE(responses.send(br::DriverStatus{DriverInstallState::Installed}));
  ASSERT_TRUE(handle());
  EXPECT_EQ(ui.events(), std::vector<UiEvent>{UiEvent::HandlerErrorResolved(UiErrorKind::TindrakeDriverRequired)});
  EXPECT_TRUE(to_clients().empty());
  EXPECT_TRUE(to_backend().empty());
}

// Every response waiting is taken in one call: a backlog of them never waits a pass
// each behind the others.
TEST_F(DispatcherTest, EveryWaitingResponseIsTakenInOneCall) {
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(responses.send(br::RestartedSensor{"Q1"}));
  ASSERT_TRUE(handle());
  EXPECT_EQ(handler.device_restarts, 500u);

  ASSERT_TRUE(responses.send(br::RestartedSensor{"Q3"}));
  ASSERT_TRUE(disconnects.send("Q9"));
  ASSERT_TRUE(handle());
  EXPECT_EQ(handler.device_restarts, 501u);
  EXPECT_EQ(handler.device_disconnects, 1u);
}

// --- ticks ---

TEST_F(DispatcherTest, TicksShowLifeLookForSensorsAndRefreshWhileIdle) {
  for (int i = 0; i < 4; ++i) tick();
  ASSERT_TRUE(handle());
  EXPECT_EQ(ui.events(), std::vector<UiEvent>(4, UiEvent::HandlerTick()));
  EXPECT_EQ(to_backend(), std::vector<BackendCommand>(4, bc::ConnectNewSensors{}));
  EXPECT_EQ(handler.idle_ms, 4000u);
  EXPECT_TRUE(logs.contains(Level::Trace, "polling for devices ...  (elapsed: 1000)"));

  tick();
  ASSERT_TRUE(handle());
  EXPECT_EQ(to_backend(), (std::vector<BackendCommand>{bc::ConnectNewSensors{}, forward(command::DevicesInfo{})}));
  EXPECT_EQ(handler.idle_ms, 0u);

  // A command starts the count again; while sampling the count stands still.
  tick(3000ms);
  ASSERT_TRUE(handle());
  ASSERT_TRUE(commands.send(command::VeskVersion{}));
  ASSERT_TRUE(handle());
  EXPECT_EQ(handler.idle_ms, 0u);
  handler.sampling_started_at = clock.now();
  tick(6000ms);
  ASSERT_TRUE(handle());
  EXPECT_EQ(handler.idle_ms, 0u);
  EXPECT_TRUE(logs.contains(Level::Debug, "sampling ..."));
  EXPECT_EQ(to_backend(), (std::vector<BackendCommand>{bc::ConnectNewSensors{}, bc::ConnectNewSensors{}}));
}

// --- synchronised start ---

backend::StartTime started_at(std::string id, util::Instant at, std::uint32_t period) {
  backend::StartTime s;
  s.sensor_id = std::move(id);
  s.sample_period_us = period;
  s.start_time = at;
  return s;
}

class SynchronisedStartTest : public DispatcherTest {
 public:
  // The start's id, which the command carries to the sensors: the next one given.
  backend::StartId start(std::vector<std::string> serials, std::uint32_t period_us = 1000) {
    command::StartSampling start;
    for (auto& s : serials) start.sensors.push_back(SensorStartCommand{s, period_us, std::nullopt, std::nullopt});
    EXPECT_TRUE(commands.send(start));
    EXPECT_TRUE(handle());
    start.start_id = handler.last_start_id;
    EXPECT_EQ(to_backend(), (std::vector<BackendCommand>{bc::StartNewSofBarrier{serials}, forward(start)}));
    return start.start_id;
  }
  void stop() {
    ASSERT_TRUE(commands.send(command::StopSampling{}));
    ASSERT_TRUE(handle());
    (void)to_backend();
  }
  // A start record, refusal or lost record answering the start `id`.
  void record(backend::StartId id, backend::StartTime s) {
    ASSERT_TRUE(responses.send(br::SensorStarted{std::move(s), id}));
    ASSERT_TRUE(handle());
  }
  void not_started(backend::StartId id, std::string serial, std::string reason) {
    ASSERT_TRUE(responses.send(br::SensorNotStarted{std::move(serial), std::move(reason), id}));
    ASSERT_TRUE(handle());
  }
  void time_lost(backend::StartId id, std::string serial) {
    ASSERT_TRUE(responses.send(br::SensorStartTimeLost{std::move(serial), id}));
    ASSERT_TRUE(handle());
  }
  // The events sent since the last look, as offsets and error texts in order.
  struct Sent {
    std::vector<event::StartTimeOffsets> offsets;
    std::vector<std::string> errors;
  };
  Sent sent() {
    Sent out;
    for (auto& e : to_clients()) {
      if (const auto* ok = e.ok_event()) {
        out.offsets.push_back(std::get<event::StartTimeOffsets>(*ok));
      } else {
        out.errors.push_back(std::get<event::Error>(*e.error_event()).text);
      }
    }
    return out;
  }
  std::vector<event::StartTimeOffsets> offsets_sent() {
    auto s = sent();
    EXPECT_TRUE(s.errors.empty()) << fmt::format("{}", fmt::join(s.errors, "\n"));
    return s.offsets;
  }
  // The records of the latest start.
  std::vector<backend::StartTime> latest_records() const {
    std::vector<backend::StartTime> out;
    for (const auto& s : handler.starts.back().sensors) out.push_back(s.record);
    return out;
  }
  std::vector<std::string> ids(const event::StartTimeOffsets& offsets) {
    std::vector<std::string> out;
    for (const auto& o : offsets.offsets) out.push_back(o.sensor_id);
    return out;
  }
};

TEST_F(SynchronisedStartTest, OffsetsGoOutOnceEveryRequestedSensorHasStarted) {
  const auto id = start({"A", "B"});
  EXPECT_TRUE(handler.sampling_started_at);
  const auto t0 = clock.now();

  record(0, started_at("C", t0, 1000));  // of no start: dropped
  EXPECT_TRUE(logs.contains(Level::Warn, fmt::format("Unexpected sampling-start event: {}",
                                                     util::dbg_pretty(started_at("C", t0, 1000)))));
  record(id, started_at("A", t0, 999));
  EXPECT_TRUE(offsets_sent().empty());
  record(id, started_at("B", t0 + 2500us, 1000));

  // Each entry takes the period its sensor samples at (A was set to 999).
  const std::vector<backend::StartTime> expected = {started_at("A", t0, 999), started_at("B", t0 + 2500us, 1000)};
  EXPECT_EQ(latest_records(), expected);
  const auto offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].offsets, backend::compute_start_time_offsets(expected, clock));
  EXPECT_EQ(offsets[0].offsets.size(), 2u);
  EXPECT_TRUE(logs.contains(Level::Debug, "All sensors have started sampling"));
}

// Qo sensors of one hub are placed by their frame counters, not by their own readings:
// the first offsets count from the earliest start so placed.
TEST_F(SynchronisedStartTest, TheFirstOffsetsCountFromTheEarliestPlacedStart) {
  const auto id = start({"A", "B", "Z"});
  const auto t0 = clock.now();
  clock.advance(1s);
  const auto qo = [&](std::string id, util::Duration at, std::uint16_t reading_sof) {
    backend::StartTime s;
    s.sensor_id = std::move(id);
    s.sample_period_us = 1000;
    s.usb_root_hub = 0;
    s.qo_sync_info = wire::qo::QoSync{t0 + at - 200us, 400, 1'000'000, reading_sof};
    s.sof_start_frame = 300;
    return s;
  };
  record(id, qo("A", 5ms, 105));
  record(id, qo("B", 0ms, 115));  // its own reading says t0, its counter t0 + 15 ms
  record(id, started_at("Z", t0 + 8ms, 1000));
  const auto offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].offsets, (std::vector<TimeOffset>{{"A", 0, 0, 0}, {"B", 0, 0, 0}, {"Z", 3000, 0, 3}}));
}

// However a requested sensor fails, once none is left pending the others' offsets go
// out, and one Error names each that did not start, in request order, with its reason.
TEST_F(SynchronisedStartTest, APartialStartSendsTheOffsetsOfThoseThatStartedAndOneErrorForTheRest) {
  const auto id = start({"A", "GONE", "B", "REFUSING", "SLOW"});
  const auto t0 = clock.now();
  record(id, started_at("A", t0, 1000));
  not_started(id, "GONE", std::string(backend::kNoSuchSensor));
  not_started(id, "REFUSING", "refused the start");
  record(id, started_at("B", t0 + 3ms, 1000));
  EXPECT_TRUE(to_clients().empty()) << "SLOW may still start";

  clock.advance(kStartReportBound + 1ms - 1us);  // the bound: 5 s and the 1 ms period
  ASSERT_TRUE(handle());
  EXPECT_TRUE(to_clients().empty());
  clock.advance(1us);
  ASSERT_TRUE(handle());
  auto s = sent();
  ASSERT_EQ(s.offsets.size(), 1u);
  EXPECT_EQ(ids(s.offsets[0]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.offsets[0].offsets[1].offset_us, 3000u);
  EXPECT_EQ(s.errors, std::vector<std::string>{
                          "Sensors that did not start sampling: GONE (no sensor has this serial number); "
                          "REFUSING (refused the start); SLOW (it did not start within 5001 ms)"});

  // One that starts after all: offsets anew with it, and no second Error.
  record(id, started_at("SLOW", t0 + 10ms, 1000));
  s = sent();
  ASSERT_EQ(s.offsets.size(), 1u);
  EXPECT_EQ(ids(s.offsets[0]), (std::vector<std::string>{"A", "B", "SLOW"}));
  EXPECT_TRUE(s.errors.empty());
  // A refusal of a sensor already counted changes nothing.
  not_started(id, "SLOW", "late refusal");
  not_started(id, "A", "late refusal");
  EXPECT_TRUE(to_clients().empty());
}

TEST_F(SynchronisedStartTest, AStartThatNoSensorMakesIsOneErrorAndNoOffsets) {
  const auto id = start({"X", "Y"});
  not_started(id, "X", std::string(backend::kNoSuchSensor));
  not_started(id, "Y", std::string(backend::kSensorLostBeforeStart));
  const auto s = sent();
  EXPECT_TRUE(s.offsets.empty());
  EXPECT_EQ(s.errors, std::vector<std::string>{"Sensors that did not start sampling: X (no sensor has this "
                                               "serial number); Y (the sensor was lost before it started)"});
  clock.advance(1h);
  ASSERT_TRUE(handle());
  EXPECT_TRUE(to_clients().empty()) << "settled once";
}

// A burst of starts naming unknown serials leaves the backend's refusals of them queued
// for the handler; a real start after the burst is settled by its own records as soon
// as they come, never timed out behind that backlog.
TEST_F(SynchronisedStartTest, ABacklogOfRefusalsDoesNotHoldBackALaterStart) {
  clients = 1;  // passes pause 10 ms on the clock
  std::vector<std::string> unknown;
  for (int i = 0; i < 10; ++i) unknown.push_back(fmt::format("UNKNOWN-{}", i));
  command::StartSampling burst;
  for (const auto& s : unknown) burst.sensors.push_back(SensorStartCommand{s, 1000, std::nullopt, std::nullopt});
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(commands.send(burst));
  command::StartSampling real;
  for (const char* s : {"A", "B"}) real.sensors.push_back(SensorStartCommand{s, 1000, std::nullopt, std::nullopt});
  ASSERT_TRUE(commands.send(real));
  ASSERT_TRUE(pass());
  const auto requested = clock.now();
  (void)to_backend();
  for (int i = 0; i < 100; ++i) {
    for (const auto& s : unknown) {
      ASSERT_TRUE(responses.send(
          br::SensorNotStarted{s, std::string(backend::kNoSuchSensor), static_cast<backend::StartId>(i + 1)}));
    }
  }
  const backend::StartId real_id = handler.last_start_id;

  // The sensors start 250 ms later, on their frame.
  while (clock.now() - requested < 250ms) ASSERT_TRUE(pass());
  const auto started = clock.now();
  for (const char* s : {"A", "B"}) ASSERT_TRUE(responses.send(br::SensorStarted{started_at(s, started, 1000), real_id}));
  Sent seen;
  while (seen.offsets.empty() && clock.now() - requested < 2 * kStartReportBound) {
    ASSERT_TRUE(pass());
    auto more = sent();
    seen.offsets.insert(seen.offsets.end(), more.offsets.begin(), more.offsets.end());
    seen.errors.insert(seen.errors.end(), more.errors.begin(), more.errors.end());
  }
  ASSERT_EQ(seen.offsets.size(), 1u);
  EXPECT_EQ(ids(seen.offsets[0]), (std::vector<std::string>{"A", "B"}));
  EXPECT_LE(clock.now() - started, 20ms);
  for (const auto& e : seen.errors) EXPECT_EQ(e.find("did not start within"), std::string::npos) << e;
}

// A serial number from a client shows its first 200 characters in both records of a
// sensor that did not start and in the Error; the Warn of a start naming thousands
// shows the first 2000 characters of the Error, which names them all.
TEST_F(SynchronisedStartTest, TheRecordsOfSensorsThatDidNotStartCutTheirSerialNumbers) {
  const std::string cut = std::string(200, 'L') + "... (300 bytes)";
  std::vector<std::string> serials = {std::string(300, 'L')};
  for (int i = 0; i < 40; ++i) serials.push_back(fmt::format("{:0>100}", i));
  const auto id = start(serials);
  logs.clear();
  for (const std::string& serial : serials) not_started(id, serial, std::string(backend::kNoSuchSensor));

  const auto infos = logs.messages(Level::Info);
  ASSERT_EQ(infos.size(), serials.size());
  EXPECT_EQ(infos[0], "Sensor " + cut + " did not start: no sensor has this serial number");
  std::string error = "Sensors that did not start sampling: " + cut + " (no sensor has this serial number)";
  for (std::size_t i = 1; i < serials.size(); ++i) error += "; " + serials[i] + " (no sensor has this serial number)";
  EXPECT_EQ(sent().errors, std::vector<std::string>{error});
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{error.substr(0, 2000) + fmt::format("... ({} bytes)", error.size())});
}

// Start after start naming serial numbers no sensor has: both records take at most
// 128 KiB of log lines a minute each, and one line counts the rest once it is over.
TEST_F(SynchronisedStartTest, TheRecordsOfSensorsThatDidNotStartArePacedAMinute) {
  const std::string info = "Sensor S did not start: no sensor has this serial number";
  const std::string warn = "Sensors that did not start sampling: S (no sensor has this serial number)";
  const auto a_minute = [](const std::string& text) { return 128 * 1024 / (text.size() + logger::kLineBytesBesideText); };
  const std::size_t starts = a_minute(info) + 5;
  for (std::size_t i = 0; i < starts; ++i) {
    const auto id = start({"S"});
    not_started(id, "S", std::string(backend::kNoSuchSensor));
  }
  EXPECT_EQ(sent().errors, std::vector<std::string>(starts, warn)) << "every client still gets every Error";
  clock.advance(1min);
  ASSERT_TRUE(handle());
  const auto written = [&](Level level, const std::string& text) {
    const auto all = logs.messages(level);
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
  };
  EXPECT_EQ(written(Level::Info, info), a_minute(info));
  EXPECT_EQ(written(Level::Warn, warn), a_minute(warn));
  EXPECT_EQ(written(Level::Warn, "Suppressed 5 log records of sensors that did not start"), 1u);
  EXPECT_EQ(written(Level::Warn, fmt::format("Suppressed {} log records of starts whose sensors did not all start",
                                             starts - a_minute(warn))),
            1u);
}

// The bound grows with the longest period asked for: a sensor may tell its start with
// its first samples.
TEST_F(SynchronisedStartTest, TheBoundLeavesALongPeriodItsFirstSamples) {
  start({"Z"}, 3'000'000);
  clock.advance(7999ms);
  ASSERT_TRUE(handle());
  EXPECT_TRUE(to_clients().empty());
  clock.advance(1ms);
  ASSERT_TRUE(handle());
  EXPECT_EQ(sent().errors,
            std::vector<std::string>{"Sensors that did not start sampling: Z (it did not start within 8000 ms)"});
}

// Two clients starting different sensors at once: neither start disturbs the other.
TEST_F(SynchronisedStartTest, TwoStartsAtOnceEachGetTheirOwnOffsets) {
  const auto first = start({"A", "B"});
  const auto second = start({"C", "D"});
  const auto t0 = clock.now();
  clock.advance(1s);  // the records come later than the starts they tell
  record(second, started_at("C", t0, 1000));
  record(first, started_at("A", t0 + 1ms, 1000));
  record(second, started_at("D", t0 + 2ms, 1000));
  auto offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].offsets, (std::vector<TimeOffset>{{"C", 0, 2, 0}, {"D", 2000, 0, 0}}));
  record(first, started_at("B", t0 + 4ms, 1000));
  offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].offsets, (std::vector<TimeOffset>{{"A", 0, 3, 0}, {"B", 3000, 0, 0}}));
  EXPECT_TRUE(logs.messages(Level::Error).empty());
}

// A later start naming a sensor of a start still in progress takes that sensor: the
// earlier start goes on with the rest, and settles without it.
TEST_F(SynchronisedStartTest, AStartNamingASensorOfAStartInProgressTakesIt) {
  const auto first = start({"A", "B"});
  const auto t0 = clock.now();
  record(first, started_at("A", t0, 1000));
  const auto second = start({"B", "C"});
  auto offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u) << "A is all that is left of the first start";
  EXPECT_EQ(offsets[0].offsets, (std::vector<TimeOffset>{{"A", 0, 0, 0}}));

  record(second, started_at("B", t0 + 5ms, 1000));
  EXPECT_TRUE(offsets_sent().empty());
  record(second, started_at("C", t0 + 6ms, 1000));
  offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(ids(offsets[0]), (std::vector<std::string>{"B", "C"}));

  // Every sensor of a start taken by a later one: the earlier start is gone.
  start({"A", "B", "C"});
  EXPECT_EQ(handler.starts.size(), 1u);
}

// A sensor whose stream restarted (a mode or period change while sampling) reports a
// new start: the offsets of its own start go out anew, with no error.
TEST_F(SynchronisedStartTest, ARestartedStreamSendsTheOffsetsAnew) {
  const auto id = start({"A", "B"});
  const auto t0 = clock.now();
  record(id, started_at("A", t0, 1000));
  record(id, started_at("B", t0 + 2500us, 1000));
  ASSERT_EQ(offsets_sent().size(), 1u);

  record(id, started_at("A", t0 + 1s, 500));
  const std::vector<backend::StartTime> restarted = {started_at("A", t0 + 1s, 500), started_at("B", t0 + 2500us, 1000)};
  EXPECT_EQ(latest_records(), restarted);
  auto offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].offsets, backend::compute_start_time_offsets(restarted, clock, t0));
  EXPECT_EQ(offsets[0].offsets.at(0).offset_us, 1'000'000u);
  EXPECT_EQ(offsets[0].offsets.at(1).samples_n, 998u) << "B ran 997.5 ms before A's new stream";
  EXPECT_TRUE(logs.messages(Level::Error).empty());
  EXPECT_TRUE(logs.messages(Level::Warn).empty());
  EXPECT_TRUE(logs.contains(Level::Info, "Sensor A restarted sampling"));
}

// A restart of a sensor started by an earlier request than the latest is placed from
// its own start, in 64 bits however long after; a lone sensor's restart is not 0.
TEST_F(SynchronisedStartTest, ARestartedStreamOfAnEarlierStartIsPlacedFromThatStart) {
  const auto first = start({"A", "B"});
  const auto t0 = clock.now();
  clock.advance(1s);  // the records come later than the starts they tell
  record(first, started_at("A", t0, 1000));
  record(first, started_at("B", t0 + 2ms, 1000));
  ASSERT_EQ(offsets_sent().size(), 1u);
  const auto second = start({"C"});
  record(second, started_at("C", t0 + 10ms, 1000));
  auto offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].offsets, (std::vector<TimeOffset>{{"C", 0, 0, 0}}));

  const auto later = 2h + 7us;  // past what 32 bits of microseconds hold
  clock.advance(later);
  record(first, started_at("A", t0 + later, 1000));
  offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  ASSERT_EQ(ids(offsets[0]), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(offsets[0].offsets[0].offset_us, 7'200'000'007u);
  EXPECT_EQ(offsets[0].offsets[1].offset_us, 2000u);

  record(second, started_at("C", t0 + 10ms + 1500ms, 1000));
  offsets = offsets_sent();
  ASSERT_EQ(offsets.size(), 1u);
  EXPECT_EQ(offsets[0].offsets, (std::vector<TimeOffset>{{"C", 1'500'000, 0, 0}}));
  EXPECT_TRUE(logs.messages(Level::Error).empty());
}

TEST_F(SynchronisedStartTest, ARestartBeforeTheOthersStartedTakesItsNewStart) {
  const auto id = start({"A", "B"});
  const auto t0 = clock.now();
  record(id, started_at("A", t0, 1000));
  record(id, started_at("A", t0 + 1ms, 1000));
  EXPECT_TRUE(logs.messages(Level::Error).empty());
  EXPECT_EQ(latest_records()[0].start_time, t0 + 1ms);
  EXPECT_TRUE(offsets_sent().empty());
  record(id, started_at("B", t0, 1000));
  EXPECT_EQ(offsets_sent().size(), 1u);
}

// After a stop, or a start of nothing, a start record belongs to no start: one of no
// start at all is unexpected (a Warn), one of a start that has ended is dropped quietly.
TEST_F(SynchronisedStartTest, RecordsBelongingToNoStartAreDropped) {
  const auto empty = start({});
  EXPECT_TRUE(handler.sampling_started_at);
  const auto a = started_at("A", clock.now(), 1000);
  record(empty, a);
  record(0, a);
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{fmt::format("Unexpected sampling-start event: {}", util::dbg_pretty(a))});

  const auto id = start({"A", "B"});
  record(id, a);
  stop();
  record(id, started_at("B", clock.now(), 1000));
  not_started(id, "B", "refused");
  clock.advance(1h);
  ASSERT_TRUE(handle());
  EXPECT_TRUE(to_clients().empty()) << "a stopped start sends nothing";
  EXPECT_TRUE(handler.starts.empty());
  EXPECT_TRUE(logs.contains(Level::Debug, "Start record of B for start 2, which has ended or which it left: dropped"));
  EXPECT_EQ(logs.messages(Level::Warn).size(), 1u);
}

// Each answer counts for the start it names only: a record, refusal or lost record of
// a start the sensor has left for a later one, or of one a StopSampling ended, never
// stands for the later start, which waits for the sensor's own answer to it.
TEST_F(SynchronisedStartTest, AnAnswerCountsOnlyForTheStartItNames) {
  struct Case {
    const char* name;
    bool stop_between;  // a StopSampling between the two starts
    std::function<void(SynchronisedStartTest&, backend::StartId)> old_answer;
  };
  const Case cases[] = {
      {"the first start's record", false,
       [](SynchronisedStartTest& t, backend::StartId first) { t.record(first, started_at("A", t.clock.now(), 1000)); }},
      {"the first start's record, after a stop", true,
       [](SynchronisedStartTest& t, backend::StartId first) { t.record(first, started_at("A", t.clock.now(), 1000)); }},
      {"the first start's refusal", false,
       [](SynchronisedStartTest& t, backend::StartId first) { t.not_started(first, "A", "it did not answer"); }},
      {"the first start's refusal, after a stop", true,
       [](SynchronisedStartTest& t, backend::StartId first) { t.not_started(first, "A", "it did not answer"); }},
      {"the first start's lost record", false,
       [](SynchronisedStartTest& t, backend::StartId first) { t.time_lost(first, "A"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Fresh : SynchronisedStartTest {
      void TestBody() override {}
    } t;
    const auto first = t.start({"A", "B"});
    if (c.stop_between) t.stop();
    const auto t0 = t.clock.now();
    const auto second = t.start({"A"});
    (void)t.sent();  // what the first start settled with
    t.clock.advance(325ms);
    c.old_answer(t, first);
    auto s = t.sent();
    EXPECT_TRUE(s.offsets.empty()) << "nothing before the sensor's own answer to the second start";
    EXPECT_TRUE(s.errors.empty());

    // Its own start for the second request: offsets of a lone sensor, from its own start.
    t.clock.advance(25ms);
    t.record(second, started_at("A", t0 + 350ms, 1000));
    s = t.sent();
    ASSERT_EQ(s.offsets.size(), 1u);
    EXPECT_EQ(s.offsets[0].offsets, (std::vector<TimeOffset>{{"A", 0, 0, 0}}));
    EXPECT_TRUE(s.errors.empty());
    EXPECT_FALSE(t.logs.contains(Level::Info, "Sensor A restarted sampling"));
    EXPECT_TRUE(t.logs.contains(Level::Debug, "All sensors have started sampling"));
  }
}

// The Error names a sensor only for the start it refused: the first start's failure is
// not the second's, and the second's refusal is its own Error, after no offsets.
TEST_F(SynchronisedStartTest, AnErrorNamesOnlyTheStartTheSensorRefused) {
  const auto first = start({"A"}, 1000);
  const auto second = start({"A"}, 2000);
  not_started(first, "A", "it did not answer within 1200 ms");
  EXPECT_TRUE(to_clients().empty());
  record(second, started_at("A", clock.now(), 2000));
  EXPECT_EQ(offsets_sent().size(), 1u);

  const auto third = start({"A"}, 1000);
  const auto fourth = start({"A"}, 2000);
  record(third, started_at("A", clock.now(), 1000));
  EXPECT_TRUE(to_clients().empty());
  not_started(fourth, "A", "it refused to start: it answered ^Sampler busy");
  const auto s = sent();
  EXPECT_TRUE(s.offsets.empty());
  EXPECT_EQ(s.errors, std::vector<std::string>{
                          "Sensors that did not start sampling: A (it refused to start: it answered ^Sampler busy)"});
}

// A sensor that samples but lost its start record is not one that did not start: its own
// Error says so, and the Debug line of a complete start is not written.
TEST_F(SynchronisedStartTest, ASensorSamplingWithoutAStartTimeHasItsOwnError) {
  const auto id = start({"A", "B", "C"});
  record(id, started_at("A", clock.now(), 1000));
  time_lost(id, "B");
  not_started(id, "C", std::string(backend::kNoSuchSensor));
  const auto s = sent();
  ASSERT_EQ(s.offsets.size(), 1u);
  EXPECT_EQ(ids(s.offsets[0]), std::vector<std::string>{"A"});
  EXPECT_EQ(s.errors, (std::vector<std::string>{
                          "Sensors that did not start sampling: C (no sensor has this serial number)",
                          "Sensors that sample but whose start time is unknown: B (its start record was lost)"}));
  EXPECT_FALSE(logs.contains(Level::Debug, "All sensors have started sampling"));
  // Its stream started anew with a record: placed after all, and no Error again.
  record(id, started_at("B", clock.now() + 5ms, 1000));
  EXPECT_EQ(ids(offsets_sent().at(0)), (std::vector<std::string>{"A", "B"}));
}

// --- shut-down ---

// A backend that answers each GetSensorThreads with the next of `answers` (the last one
// again once they are used up; none at all when empty), during the handler's pauses.
// What it is sent is kept in `seen`.
void answer_sensor_threads(DispatcherTest& t, std::vector<std::vector<std::string>> answers,
                           std::vector<BackendCommand>& seen) {
  auto next = std::make_shared<std::size_t>(0);  // the step may run as a copy
  t.clock.on_sleep([&t, answers = std::move(answers), &seen, next](util::Duration) {
    for (auto& command : t.to_backend()) {
      if (std::holds_alternative<bc::GetSensorThreads>(command) && !answers.empty()) {
        ASSERT_TRUE(t.responses.send(br::SensorThreads{answers[std::min((*next)++, answers.size() - 1)]}));
      }
      seen.push_back(std::move(command));
    }
  });
}

// A fresh handler for each case of a table.
struct FreshHandler final : DispatcherTest {
  void TestBody() override {}
};

TEST(DispatcherExit, VeskExitStopsEverythingWaitsForTheSensorThreadsAndTellsTheTray) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> answers;
    util::Duration took;  // from the command to the exit
    std::size_t asked;  // GetSensorThreads sent
    std::vector<std::string> errors;
  };
  const std::string not_stopped = "has not stopped and closed within 3000 ms; it may go on sampling";
  const std::vector<Case> cases = {
      {"all ended by the pause's end", {{}}, 310ms, 1, {}},
      // One still waiting for its start's reply: the exit waits for it.
      {"the last ends at the third answer", {{"QO-1", "QO-2"}, {"QO-2"}, {}}, 330ms, 3, {}},
      {"one never ends", {{"QO-1", "QO-2"}, {"QO-2"}}, 3000ms, 0, {"Sensor QO-2 " + not_stopped}},
      {"no answer", {}, 3000ms, 1,
       {"The backend has not told within 3000 ms whether its sensors have stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshHandler t;
    std::vector<BackendCommand> seen;
    answer_sensor_threads(t, c.answers, seen);
    t.handler.sampling_started_at = t.clock.now();
    ASSERT_TRUE(t.commands.send(command::VeskExit{}));
    ASSERT_TRUE(t.disconnects.send("Q1"));
    t.tick();
    // The tray may end the process as soon as it has the exit.
    std::vector<std::string> errors_before_exit;
    t.ui.on_post([&] {
      if (t.logs.contains(Level::Info, "Vesk exiting ...")) errors_before_exit = t.logs.messages(Level::Error);
    });
    const auto before = t.clock.now();
    ASSERT_TRUE(t.handle());

    for (auto& command : t.to_backend()) seen.push_back(std::move(command));
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(std::vector<BackendCommand>(seen.begin(), seen.begin() + 4),
              (std::vector<BackendCommand>{forward(command::StopSampling{}), bc::ScanningEnable{false},
                                           bc::CloseAllDevices{}, bc::GetSensorThreads{}}));
    EXPECT_TRUE(std::all_of(seen.begin() + 4, seen.end(),
                            [](const BackendCommand& b) { return b == BackendCommand{bc::GetSensorThreads{}}; }));
    if (c.asked > 0) {
      EXPECT_EQ(seen.size() - 3, c.asked);
    }
    const auto events = t.to_clients();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(status_event(events).commands_received, 1u);
    EXPECT_EQ(t.clock.sleeps().at(0), 300ms);
    EXPECT_GE(t.clock.now() - before, c.took);
    EXPECT_LE(t.clock.now() - before, c.took + 10ms);
    EXPECT_EQ(t.ui.events(), std::vector<UiEvent>{UiEvent::HandlerExit()});
    EXPECT_EQ(errors_before_exit, c.errors);
    EXPECT_FALSE(t.handler.sampling_started_at);
    EXPECT_TRUE(t.handler.exited);
    // The waiting disconnect and tick are left untouched.
    EXPECT_EQ(t.handler.device_disconnects, 0u);
    EXPECT_EQ(t.poll_ticks.size(), 1u);
  }
}

TEST_F(DispatcherTest, VeskExitIgnoresAGoneTrayAndGoneClientsButNotAGoneBackend) {
  ui.close();
  events_out = {};
  std::vector<BackendCommand> seen;
  answer_sensor_threads(*this, {{}}, seen);
  ASSERT_TRUE(commands.send(command::VeskExit{}));
  EXPECT_TRUE(handle());

  backend_in = {};
  ASSERT_TRUE(commands.send(command::VeskExit{}));
  const auto result = handle();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), wire::VeskError::BackendFailed("sending on a closed channel"));
  EXPECT_EQ(clock.sleeps(), (std::vector<util::Duration>{300ms, 10ms}));  // only the first exit paused
}

// The pass that takes the exit tells the backend of no client that came or went with it:
// the exit has closed the sensors, and nothing may follow its last line.
TEST(DispatcherExit, ThePassOfTheExitTellsTheBackendOfNoClientThatCameOrWent) {
  struct Case {
    const char* name;
    std::size_t seen_before;  // clients a pass before the exit saw
    std::size_t with_exit;    // clients once the exit has arrived
  };
  const std::vector<Case> cases = {
      {"a client connects and sends the exit before a pass has counted it", 0, 1},
      {"the last client sends the exit and leaves", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshHandler t;
    t.clients = c.seen_before;
    ASSERT_TRUE(t.pass());
    (void)t.to_backend();

    std::vector<BackendCommand> seen;
    answer_sensor_threads(t, {{}}, seen);
    t.clients = c.with_exit;
    ASSERT_TRUE(t.commands.send(command::VeskExit{}));
    ASSERT_TRUE(t.pass());
    for (auto& command : t.to_backend()) seen.push_back(std::move(command));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), BackendCommand{bc::GetSensorThreads{}});
    EXPECT_EQ(t.logs.messages(Level::Info).back(), "Vesk exiting ...");
  }
}

// --- closed channels ---

TEST_F(DispatcherTest, ClosedChannelsEndTheCall) {
  struct Case {
    const char* name;
    std::function<void(DispatcherTest&)> arrange;
    wire::VeskError error;
    std::optional<std::pair<Level, std::string>> log;
  };
  const std::vector<Case> cases = {
      {"client_commands", [](DispatcherTest& t) { t.commands = {}; }, wire::VeskError::WebsocketServerError(),
       std::pair{Level::Warn, std::string("Disconnected from Websocket server, exiting ...")}},
      {"sensor_disconnects", [](DispatcherTest& t) { t.disconnects = {}; },
       wire::VeskError::UnknownOrOther("Disconnection-handler failed, exiting ..."),
       std::pair{Level::Error, std::string("Disconnection-handler failed, exiting ...")}},
      {"backend_responses", [](DispatcherTest& t) { t.responses = {}; },
       wire::VeskError::BackendFailed("receiving on a closed channel"), std::nullopt},
      {"poll_ticks", [](DispatcherTest& t) { t.ticks = {}; },
       wire::VeskError::UnknownOrOther("Sensor connect-handler failed, exiting ..."),
       std::pair{Level::Error, std::string("Sensor connect-handler failed, exiting ...")}},
      {"backend_commands on Connect",
       [](DispatcherTest& t) {
         t.backend_in = {};
         ASSERT_TRUE(t.commands.send(command::Connect{"Q1"}));
       },
       wire::VeskError::BackendFailed("sending on a closed channel"), std::nullopt},
      {"backend_commands on StartSampling",
       [](DispatcherTest& t) {
         t.backend_in = {};
         ASSERT_TRUE(t.commands.send(command::StartSampling{}));
       },
       wire::VeskError::BackendFailed("sending on a closed channel"),
       std::pair{Level::Error, std::string("Failed to reset usb sof registry: sending on a closed channel")}},
      {"backend_commands on a disconnect",
       [](DispatcherTest& t) {
         t.backend_in = {};
         ASSERT_TRUE(t.disconnects.send("Q1"));
       },
       wire::VeskError::BackendFailed("sending on a closed channel"), std::nullopt},
      {"backend_commands on the idle refresh",
       [](DispatcherTest& t) {
         t.backend_in = {};
         t.tick(5000ms);
       },
       wire::VeskError::BackendFailed("sending on a closed channel"),
       std::pair{Level::Error, std::string("Failed to connect new sensors: sending on a closed channel")}},
      {"server_events on VeskVersion",
       [](DispatcherTest& t) {
         t.events_out = {};
         ASSERT_TRUE(t.commands.send(command::VeskVersion{}));
       },
       wire::VeskError::WebsocketError(), std::nullopt},
      {"server_events on CheckStatus",
       [](DispatcherTest& t) {
         t.events_out = {};
         ASSERT_TRUE(t.commands.send(command::CheckStatus{}));
       },
       wire::VeskError::WebsocketError(), std::nullopt},
      {"server_events on DriverStatus",
       [](DispatcherTest& t) {
         t.events_out = {};
         ASSERT_TRUE(t.commands.send(command::Drivers{DriverCommand::DriverStatus}));
       },
       wire::VeskError::WebsocketError(), std::nullopt},
      {"server_events on the offsets",
       [](DispatcherTest& t) {
         t.events_out = {};
         ASSERT_TRUE(t.commands.send(command::StartSampling{{SensorStartCommand{"A", 1000, std::nullopt, std::nullopt}}}));
         ASSERT_TRUE(t.responses.send(br::SensorStarted{started_at("A", t.clock.now(), 1000), 1}));
       },
       wire::VeskError::BackendFailed("Failed to send time-offsets: sending on a closed channel"),
       std::pair{Level::Error, std::string("Failed to send time-offsets: sending on a closed channel")}},
      {"server_events on the Error of a sensor that did not start",
       [](DispatcherTest& t) {
         t.events_out = {};
         ASSERT_TRUE(t.commands.send(command::StartSampling{{SensorStartCommand{"A", 1000, std::nullopt, std::nullopt}}}));
         ASSERT_TRUE(t.responses.send(br::SensorNotStarted{"A", "refused", 1}));
       },
       wire::VeskError::WebsocketError(), std::nullopt},
      {"the tray on a tick",
       [](DispatcherTest& t) {
         t.ui.close();
         t.tick();
       },
       wire::VeskError::VeskUiEventLoopError("Tried to wake up a closed `EventLoop`"), std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case gets a fresh handler.
    struct Fresh : DispatcherTest {
      void TestBody() override {}
    } t;
    c.arrange(t);
    const auto result = t.handle();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    if (c.log) {
      EXPECT_TRUE(t.logs.contains(c.log->first, c.log->second)) << c.name;
    }
  }
}

// --- one pass: clients and pacing ---

TEST_F(DispatcherTest, ClientCountRisesAndFallsAreToldOnce) {
  struct Step {
    std::size_t clients;
    std::vector<BackendCommand> backend;
    util::Duration pause;
  };
  const std::vector<Step> steps = {
      {0, {}, 100ms},
      {1, {bc::ClientConnected{}}, 10ms},
      {3, {bc::ClientConnected{}}, 10ms},
      {2, {}, 10ms},
      {3, {bc::ClientConnected{}}, 10ms},
      {0, {bc::ClientDisconnected{}}, 100ms},
      {0, {}, 100ms},
  };
  std::size_t i = 0;
  for (const auto& s : steps) {
    clients = s.clients;
    const auto before = clock.sleeps().size();
    ASSERT_TRUE(pass());
    EXPECT_EQ(to_backend(), s.backend) << "step " << i;
    ASSERT_EQ(clock.sleeps().size(), before + 1) << "step " << i;
    EXPECT_EQ(clock.sleeps().back(), s.pause) << "step " << i;
    ++i;
  }
}

TEST_F(DispatcherTest, SamplingWithoutClientsIsStoppedOncePerLossOfClients) {
  clients = 2;
  ASSERT_TRUE(pass());
  handler.sampling_started_at = clock.now();
  clients = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pass());
  EXPECT_EQ(to_backend(), (std::vector<BackendCommand>{bc::ClientConnected{}, bc::ClientDisconnected{},
                                                       forward(command::StopSampling{})}));
  const auto infos = logs.messages(Level::Info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "No connections, stopping sampling"), 1);
  EXPECT_TRUE(handler.sampling_started_at);

  // Clients come back and leave again: one more stop.
  clients = 1;
  ASSERT_TRUE(pass());
  clients = 0;
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  EXPECT_EQ(to_backend(), (std::vector<BackendCommand>{bc::ClientConnected{}, bc::ClientDisconnected{},
                                                       forward(command::StopSampling{})}));
}

TEST_F(DispatcherTest, APassThatFailsLogsTheError) {
  commands = {};
  const auto result = pass();
  ASSERT_FALSE(result);
  EXPECT_TRUE(logs.contains(Level::Error, "Unhandled error: WebsocketServerError, exiting ..."));
  EXPECT_TRUE(clock.sleeps().empty());

  // A failed client notice ends the pass too.
  struct Fresh : DispatcherTest {
    void TestBody() override {}
  } t;
  t.backend_in = {};
  t.clients = 1;
  const auto notice = t.pass();
  ASSERT_FALSE(notice);
  EXPECT_EQ(notice.error(), wire::VeskError::BackendFailed("sending on a closed channel"));
}

TEST(CommandHandlerSettings, DisabledFirmwareUpdatesAreWarnedOf) {
  backend::testing::reset_vesk_settings();
  backend::VeskSettings settings;
  settings.fw_updates = false;
  {
    struct Fresh : DispatcherTest {
      void TestBody() override {}
    };
    ASSERT_TRUE(backend::store_vesk_settings(settings));
    Fresh t;
    EXPECT_TRUE(t.logs.contains(Level::Warn, "Firmware updates have been DISABLED"));
  }
  backend::testing::reset_vesk_settings();
}

}  // namespace
