/*
 * Drives run_command_handler on its own thread against a scripted backend, fake clocks and a fake
 * tray, and checks how it starts, replaces and ends its backend and ticker threads. A fixture owns
 * the fakes and the test's channel ends; a test prepares the fakes, calls start(), acts through
 * the channels, the script and the ticker clock, and polls what was recorded for the effect. After
 * join() the outcome and records can be read without waiting. The last test runs the ticker's loop
 * alone, in the test's own thread, on a clock with scripted overruns.
 */
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "server/command_handler/command_handler.h"
#include "server/command_handler/scripted_backend.h"
#include "server/command_handler/test_clocks.h"
#include "support/fake_system_update_page.h"
#include "support/fake_ui_events.h"
#include "support/fake_usb_device_access.h"
#include "support/log_capture.h"
#include "wire/command.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::server;
using namespace vesk_core::wire;
using namespace vesk_core::server::command_handler;
using namespace std::chrono_literals;
using logger::Level;
namespace bc = backend::backend_command;
using backend::BackendCommand;

// Polls a condition that another thread will make true. The limit is 30 s of real time, since the
// fake time moves with the handler's own pauses; on a timeout it returns false and leaves the
// failure to the caller's assertion.
template <class Pred>
bool wait_until(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds everything the handler thread refers to, so the thread must have ended before the members
// are destroyed. Tests that finish normally join it themselves; the destructor covers those that a
// failed ASSERT left early.
class SupervisionTest : public ::testing::Test {
 public:
  // Running means that the thread has not stored a result yet. False and True are the return value
  // of run_command_handler, and Fatal stands for a FatalStop it threw.
  enum Outcome { Running = -1, False = 0, True = 1, Fatal = 2 };

  ~SupervisionTest() override {
    if (thread_.joinable()) {
      // The order of release matters less than doing all three before the join: a held backend, a
      // ticker waiting on its clock or an open commands channel could each keep the handler from
      // ending.
      script.finish_all();
      ticker_clock.open();
      commands = {};
      thread_.join();
    }
  }

  // `queued` is waiting for the handler before its thread runs: a thread the machine
  // runs late finds it there at its first pass.
  void start(std::vector<Command> queued = {}) {
    auto [commands_tx, commands_rx] = util::channel<Command>();
    // A failed ASSERT returns from start() alone, before the thread exists; the destructor then
    // finds nothing to join.
    for (auto& command : queued) ASSERT_TRUE(commands_tx.send(std::move(command)));
    auto [events_tx, events_rx] = util::channel<ServerEvent>();
    commands = std::move(commands_tx);
    events = std::move(events_rx);
    HandlerEnvironment env;
    env.clock = &loop_clock;
    env.ticker_clock = &ticker_clock;
    env.start_backend = script.starter();
    env.active_client_count = [this]() -> std::size_t {
      // Lets a test throw from inside the command loop, at a place where the handler calls out to
      // its environment.
      if (count_throws) throw std::runtime_error("client list unreadable");
      return clients.load();
    };
    env.driver_status = &driver;
    env.usb_device_access = &usb;
    env.system_update_page = &page;
    // The environment is copied into the thread, but the fakes it points to stay in the fixture.
    // Both channel ends are moved in, so they close when the handler lets go of them.
    thread_ = std::thread([this, rx = std::move(commands_rx), tx = std::move(events_tx), env]() mutable {
      try {
        outcome = run_command_handler(std::move(rx), std::move(tx), ui.proxy(), backend::kBuiltInSettings, env) ? True : False;
      } catch (const FatalStop& e) {
        // The text is stored before the outcome. It is a plain string, so a test may read it after
        // join(), not while the thread runs.
        fatal_text = e.what();
        outcome = Fatal;
      }
    });
  }

  // Lets the TICKER run freely so that it can end, and waits for run_command_handler.
  Outcome join() {
    // Does not close the commands channel, so a test that calls it directly also proves that the
    // handler ends without the server going away.
    script.finish_all();
    ticker_clock.open();
    thread_.join();
    return outcome.load();
  }
  // Ends the command loop as a gone server would, and waits.
  Outcome close_commands_and_join() {
    // Dropping the last sender is how the handler learns that the server is gone; it has to happen
    // before join() blocks.
    commands = {};
    return join();
  }

  // The count is checked first because at(i) throws for a backend that is not built yet. `ran`
  // turns true after the backend has taken what was queued for it, so received_before_run is final
  // by then.
  bool backend_running(std::size_t i) {
    return wait_until([&] { return script.count() > i && script.at(i).ran; });
  }
  bool log_seen(Level level, const std::string& text) {
    return wait_until([&] { return logs.contains(level, text); });
  }
  // Looks for the command anywhere in the record, so it says nothing about order or about how
  // often it came.
  bool backend_got(std::size_t i, const BackendCommand& command) {
    return wait_until([&] {
      if (script.count() <= i) return false;
      const auto got = script.at(i).received;
      return std::find(got.begin(), got.end(), command) != got.end();
    });
  }

  // Once VeskExit is on its way: what reaches the backend and the tray after it.
  void expect_nothing_taken_after_the_exit() {
    // Waiting for this line makes sure the exit is being handled before the next two commands are
    // queued.
    ASSERT_TRUE(log_seen(Level::Info, "Vesk exiting ..."));
    // A client's start and a second exit, already queued when the server ends.
    ASSERT_TRUE(commands.send(command::StartSampling{}));
    ASSERT_TRUE(commands.send(command::VeskExit{}));
    EXPECT_EQ(close_commands_and_join(), True);

    const auto got = script.at(0).received;
    // Searched from the back, so last_ask.base() points just past the last GetSensorThreads. With
    // a record ending in GetSensorThreads, CloseDevices the compared range holds CloseDevices
    // alone; a forwarded StartSampling would show up there as well.
    const auto last_ask = std::find(got.rbegin(), got.rend(), BackendCommand{bc::GetSensorThreads{}});
    ASSERT_NE(last_ask, got.rend());
    // After the exit's wait only the handler's own end reached the backend.
    EXPECT_EQ(std::vector<BackendCommand>(last_ask.base(), got.end()),
              std::vector<BackendCommand>{bc::ForwardToSensors{command::CloseDevices{}}});
    const auto seen = ui.events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), UiEvent::HandlerExit()), 1);
    // Being the last Info line, it shows that neither queued command was logged at that level
    // after the exit.
    EXPECT_EQ(logs.messages(Level::Info).back(), "Vesk exiting ...");
  }

  vesk_test::LogCapture logs;
  // Declared before the two clocks, which are built from it: members are initialised in the order
  // of their declaration.
  vesk_test::FakeClock time;
  vesk_test::LoopClock loop_clock{time};
  vesk_test::TickerClock ticker_clock{time};
  vesk_test::FakeUiEvents ui;
  vesk_test::BackendScript script;
  vesk_test::FakeSystemUpdatePage page;
  vesk_test::FakeUsbDeviceAccess usb;
  vesk_core::backend::DriverStatus driver;
  // Atomic, as the test changes it while the handler thread may be reading it; the same holds for
  // count_throws.
  std::atomic<std::size_t> clients{0};
  std::atomic<bool> count_throws{false};
  util::Sender<Command> commands;
  util::Receiver<ServerEvent> events;
  std::atomic<Outcome> outcome{Running};
  std::string fatal_text;

 private:
  std::thread thread_;
};

