// VeskExit through the real event hub and a client thread: the tray may end the process
// as soon as it has the exit, so the exit's status must have been written by then.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/command_handler/dispatcher_fixture.h"
#include "server/websocket_server/client_loop.h"
#include "server/websocket_server/event_hub.h"
#include "server/websocket_server/server_state.h"
#include "wire/command.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::server::websocket_server;
using namespace std::chrono_literals;
using logger::Level;

// A client connection whose thread writes nothing until the test lets it: a client
// thread that the machine does not run for a while. It reads nothing and ends once
// told to.
class HeldBackConnection final : public ClientConnection {
 public:
  WriteResult write_message(OutgoingMessage message) override {
    std::unique_lock lock(mutex_);
    // The bound only keeps a failing test from hanging.
    changed_.wait_for(lock, 30s, [this] { return released_; });
    written_.emplace_back(message.payload.begin(), message.payload.end());
    return {WriteResult::Status::Written, std::nullopt, {}};
  }
  FlushResult flush() override { return {FlushResult::Status::Done, {}}; }
  ReadResult read_message() override {
    std::lock_guard lock(mutex_);
    return {ended_ ? ReadResult::Status::Closed : ReadResult::Status::WouldBlock, std::nullopt, {}};
  }
  void wait_ready(std::chrono::nanoseconds) override {}
  void close_going_away() override {}
  // Real time: the client thread's own pauses must not move the handler's clock.
  void wait(util::Duration, const util::Clock&) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 1ms, [this] { return ended_; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  void end() {
    std::lock_guard lock(mutex_);
    released_ = ended_ = true;
    changed_.notify_all();
  }
  bool wrote_status() const {
    std::lock_guard lock(mutex_);
    for (const std::string& text : written_) {
      if (text.find(R"("type":"VeskStatus")") != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool ended_ = false;
  std::vector<std::string> written_;
};

class ExitWrittenTest : public vesk_test::DispatcherTest {
 public:
  ExitWrittenTest() {
    handler.env.statuses_written = [this](std::uint64_t statuses) { return state.statuses_written(statuses); };
    auto [queue_tx, queue_rx] = util::channel<OutgoingMessage>();
    auto backlog = std::make_shared<ClientBacklog>();
    state.push_client({queue_tx, address, backlog});
    client = std::thread([this, queue_rx = std::move(queue_rx), backlog]() mutable {
      handle_client(client_commands.first, queue_rx, connection, address, state, *backlog);
    });
    hub = std::thread([this] { event_hub_loop(std::move(events_out), state); });
  }
  ~ExitWrittenTest() override {
    connection.end();
    client.join();
    handler.server_events = {};
    hub.join();
  }

  // Runs the exit; true when the connection had written its status once the tray had
  // the exit.
  bool exit_written() {
    bool written = false;
    ui.on_post([&] { written = connection.wrote_status(); });
    // A backend whose sensor threads have all ended by the exit's first question.
    EXPECT_TRUE(responses.send(backend::backend_response::SensorThreads{}));
    EXPECT_TRUE(commands.send(wire::command::VeskExit{}));
    EXPECT_TRUE(handle());
    EXPECT_EQ(ui.events(), std::vector<UiEvent>{UiEvent::HandlerExit()});
    return written;
  }

  // Lets the client thread run once the handler has waited `after`, and waits (in real
  // time) until it has written all it was given.
  void release_client_after(util::Duration after) {
    const util::Instant start = clock.now();
    clock.on_sleep([this, start, after](util::Duration) {
      if (released || clock.now() - start < after) return;
      released = true;
      connection.release();
      const auto give_up = std::chrono::steady_clock::now() + 30s;
      while (!state.statuses_written(1) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
      }
    });
  }

  ServerState state{clock};
  platform::SocketAddress address = platform::SocketAddress::ipv4("127.0.0.1", 40001);
  std::pair<util::Sender<wire::Command>, util::Receiver<wire::Command>> client_commands =
      util::channel<wire::Command>();
  HeldBackConnection connection;
  bool released = false;
  std::thread client;
  std::thread hub;
};

// The client thread runs again a second after the exit began: past the exit's pause,
// well within its bound.
TEST_F(ExitWrittenTest, TheExitWaitsForAClientThreadThatRunsLate) {
  release_client_after(1s);
  const util::Instant start = clock.now();
  EXPECT_TRUE(exit_written());
  EXPECT_TRUE(released);
  EXPECT_GE(clock.now() - start, 1s);
  EXPECT_LT(clock.now() - start, 2s);
  EXPECT_TRUE(logs.messages(Level::Warn).empty());
}

// A client that is written to at once: the exit takes its pause and no longer.
TEST_F(ExitWrittenTest, AClientThatWritesAtOnceCostsNoMoreThanThePause) {
  connection.release();
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  clock.on_sleep([&](util::Duration) {
    while (!state.statuses_written(1) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(exit_written());
  EXPECT_EQ(clock.sleeps(), std::vector<util::Duration>{300ms});
}

// A client thread that never runs again holds the exit up for a bounded time only.
TEST_F(ExitWrittenTest, AClientThatNeverWritesHoldsTheExitUpForTwoSecondsAtMost) {
  const util::Instant start = clock.now();
  EXPECT_FALSE(exit_written());
  EXPECT_GE(clock.now() - start, 2s);
  EXPECT_LT(clock.now() - start, 2s + 300ms + 20ms);
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"Clients have not written the last status within 2000 ms"});
  EXPECT_TRUE(logs.contains(Level::Info, "Vesk exiting ..."));
}

}  // namespace
