#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "backend/not_started.h"
#include "backend/routing.h"
#include "backend/scanning.h"
#include "backend_harness.h"
#include "support/log_capture.h"
#include "wire/command.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::backend;
using namespace vesk_core::wire;
using namespace std::chrono_literals;
using vesk_core::logger::Level;
using vesk_core::wire::qo::QoSync;
using vesk_test::BackendHarness;
using vesk_test::FakeSensor;
using vesk_test::LogCapture;

const VeskError kCommandsClosed = VeskError::BackendFailed("receiving on a closed channel");

std::vector<std::string> instance_ids_of(const std::vector<BackendResponse>& responses) {
  for (const auto& r : responses) {
    if (const auto* s = std::get_if<backend_response::SensorInstances>(&r)) return s->instance_ids;
  }
  return {"<no SensorInstances>"};
}

TEST(BackendLoop, IdleWithoutSensorsOrContextsPausesByClientState) {
  VeskSettings none;
  none.use_tindrake = none.use_libusb = none.use_usbhid = false;
  BackendHarness h(none);
  LogCapture logs;
  h.send(backend_command::ConnectNewSensors{});
  auto ended = h.run([&](int cycle) {
    if (cycle == 2) h.send(backend_command::ClientConnected{});
    if (cycle == 4) h.send(backend_command::ClientDisconnected{});
    if (cycle == 5) h.close_commands();
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  EXPECT_EQ(h.clock.sleeps(), (std::vector<util::Duration>{200ms, 200ms, 20ms, 20ms, 200ms}));
  EXPECT_TRUE(logs.contains(Level::Debug, "Not starting the BLE scanner"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Clients are connected, so backend is now active"));
  EXPECT_TRUE(logs.contains(Level::Debug, "No clients are connected, so backend is sleeping"));
}

// Real time, but every pause an hour: a pause that a command does not end would hold
// the test up until its time-out.
class HourLongPauses final : public util::Clock {
 public:
  util::Instant now() const override { return std::chrono::steady_clock::now(); }
  util::WallTime wall_now() const override { return {}; }
  void sleep(util::Duration) const override { std::this_thread::sleep_for(1h); }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, util::Duration,
                const std::function<bool()>& ready) const override {
    cv.wait_for(lock, 1h, ready);
  }
};

TEST(BackendLoop, ACommandEndsThePauseEarly) {
  VeskSettings none;
  none.use_tindrake = none.use_libusb = none.use_usbhid = false;
  BackendHarness h(none);
  HourLongPauses clock;
  h.backend().env.clock = &clock;
  h.send(backend_command::ClientConnected{});
  std::thread client([&] {
    std::this_thread::sleep_for(50ms);  // the loop is in its pause by now, or soon
    h.send(backend_command::GetInstanceIds{});
    while (h.responses.size() == 0) std::this_thread::sleep_for(1ms);
    h.close_commands();
  });
  EXPECT_EQ(h.run().error(), kCommandsClosed);
  client.join();
  EXPECT_EQ(instance_ids_of(h.take_responses()), std::vector<std::string>{});
}

TEST(BackendLoop, RepeatedClientStateChangesNothing) {
  BackendHarness h;
  LogCapture logs;
  h.send(backend_command::ClientDisconnected{});
  h.send(backend_command::ClientConnected{});
  h.send(backend_command::ClientConnected{});
  h.close_commands();
  EXPECT_EQ(h.run().error(), kCommandsClosed);
  EXPECT_EQ(logs.messages(Level::Debug), (std::vector<std::string>{"Not starting the BLE scanner",
                                                                   "Clients are connected, so backend is now active"}));
}

TEST(BackendLoop, QueuedCommandsAreHandledBeforeTheClosedChannelEndsTheLoop) {
  BackendHarness h;
  h.send(backend_command::GetInstanceIds{});
  h.send(backend_command::GetInstanceIds{});
  h.close_commands();
  EXPECT_EQ(h.run().error(), kCommandsClosed);
  auto responses = h.take_responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(instance_ids_of(responses), std::vector<std::string>{});
  EXPECT_TRUE(h.clock.sleeps().empty());  // never idle: the commands came back to back
}

TEST(BackendLoop, ABurstOfCommandsIsDrainedBeforeSensorsArePolled) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      h.take_responses();
      h.tindrake().sensor("dev-1")->respond(sensor_response::StartedAt{1000, h.clock.now()});
      h.send(backend_command::GetInstanceIds{});
      h.send(backend_command::GetInstanceIds{});
    }
    if (cycle == 2) h.close_commands();
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  auto responses = h.take_responses();
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<backend_response::SensorInstances>(responses[0]));
  EXPECT_TRUE(std::holds_alternative<backend_response::SensorInstances>(responses[1]));
  EXPECT_TRUE(std::holds_alternative<backend_response::SensorStarted>(responses[2]));
  EXPECT_EQ(instance_ids_of(responses), std::vector<std::string>{"dev-1"});
}