// Follows one full run without an exit command: start-up order, one tick, one client command and
// the server's end, which counts as a failure here and so gives False.
TEST_F(SupervisionTest, StartsInOrderAndShutsDownInOrder) {
  clients = 1;
  start();
  ASSERT_TRUE(backend_running(0));
  const auto first = script.at(0);
  // Sent before the BACKEND thread existed; scanning is switched on before its loop.
  EXPECT_GE(first.received_before_run, 3u);
  ASSERT_GE(first.received.size(), 3u);
  EXPECT_EQ(std::vector<BackendCommand>(first.received.begin(), first.received.begin() + 3),
            (std::vector<BackendCommand>{bc::ConnectNewSensors{}, bc::ScanningEnable{true}, bc::DetectDriverStatus{}}));
  EXPECT_TRUE(first.scanning_on);
  EXPECT_TRUE(first.scanning_before_run);
  ASSERT_FALSE(ui.events().empty());
  EXPECT_EQ(ui.events().front(), UiEvent::HandlerInit());
  EXPECT_TRUE(log_seen(Level::Info, "CommandHandler: STARTING ..."));
  EXPECT_TRUE(log_seen(Level::Debug, "Starting command-handler"));

  // A tick reaches the tray and the backend.
  ASSERT_TRUE(backend_got(0, bc::ClientConnected{}));
  // Taken after ClientConnected has arrived, so that command cannot land at the index checked
  // below. If 4 commands are recorded now, the tick's first one is expected at index 4.
  const auto before_tick = script.received_count(0);
  ticker_clock.release();
  ASSERT_TRUE(wait_until([&] { return script.received_count(0) > before_tick; }));
  // The tick's first command; an idle refresh may follow it, as the loop's pauses move
  // the shared fake time on while the test waits.
  EXPECT_EQ(script.at(0).received.at(before_tick), BackendCommand{bc::ConnectNewSensors{}});
  EXPECT_TRUE(wait_until([&] {
    const auto seen = ui.events();
    return std::find(seen.begin(), seen.end(), UiEvent::HandlerTick()) != seen.end();
  }));

  ASSERT_TRUE(commands.send(command::StartSampling{}));
  ASSERT_TRUE(backend_got(0, bc::ForwardToSensors{command::StartSampling{{}, 1}}));

  // No VeskExit came first, so the closed channel is an error; after an exit the same close gives
  // True.
  EXPECT_EQ(close_commands_and_join(), False);
  EXPECT_TRUE(logs.contains(Level::Error, "Unhandled error: WebsocketServerError, exiting ..."));
  EXPECT_TRUE(logs.contains(Level::Error, "Command handler failed: WebsocketServerError"));
  // The 200 ms of the shutdown are the sole long pause, so no respawn delay was taken.
  EXPECT_EQ(loop_clock.long_pauses(), std::vector<util::Duration>{200ms});
  // Sampling stopped and devices closed while the backend still listened; then both
  // threads ended.
  const auto last = script.at(0).received;
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(std::vector<BackendCommand>(last.end() - 2, last.end()),
            (std::vector<BackendCommand>{bc::ForwardToSensors{command::StopSampling{}},
                                         bc::ForwardToSensors{command::CloseDevices{}}}));
  EXPECT_TRUE(script.at(0).ended);
  EXPECT_FALSE(logs.contains(Level::Error, "Error during shutdown: BackendFailed(\"sending on a closed channel\")"));
  EXPECT_TRUE(logs.contains(Level::Warn, "CommandHandler thread has terminated"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Backend event-handler loop has terminated"));
  // The ticker ends by failing to send: its receiving end is gone once the command loop has ended.
  EXPECT_TRUE(logs.contains(Level::Error, "Device-polling failed: sending on a closed channel"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Device-polling thread has terminated"));
}

// Waits for ClientConnected before the exit, so the handler has already counted the client, unlike
// in the next test.
TEST_F(SupervisionTest, AfterVeskExitTheCommandLoopTakesNothingUntilTheServerEnds) {
  clients = 1;
  start();
  ASSERT_TRUE(backend_running(0));
  ASSERT_TRUE(backend_got(0, bc::ClientConnected{}));
  ASSERT_TRUE(commands.send(command::VeskExit{}));
  expect_nothing_taken_after_the_exit();
}

// The client's exit is there before the handler's first pass has counted the client.
TEST_F(SupervisionTest, AnExitBeforeTheFirstPassTakesNothingUntilTheServerEnds) {
  clients = 1;
  start({command::VeskExit{}});
  expect_nothing_taken_after_the_exit();
  const auto got = script.at(0).received;
  EXPECT_EQ(std::count(got.begin(), got.end(), BackendCommand{bc::ClientConnected{}}), 0);
}

// The tray is closed before start(), so the first event fails to go out. ConnectNewSensors was
// queued before that event, while scanning and the driver check come after it and are missing. As
// the backend's loop never runs, its destructor records what was queued.
TEST_F(SupervisionTest, AGoneTrayEndsStartUpAndTheBackendNeverRuns) {
  ui.close();
  start();
  EXPECT_EQ(join(), True);
  EXPECT_TRUE(logs.contains(Level::Error, "GUI problems: EventLoopClosed(HandlerInit)"));
  ASSERT_EQ(script.count(), 1u);
  const auto backend = script.at(0);
  EXPECT_FALSE(backend.ran);
  EXPECT_TRUE(backend.ended);
  EXPECT_EQ(backend.received, (std::vector<BackendCommand>{bc::ConnectNewSensors{}, bc::ForwardToSensors{command::CloseDevices{}}}));
  EXPECT_TRUE(logs.contains(Level::Warn, "CommandHandler thread has terminated"));
  EXPECT_FALSE(logs.contains(Level::Info, "CommandHandler: STARTING ..."));
  EXPECT_FALSE(logs.contains(Level::Warn, "Device-polling thread has terminated"));
}

// The build fails before HandlerInit is sent, hence no tray events. With no backend at all the
// handler throws instead of returning.
TEST_F(SupervisionTest, NoBackendAtStartUpIsAFatalStop) {
  script.fail_builds();
  start();
  EXPECT_EQ(join(), Fatal);
  EXPECT_EQ(fatal_text, "Failed to start DaZO sensor-driver backend");
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to set up the backend sensor APIs: BackendFailed(\"no transports\")"));
  EXPECT_TRUE(ui.events().empty());
}

// The scripted end makes the backend's run() return an error. The delay passes on the fake loop
// clock, so the test does not really wait 1500 ms.
TEST_F(SupervisionTest, AnEndedBackendIsRebuiltOnFreshChannelsAfterItsDelay) {
  clients = 1;
  start();
  ASSERT_TRUE(backend_running(0));
  ASSERT_TRUE(backend_got(0, bc::ClientConnected{}));
  script.end(0);
  ASSERT_TRUE(backend_running(1));

  EXPECT_TRUE(logs.contains(Level::Error, "Backend failed with error: BackendFailed(\"scripted end\")"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Backend event-handler loop has terminated"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Respawning BACKEND thread (after 1500 ms)"));
  EXPECT_EQ(loop_clock.long_pauses(), std::vector<util::Duration>{1500ms});
  const auto fresh = script.at(1);
  EXPECT_TRUE(fresh.scanning_on);
  EXPECT_TRUE(fresh.scanning_before_run);
  // The start-up commands are not sent again: the new backend gets scanning through set_scanning()
  // before its loop and finds an empty queue.
  EXPECT_EQ(fresh.received_before_run, 0u);
  // The handler listens on the new channels.
  ASSERT_TRUE(fresh.sensor_disconnects.send("Q1"));
  // The disconnect was sent through the new backend's own sending end, and the handler answers on
  // the new commands channel, so both directions are proved.
  ASSERT_TRUE(backend_got(1, bc::GetDevicesInfo{}));
  EXPECT_TRUE(log_seen(Level::Info, "Sensor Q1 DISCONNECTED"));

  // The TICKER runs on; the new backend is asked for sensors at the next tick and is
  // not told again that clients are connected.
  ticker_clock.release();
  // This can come from the tick alone, since nothing was queued for the new backend at its start.
  ASSERT_TRUE(backend_got(1, bc::ConnectNewSensors{}));
  EXPECT_FALSE(logs.contains(Level::Warn, "Respawning TICKER thread"));
  const auto received = script.at(1).received;
  EXPECT_EQ(std::count(received.begin(), received.end(), BackendCommand{bc::ClientConnected{}}), 0);
  EXPECT_EQ(close_commands_and_join(), False);
}

// Splits a backend's end into steps that usually pass too fast to see: loop ended, thread ended,
// release begun, release complete. The holds are set before end(0), or the backend could slip past
// them.
TEST_F(SupervisionTest, ABackendThatIsEndingNeverEndsTheCommandLoop) {
  start();
  ASSERT_TRUE(backend_running(0));
  // Its loop has ended and it let go of its sending ends; its thread has not ended yet.
  script.hold_end(0);
  script.hold_release(0);
  script.end(0);
  ASSERT_TRUE(wait_until([&] { return script.at(0).senders_dropped; }));
  ASSERT_TRUE(commands.send(command::VeskVersion{}));
  // An answer proves that the command loop goes on although the ended backend has dropped its
  // sending ends.
  ASSERT_TRUE(events.recv_timeout(30s));

  // Its release closes its commands channel and takes a while: no pass runs meanwhile,
  // so nothing is sent into the closed channel.
  script.finish(0);
  ASSERT_TRUE(wait_until([&] { return script.at(0).releasing; }));
  ASSERT_TRUE(commands.send(command::Connect{"Q1"}));
  // That nothing happens cannot be waited for, so the handler is given some real time in which a
  // wrong rebuild would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script.count(), 1u);
  script.complete_release(0);
  // The Connect sent during the release was kept in the queue and reaches the second backend
  // instead of being lost with the first.
  ASSERT_TRUE(backend_got(1, bc::ConnectBySerial{"Q1"}));
  EXPECT_EQ(outcome.load(), Running);
  EXPECT_EQ(close_commands_and_join(), False);
  EXPECT_FALSE(logs.contains(Level::Error, "Unhandled error: BackendFailed(\"sending on a closed channel\"), exiting ..."));
}

// Builds are made to fail before the backend is ended, so no replacement can succeed in between.
// The commands channel stays open: the handler ends by itself and returns True, where a failed
// first build is a fatal stop.
TEST_F(SupervisionTest, NoNewBackendEndsTheHandler) {
  start();
  ASSERT_TRUE(backend_running(0));
  script.fail_builds();
  script.end(0);
  EXPECT_EQ(join(), True);
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to set up the backend sensor APIs: BackendFailed(\"no transports\")"));
  EXPECT_TRUE(logs.contains(Level::Info, "CommandHandler: TERMINATING ..."));
  // The old backend is gone, so the close cannot be sent.
  EXPECT_TRUE(logs.contains(Level::Error, "Error during shutdown: BackendFailed(\"sending on a closed channel\")"));
  EXPECT_TRUE(logs.contains(Level::Warn, "CommandHandler thread has terminated"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Device-polling thread has terminated"));
}

TEST_F(SupervisionTest, AFailedTickerIsReplacedAtOnceAndTheBackendIsLeftAlone) {
  start();
  ASSERT_TRUE(backend_running(0));
  // The ticker must already be in its pause for break_pause() to interrupt it there.
  ASSERT_TRUE(wait_until([&] { return ticker_clock.waiting() == 1; }));
  ticker_clock.break_pause();
  EXPECT_TRUE(log_seen(Level::Warn, "Respawning TICKER thread")) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  EXPECT_TRUE(logs.contains(Level::Error, "Device-polling failed: ticker clock broke"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Device-polling thread has terminated"));

  const auto before = script.received_count(0);
  ticker_clock.release();
  ASSERT_TRUE(wait_until([&] { return script.received_count(0) > before; }));
  EXPECT_EQ(script.at(0).received.at(before), BackendCommand{bc::ConnectNewSensors{}});  // then maybe an idle refresh
  // Still one build, so replacing the ticker did not touch the backend.
  EXPECT_EQ(script.count(), 1u);
  EXPECT_EQ(close_commands_and_join(), False);
}

// The exception is turned into an error inside run_command_handler, and both the backend and the
// handler still end in order. If it got out, the fixture's thread would not catch it, as it
// handles FatalStop alone, and the process would terminate.
TEST_F(SupervisionTest, AnExceptionInTheCommandLoopEndsItAsAnError) {
  start();
  ASSERT_TRUE(backend_running(0));
  count_throws = true;
  EXPECT_EQ(join(), False);
  EXPECT_TRUE(logs.contains(Level::Error, "Command handler failed: UnknownOrOther(\"client list unreadable\")"));
  EXPECT_TRUE(script.at(0).ended);
  EXPECT_TRUE(logs.contains(Level::Warn, "CommandHandler thread has terminated"));
}

// --- TICKER pacing ---

// Pauses that overrun as the test says; the receiving end goes away at the last pause.
class OverrunClock final : public util::Clock {
 public:
  OverrunClock(std::vector<util::Duration> overruns, util::Receiver<util::Instant> ticks)
      : overruns_(std::move(overruns)), ticks_(std::move(ticks)) {}
  util::Instant now() const override { return time_.now(); }
  util::WallTime wall_now() const override { return time_.wall_now(); }
  // Advances the fake time by the requested pause plus the scripted overrun, then collects the
  // ticks sent so far. At the last scripted pause it drops the receiver, so the loop's next send
  // fails and the loop returns. A further pause would make at() throw.
  void sleep(util::Duration d) const override {
    const auto i = pauses.size();
    pauses.push_back(d);
    time_.advance(d + overruns_.at(i));
    while (auto t = ticks_.try_recv()) received.push_back(*t);
    if (i + 1 == overruns_.size()) ticks_ = {};
  }
  mutable std::vector<util::Duration> pauses;
  mutable std::vector<util::Instant> received;

 private:
  mutable vesk_test::FakeClock time_;
  std::vector<util::Duration> overruns_;
  mutable util::Receiver<util::Instant> ticks_;
};

// The first pause takes 1030 ms, so the next is cut to 970 ms and the beat is back on whole
// seconds. The third overruns by 2500 ms, more than a whole period, and a full 1 s pause follows.
TEST(DevicePolling, AnOverrunShortensTheNextPause) {
  vesk_test::LogCapture logs;
  auto [tx, rx] = util::channel<util::Instant>();
  OverrunClock clock({30ms, 0ms, 2500ms, 0ms}, std::move(rx));
  device_polling_loop(std::move(tx), clock);

  EXPECT_EQ(clock.pauses, (std::vector<util::Duration>{1s, 970ms, 1s, 1s}));
  // Four pauses give three ticks: each is sent after its pause and collected in the next one, and
  // the fourth finds the receiver gone. They carry 0, 1030 and 2000 ms from the start.
  ASSERT_EQ(clock.received.size(), 3u);
  EXPECT_EQ(clock.received[1] - clock.received[0], 1030ms);  // each tick carries the instant before its pause
  EXPECT_EQ(clock.received[2] - clock.received[1], 970ms);
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Device-polling failed: sending on a closed channel"});
  EXPECT_EQ(logs.messages(Level::Warn), std::vector<std::string>{"Device-polling thread has terminated"});
}

}  // namespace