TEST(BackendLoop, ALiveSensorIsAskedEvery2000MsAndStays) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  std::vector<std::size_t> checks_at;  // status checks seen after cycles 10, 11, 21, 100
  auto ended = h.run([&](int cycle) {
    auto sensor = h.tindrake().sensor("dev-1");
    if (cycle == 10 || cycle == 11 || cycle == 21 || cycle == 100) {
      checks_at.push_back(sensor->count<sensor_message::StatusCheck>());
    }
    if (cycle == 100) h.close_commands();
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  // One pause is 200 ms: the pass of cycle 11 is the first with 2000 ms behind it.
  EXPECT_EQ(checks_at, (std::vector<std::size_t>{0, 1, 2, 9}));
}

struct SilenceCase {
  int extra_ms;  // how much later than 5000 ms after its last reply the pass comes
  bool removed;
};

class BackendSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(BackendSilence, ASensorSilentForMoreThan5000MsFailsTheStatusPass) {
  vesk_test::FakeDevice device = vesk_test::tindrake_device("dev-1", "SN1");
  device.behaviour.answers_status_checks = false;
  BackendHarness h;
  h.tindrake().add(device);
  LogCapture logs;
  h.send(backend_command::ConnectNewSensors{});
  std::vector<std::string> active_after_pass;
  auto ended = h.run([&](int cycle) {
    auto sensor = h.tindrake().sensor("dev-1");
    if (cycle == 5) sensor->respond(sensor_response::Ack{});  // read at 1000 ms
    if (cycle == 10) h.clock.advance(std::chrono::milliseconds(GetParam().extra_ms));
    if (cycle == 31) {  // the pass of 6000 ms (plus the extra)
      active_after_pass = h.active_ids();
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  const auto sensor = h.tindrake().sensor("dev-1");
  const std::string silence = fmt::format("Sensor (Id: dev-1) has not responded for {} ms", 5000 + GetParam().extra_ms);
  if (GetParam().removed) {
    EXPECT_TRUE(active_after_pass.empty());
    EXPECT_TRUE(logs.contains(Level::Error, silence));
    EXPECT_TRUE(logs.contains(Level::Warn, "Sensor (Id: dev-1) has too many errors 1"));
    EXPECT_EQ(sensor->count<sensor_message::FailedStatusCheck>(), 1u);
    EXPECT_EQ(sensor->count<sensor_message::StatusCheck>(), 2u);
  } else {
    EXPECT_EQ(active_after_pass, std::vector<std::string>{"dev-1"});
    EXPECT_TRUE(logs.messages(Level::Error).empty());
    EXPECT_EQ(sensor->count<sensor_message::StatusCheck>(), 3u);
  }
}

INSTANTIATE_TEST_SUITE_P(AtTheLimit, BackendSilence, ::testing::Values(SilenceCase{0, false}, SilenceCase{1, true}));

TEST(BackendLoop, SensorsWaitingForTheirIdentityWaitSideBySideAndTheLoopGoesOn) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  std::vector<std::string> active_after_pass;
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      // Two sensors whose identities never complete: both given up after 3.1 s, while
      // the loop goes on polling (and status-checking dev-1) every 100 ms.
      for (const char* id : {"dev-2", "dev-3"}) {
        auto slow = vesk_test::tindrake_device(id, "SN-slow");
        slow.complete_at_open = false;
        h.tindrake().add(slow);
      }
      h.send(backend_command::ConnectNewSensors{});
    }
    if (cycle == 2) {
      active_after_pass = h.active_ids();
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  EXPECT_EQ(h.clock.sleeps().size(), 1u + 31u + 1u);
  EXPECT_EQ(active_after_pass, std::vector<std::string>{"dev-1"});
  EXPECT_EQ(h.tindrake().sensor("dev-1")->count<sensor_message::StatusCheck>(), 1u);
  EXPECT_TRUE(logs.messages(Level::Error).size() == 2u);  // the two failed registrations only
  for (const char* id : {"dev-2", "dev-3"}) {
    EXPECT_EQ(h.tindrake().sensor(id)->messages(),
              std::vector<SensorMessage>{wire::Command{wire::command::CloseDevice{id}}});
  }
}

// A Ze Rezedi sensor's thread learns its identity from the device's records, which a
// slow or faulty sensor takes seconds to give (or never gives).
struct SlowIdentityCase {
  const char* name;
  std::optional<util::Duration> identity_after;  // none: never learned
  std::optional<util::Duration> thread_ends_after;
};

class BackendSlowIdentity : public ::testing::TestWithParam<SlowIdentityCase> {};

TEST_P(BackendSlowIdentity, ACommandIsAnsweredWithinOnePauseWhileASensorRegisters) {
  BackendHarness h;
  auto device = vesk_test::hid_device("hid-1", "ZR1");
  device.complete_at_open = false;
  h.usbhid().add(device);
  h.send(backend_command::ClientConnected{});
  h.send(backend_command::ConnectNewSensors{});
  const util::Instant start = h.clock.now();
  std::optional<util::Instant> asked_at, answered_at;
  std::vector<wire::ServerEvent> events;
  std::vector<std::string> listed_at_end;
  std::vector<util::Duration> held_back_until;
  // Runs after every pause, whatever the loop paused for.
  auto step = [&] {
    const util::Instant now = h.clock.now();
    for (auto& event : h.take_events()) events.push_back(std::move(event));
    if (asked_at && !answered_at && !events.empty()) answered_at = now;
    if (!asked_at && now - start >= 500ms) {
      h.send(backend_command::GetDevicesInfo{});
      h.send(backend_command::ForwardToSensors{wire::Command{wire::command::StopSampling{}}});
      asked_at = now;
    }
    const auto learned = GetParam().identity_after;
    if (learned && now - start >= *learned) {
      if (auto sensor = h.usbhid().sensor("hid-1")) sensor->complete_identity(device.facts);
    }
    const auto ends = GetParam().thread_ends_after;
    if (ends && now - start >= *ends) {
      if (auto sensor = h.usbhid().sensor("hid-1")) sensor->vanish();
    }
    if (now - start >= 5s) {
      listed_at_end = h.active_ids();
      for (const auto& pending : h.backend().sensors.pending()) held_back_until.push_back(pending.deadline - start);
      h.close_commands();
    }
  };
  h.on_identity_wait([&](int) { step(); });
  EXPECT_EQ(h.run([&](int) { step(); }).error(), kCommandsClosed);

  ASSERT_TRUE(asked_at && answered_at);
  // The answer was sent right after the pause the command ended; the step sees it
  // after the next pause.
  EXPECT_LE(*answered_at - *asked_at, 2 * 20ms);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), wire::ServerEvent::ok(wire::event::DevicesInfo{{}}));
  const auto sensor = h.usbhid().sensor("hid-1");
  ASSERT_TRUE(sensor);
  // A command for every sensor reaches one whose registration waits.
  const SensorMessage stop = wire::Command{wire::command::StopSampling{}};
  ASSERT_FALSE(sensor->messages().empty());
  EXPECT_EQ(sensor->messages().front(), stop);
  if (GetParam().identity_after) {
    EXPECT_EQ(listed_at_end, std::vector<std::string>{"hid-1"});
    EXPECT_EQ(events.back(), wire::ServerEvent::ok(wire::event::DevicesInfo{{"hid-1"}}));
  } else if (GetParam().thread_ends_after) {
    // Given up within a pause of the thread's end, not 3.1 s after its start.
    EXPECT_TRUE(listed_at_end.empty());
    EXPECT_EQ(sensor->messages(), std::vector<SensorMessage>{stop});
    ASSERT_EQ(held_back_until.size(), 1u);
    EXPECT_LE(held_back_until[0], *GetParam().thread_ends_after + 20ms + kPendingDelay);
  } else {
    EXPECT_TRUE(listed_at_end.empty());
    EXPECT_EQ(sensor->messages(),
              (std::vector<SensorMessage>{stop, wire::Command{wire::command::CloseDevice{"hid-1"}}}));
    EXPECT_EQ(held_back_until, std::vector<util::Duration>{3100ms + kPendingDelay});
  }
}

INSTANTIATE_TEST_SUITE_P(Identity, BackendSlowIdentity,
                         ::testing::Values(SlowIdentityCase{"LearnedAfter2s", 2s, std::nullopt},
                                           SlowIdentityCase{"NeverLearned", std::nullopt, std::nullopt},
                                           SlowIdentityCase{"ThreadEndsFirst", std::nullopt, 1s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackendLoop, StartReportsBecomeSensorStartedAndOtherRepliesAreLogged) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  const auto at = h.clock.now();
  const QoSync sync{at, 120, 5'000'000, 77};
  auto ended = h.run([&](int cycle) {
    auto sensor = h.tindrake().sensor("dev-1");
    if (cycle == 1) {
      h.take_responses();
      sensor->respond(sensor_response::StartedQo{1000, 2, sync, 1500, 7});
    }
    if (cycle == 2) sensor->respond(sensor_response::StartedAt{250, at, 8});
    if (cycle == 3) sensor->respond(sensor_response::StartDelay{250ms});
    if (cycle == 4) sensor->respond(sensor_response::Nil{});
    if (cycle == 5) sensor->respond(sensor_response::StartTimeLost{9});
    if (cycle == 6) h.close_commands();
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  // Each with the start it answers.
  EXPECT_EQ(h.take_responses(),
            (std::vector<BackendResponse>{
                backend_response::SensorStarted{StartTime{"SN1", 1000, std::nullopt, 2, sync, 1500}, 7},
                backend_response::SensorStarted{StartTime{"SN1", 250, at, std::nullopt, std::nullopt, std::nullopt}, 8},
                backend_response::SensorStartTimeLost{"SN1", 9}}));
  EXPECT_EQ(logs.messages(Level::Warn),
            (std::vector<std::string>{"Unhandled sensor-response message: StartDelay(250ms) for sensor: \"dev-1\"",
                                      "Unhandled sensor-response message: Nil for sensor: \"dev-1\""}));
}

class BackendThreadEnd : public ::testing::TestWithParam<bool> {};

TEST_P(BackendThreadEnd, AnEndedSensorThreadIsRemovedAndReported) {
  const bool throws = GetParam();
  auto device = vesk_test::tindrake_device("dev-1", "SN1");
  device.behaviour.throws_on_start = throws;
  BackendHarness h;
  h.tindrake().add(device);
  LogCapture logs;
  h.send(backend_command::ConnectNewSensors{});
  std::vector<std::string> active_before, active_after;
  std::optional<std::string> reported;
  auto ended = h.run([&](int cycle) {
    auto sensor = h.tindrake().sensor("dev-1");
    if (cycle == 1) {
      active_before = h.active_ids();
      if (!throws) sensor->vanish();
      // Sent once the thread has let go of everything.
      if (auto report = h.disconnects.recv_timeout(10s)) reported = *report;
    }
    if (cycle == 2) {
      active_after = h.active_ids();
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  // A handler that throws may end before the loop polls it once.
  if (!throws) {
    EXPECT_EQ(active_before, std::vector<std::string>{"dev-1"});
  }
  EXPECT_TRUE(active_after.empty());
  ASSERT_EQ(h.backend().sensors.vanished().size(), 1u);
  EXPECT_EQ(h.backend().sensors.vanished()[0].instance_id, "dev-1");
  EXPECT_EQ(reported, "dev-1");
  EXPECT_TRUE(h.take_disconnects().empty());
  EXPECT_TRUE(logs.contains(Level::Warn, "Sensor handler for \"dev-1\" has terminated, with error: Disconnected"));
  EXPECT_TRUE(logs.contains(Level::Info, "Device finished (id: \"dev-1\")"));
  EXPECT_EQ(logs.contains(Level::Error, "Sensor handler for \"dev-1\" failed: the fake sensor broke"), throws);
}

INSTANTIATE_TEST_SUITE_P(ReturnsOrThrows, BackendThreadEnd, ::testing::Bool());

std::optional<std::vector<std::string>> sensor_threads_of(const std::vector<BackendResponse>& responses) {
  std::optional<std::vector<std::string>> last;
  for (const auto& r : responses) {
    if (const auto* s = std::get_if<backend_response::SensorThreads>(&r)) last = s->running;
  }
  return last;
}

// What the service's end waits on: every sensor thread that has not ended, named by its
// sensor's serial number.
TEST(BackendLoop, SensorThreadsNamesEveryThreadNotEndedYet) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
  h.send(backend_command::ConnectNewSensors{});
  std::vector<std::optional<std::vector<std::string>>> answers;
  std::chrono::steady_clock::time_point give_up;
  auto ended = h.run(
      [&](int cycle) {
        if (cycle > 1) answers.push_back(sensor_threads_of(h.take_responses()));
        if (cycle == 2) {
          h.tindrake().sensor("dev-1")->vanish();
          ASSERT_TRUE(h.disconnects.recv_timeout(10s));
          give_up = std::chrono::steady_clock::now() + 30s;
        }
        // Its thread is over only just after it has told of its end, whenever it next
        // runs: asked until then, in real time, however many passes that takes.
        if (cycle > 2) {
          if (answers.back() == std::vector<std::string>{"SN2"} || std::chrono::steady_clock::now() > give_up) {
            return h.close_commands();
          }
          std::this_thread::sleep_for(1ms);
        }
        h.send(backend_command::GetSensorThreads{});
      },
      std::numeric_limits<int>::max());
  EXPECT_EQ(ended.error(), kCommandsClosed);
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers[0], (std::vector<std::string>{"SN1", "SN2"}));
  EXPECT_EQ(answers.back(), std::vector<std::string>{"SN2"});
}

// Scanning is off only at the service's end, once every sensor has been closed: the
// last scan's list must not open them again.
TEST(BackendScanningOff, NoSensorIsOpenedWhileScanningIsOff) {
  const std::vector<std::pair<const char*, BackendCommand>> cases = {
      {"connection pass", backend_command::ConnectNewSensors{}},
      {"by instance id", backend_command::ConnectBySerial{"dev-1"}},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    BackendHarness h;
    h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
    ASSERT_TRUE(get_current_sensors(h.backend()));  // the last scan saw it
    h.send(backend_command::ScanningEnable{false});
    h.send(command);
    h.send(command);
    EXPECT_EQ(h.run({}, 3).error(), kCommandsClosed);
    EXPECT_TRUE(h.tindrake().opened.empty());
    EXPECT_TRUE(h.backend().sensors.active().empty());
  }
}

TEST(BackendLoop, EndOfLoopClosesTheSensorsAndJoinsTheirThreads) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.usbhid().add(vesk_test::hid_device("hid-1", "ZR1"));
  h.send(backend_command::ConnectNewSensors{});
  auto ended = h.run({}, 3);
  EXPECT_EQ(ended.error(), kCommandsClosed);
  for (const auto& sensor : {h.tindrake().sensor("dev-1"), h.usbhid().sensor("hid-1")}) {
    ASSERT_NE(sensor, nullptr);
    EXPECT_TRUE(sensor->wait_returned(0s));  // joined before run_backend returned
  }
  EXPECT_TRUE(h.backend().sensors.active().empty());
}

struct FailedReply {
  const char* name;
  BackendCommand command;
  bool drop_events;  // else the command handler's responses end is dropped
  std::optional<VeskError> error;  // none: the loop ends without one
  std::string log_line;
};

class BackendFailedReply : public ::testing::TestWithParam<FailedReply> {};

TEST_P(BackendFailedReply, EndsTheLoop) {
  const auto& c = GetParam();
  BackendHarness h;
  LogCapture logs;
  if (c.drop_events) {
    h.events = {};
  } else {
    h.responses = {};
  }
  h.send(c.command);
  h.send(backend_command::GetInstanceIds{});  // never handled
  auto ended = h.run({}, 5);
  if (c.error) {
    EXPECT_EQ(ended.error(), *c.error);
  } else {
    EXPECT_TRUE(ended) << fmt::format("{}", ended.error());
  }
  EXPECT_TRUE(h.clock.sleeps().empty());
  if (!c.log_line.empty()) {
    EXPECT_TRUE(logs.contains(Level::Error, c.log_line));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BackendFailedReply,
    ::testing::Values(FailedReply{"GetDevicesInfo", backend_command::GetDevicesInfo{}, true, std::nullopt,
                                  "Failed to send devices info: WebsocketError"},
                      FailedReply{"GetInstanceIds", backend_command::GetInstanceIds{}, false, std::nullopt,
                                  "Failed to get a list of sensor instance ids: SendError { .. }"},
                      FailedReply{"DetectDriverStatus", backend_command::DetectDriverStatus{}, false,
                                  VeskError::BackendFailed("sending on a closed channel"), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackendLoop, DriverDetectionAndAnIgnoredConnectSensor) {
  BackendHarness h;
  h.usb_access.rule_installed = true;
  h.send(backend_command::DetectDriverStatus{});
  h.send(backend_command::ConnectSensor{SensorId{}});
  LogCapture logs;
  EXPECT_EQ(h.run({}, 1).error(), kCommandsClosed);
  EXPECT_EQ(h.take_responses(),
            std::vector<BackendResponse>{backend_response::DriverStatus{wire::DriverInstallState::Installed}});
  ASSERT_EQ(logs.messages(Level::Warn).size(), 1u);
  EXPECT_TRUE(logs.messages(Level::Warn)[0].starts_with("Backend is ignoring: ConnectSensor(SensorId {"));
}

// The barrier waits only for sensors that will arrive: the connected Qo sensors of the
// start. A Ze Rezedi sensor, a Qo sensor not connected or a serial no sensor has would
// keep every Qo sensor waiting until the time-out and starting on a frame of its own.
TEST(BackendLoop, ABarrierGenerationExpectsTheConnectedQoSensorsOfTheStart) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
  h.usbhid().add(vesk_test::hid_device("hid-1", "ZR1"));
  h.send(backend_command::ConnectNewSensors{});
  struct Case {
    std::vector<std::string> serials;
    std::set<std::string, std::less<>> expected;
  };
  const std::vector<Case> cases{
      {{"SN1", "SN2", "SN1"}, {"SN1", "SN2"}},
      {{"SN1", "ZR1", "SN2"}, {"SN1", "SN2"}},
      {{"SN-X", "SN2"}, {"SN2"}},
      {{"ZR1"}, {}},
      {{}, {}},
  };
  std::vector<std::set<std::string, std::less<>>> seen;
  auto ended = h.run([&](int cycle) {
    if (cycle > 1) {
      auto barrier = h.backend().sof_barrier.snapshot();
      ASSERT_TRUE(barrier);
      EXPECT_EQ(barrier->generation, static_cast<std::uint64_t>(cycle - 1));
      seen.push_back(barrier->expected_ids);
    }
    if (cycle <= static_cast<int>(cases.size())) {
      h.send(backend_command::StartNewSofBarrier{cases[static_cast<std::size_t>(cycle - 1)].serials});
    } else {
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].expected) << "case " << i;
}

// A start whose serials name no connected Qo sensor has nobody to meet: it keeps no
// meeting, however many such starts come, and a start that follows still meets.
TEST(BackendLoop, StartsWithNoQoSensorToMeetKeepNoMeeting) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.usbhid().add(vesk_test::hid_device("hid-1", "ZR1"));
  h.send(backend_command::ConnectNewSensors{});
  const std::vector<std::vector<std::string>> cases{{}, {"SN-X", "SN-Y"}, {"ZR1"}, {"ZR1", "SN-X"}};
  constexpr int kStarts = 10'000;
  std::vector<std::size_t> kept;
  std::optional<device_sync::BarrierState> after_real_start;
  auto ended = h.run([&](int cycle) {
    if (cycle > 1 && cycle <= static_cast<int>(cases.size()) + 1) {
      kept.push_back(h.backend().sof_barrier.snapshot().value().meetings.size());
    }
    if (cycle <= static_cast<int>(cases.size())) {
      for (int i = 0; i < kStarts; ++i) {
        h.send(backend_command::StartNewSofBarrier{cases[static_cast<std::size_t>(cycle - 1)]});
      }
    } else if (cycle == static_cast<int>(cases.size()) + 1) {
      h.send(backend_command::StartNewSofBarrier{{"SN1", "SN-X"}});
    } else {
      after_real_start = h.backend().sof_barrier.snapshot().value();
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  EXPECT_EQ(kept, std::vector<std::size_t>(cases.size(), 1u)) << "only the latest, decided, is kept";
  ASSERT_TRUE(after_real_start);
  EXPECT_EQ(after_real_start->generation, cases.size() * kStarts + 1);
  EXPECT_EQ(after_real_start->meetings.size(), 1u);
  EXPECT_EQ(after_real_start->expected_ids, (std::set<std::string, std::less<>>{"SN1"}));
  EXPECT_FALSE(after_real_start->result);
}

// The command handler asks for the list when it hears of a thread's end: the list it
// gets is already without that sensor, and no second list follows to correct it.
TEST(BackendLoop, TheListAskedForAfterAThreadEndedIsTheOneWithoutItsSensor) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
  h.send(backend_command::ConnectNewSensors{});
  std::vector<std::string> active;
  auto ended = h.run([&](int cycle) {
    if (cycle == 2) {
      (void)h.take_events();
      h.tindrake().sensor("dev-1")->vanish();
      EXPECT_TRUE(h.disconnects.recv_timeout(10s));
      h.send(backend_command::GetDevicesInfo{});
    }
    if (cycle == 5) {
      active = h.active_ids();
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  std::vector<std::vector<std::string>> lists;
  for (const auto& e : h.take_events()) {
    if (const auto* list = std::get_if<wire::event::DevicesInfo>(e.ok_event())) lists.push_back(list->device_instance_id);
  }
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"dev-2"}}));
  EXPECT_EQ(active, std::vector<std::string>{"dev-2"});
}

// The backend tells the command handler of each requested sensor whose start cannot
// come: a serial no sensor has at once, a sensor whose thread ends before its start
// record when it ends (it also leaves the barrier, so the others need not wait for
// it), and a sensor's own refusal. A sensor that started, or was never asked, or was
// stopped, ends with no such report.
TEST(BackendLoop, StartsThatCannotHappenAreReported) {
  BackendHarness h;
  for (const char* n : {"1", "2", "3", "4"}) {
    h.tindrake().add(vesk_test::tindrake_device(std::string("dev-") + n, std::string("SN") + n));
  }
  h.send(backend_command::ConnectNewSensors{});
  const QoSync sync{h.clock.now(), 120, 5'000'000, 77};
  const std::vector<std::string> serials = {"SN1", "SN2", "SN-X", "SN3", "SN4"};
  wire::command::StartSampling start;
  for (const auto& s : serials) start.sensors.push_back(SensorStartCommand{s, 1000, std::nullopt, std::nullopt});
  start.start_id = 4;
  std::optional<std::set<std::string, std::less<>>> expected_after_loss;
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      (void)h.take_responses();
      h.send(backend_command::StartNewSofBarrier{serials});
      h.send(backend_command::ForwardToSensors{wire::Command{start}});
    }
    if (cycle == 2) {
      h.tindrake().sensor("dev-1")->respond(sensor_response::StartedQo{1000, 2, sync, 1500, 4});
      h.tindrake().sensor("dev-3")->respond(sensor_response::SensorNotStarted{"SN3", "refused the start", 4});
      // An answer to an earlier start: the sensor still owes this one.
      h.tindrake().sensor("dev-4")->respond(sensor_response::SensorNotStarted{"SN4", "refused an earlier start", 3});
    }
    if (cycle == 3) {
      h.tindrake().sensor("dev-2")->vanish();
      EXPECT_TRUE(h.disconnects.recv_timeout(10s));
    }
    if (cycle == 5) {
      expected_after_loss = h.backend().sof_barrier.snapshot().value().expected_ids;
      for (const char* n : {"1", "3", "4"}) {
        h.tindrake().sensor(std::string("dev-") + n)->vanish();
        EXPECT_TRUE(h.disconnects.recv_timeout(10s));
      }
    }
    if (cycle == 8) h.close_commands();
  });
  EXPECT_EQ(ended.error(), kCommandsClosed);
  EXPECT_EQ(h.take_responses(),
            (std::vector<BackendResponse>{
                backend_response::SensorNotStarted{"SN-X", std::string(kNoSuchSensor), 4},
                backend_response::SensorStarted{StartTime{"SN1", 1000, std::nullopt, 2, sync, 1500}, 4},
                backend_response::SensorNotStarted{"SN3", "refused the start", 4},
                backend_response::SensorNotStarted{"SN4", "refused an earlier start", 3},
                backend_response::SensorNotStarted{"SN2", std::string(kSensorLostBeforeStart), 4},
                backend_response::SensorNotStarted{"SN4", std::string(kSensorLostBeforeStart), 4}}));
  EXPECT_EQ(expected_after_loss, (std::set<std::string, std::less<>>{"SN1", "SN3", "SN4"}));
}

// However a sensor leaves, a start it owes is told at once, and once: when its thread
// ends, and when the scan (once a second) no longer sees it, before or after its thread
// has ended, at every phase of the scans. A sensor the scan removes ends its thread only
// later, when no one reads its replies any more.
TEST(BackendLoop, ASensorLeavingAtAnyPhaseOfTheScansTellsItsPendingStartAtOnce) {
  constexpr int kCyclesPerScan = 5;  // the loop's 200 ms pauses without clients: a scan a second
  struct Case {
    bool thread_ends;  // its thread ends as it leaves; else only once it is closed
    int phase;         // cycles after a scan
  };
  std::vector<Case> cases;
  for (const bool thread_ends : {false, true}) {
    for (int phase = 0; phase < kCyclesPerScan; ++phase) cases.push_back({thread_ends, phase});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("thread ends: {}, phase {}", c.thread_ends, c.phase));
    BackendHarness h;
    h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
    h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
    h.send(backend_command::ConnectNewSensors{});
    wire::command::StartSampling start;
    for (const char* s : {"SN1", "SN2"}) start.sensors.push_back(SensorStartCommand{s, 1000, std::nullopt, std::nullopt});
    start.start_id = 7;
    const int leaves_at = 2 * kCyclesPerScan + c.phase;
    std::vector<std::pair<int, BackendResponse>> told;
    std::optional<std::set<std::string, std::less<>>> expected_after;
    std::vector<std::string> active;
    auto ended = h.run([&](int cycle) {
      for (auto& r : h.take_responses()) told.emplace_back(cycle, std::move(r));
      if (cycle == kCyclesPerScan) {
        told.clear();
        h.send(backend_command::StartNewSofBarrier{{"SN1", "SN2"}});
        h.send(backend_command::ForwardToSensors{wire::Command{start}});
      }
      if (cycle == leaves_at) {
        h.tindrake().remove("dev-2");
        if (c.thread_ends) {
          h.tindrake().sensor("dev-2")->vanish();
          EXPECT_TRUE(h.disconnects.recv_timeout(10s));
        }
      }
      if (cycle == leaves_at + kCyclesPerScan + 1) {
        expected_after = h.backend().sof_barrier.snapshot().value().expected_ids;
      }
      if (cycle % kCyclesPerScan == 0) h.send(backend_command::ConnectNewSensors{});
      if (cycle == 5 * kCyclesPerScan) {
        active = h.active_ids();
        h.close_commands();
      }
    });
    EXPECT_EQ(ended.error(), kCommandsClosed);
    ASSERT_EQ(told.size(), 1u);
    const BackendResponse lost = backend_response::SensorNotStarted{"SN2", std::string(kSensorLostBeforeStart), 7};
    EXPECT_EQ(told[0].second, lost);
    EXPECT_LE(told[0].first, leaves_at + kCyclesPerScan) << "told by the scan after it left at the latest";
    EXPECT_EQ(expected_after, (std::set<std::string, std::less<>>{"SN1"})) << "it left the barrier";
    EXPECT_EQ(active, std::vector<std::string>{"dev-1"});
  }
}

}  // namespace
