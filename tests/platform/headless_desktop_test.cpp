/*
 * Runs the headless event loop and records, as strings, the events its callback receives. One test
 * posts events from another thread and checks their order, the exit status and a post made too
 * late; the other raises signals in the test process and follows the close request up to a
 * deadline. In both, the callback steers the loop through ControlFlow, and run returns the code
 * set there.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "platform/desktop.h"
#include "clocks/real_clock.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using platform::ControlFlow;
using platform::LoopEvent;

std::string name(const LoopEvent& event) {
  switch (event.kind) {
    case LoopEvent::Kind::Started: return "Started";
    case LoopEvent::Kind::User: return fmt::format("{}", util::dbg(event.user));
    case LoopEvent::Kind::MenuActivity: return "MenuActivity";
    case LoopEvent::Kind::CloseRequested: return "CloseRequested";
    case LoopEvent::Kind::ResumeTimeReached: return "ResumeTimeReached";
  }
  return "?";
}

TEST(HeadlessEventLoop, PostsFromAnotherThreadArriveInOrderAndFailOnceTheLoopIsGone) {
  auto loop = platform::create_headless_event_loop();
  UiEventProxy proxy = loop->proxy();
  // The thread may post before run is entered, so the loop has to keep early events and still
  // deliver Started first.
  std::thread poster([proxy] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(proxy.post(UiEvent::HandlerTick()));
    ASSERT_TRUE(proxy.post(UiEvent::HandlerError(UiErrorKind::PortsInUse)));
    ASSERT_TRUE(proxy.post(UiEvent::HandlerExit()));
  });
  std::vector<std::string> seen;
  const int status = loop->run([&](const LoopEvent& event, ControlFlow& flow) {
    seen.push_back(name(event));
    if (event.kind == LoopEvent::Kind::User && event.user.kind == UiEvent::Kind::HandlerExit) flow.set_exit_with_code(3);
  });
  poster.join();
  EXPECT_EQ(status, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"Started", "HandlerTick", "HandlerTick", "HandlerTick",
                                            "HandlerError(PortsInUse)", "HandlerExit"}));
  // The loop object still exists at this point; that run has returned is enough to make posts
  // fail, and the error names the event that was not delivered.
  auto late = proxy.post(UiEvent::HandlerTick());
  ASSERT_FALSE(late);
  EXPECT_EQ(fmt::format("{}", late.error()), "EventLoopClosed(HandlerTick)");
}

// A terminal's hang-up and a logout's SIGTERM then SIGHUP too: each ends the loop in order.
TEST(HeadlessEventLoop, CloseSignalsAreACloseRequestAndTheDeadlineWakesTheLoop) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto loop = platform::create_headless_event_loop();
    std::vector<std::string> seen;
    const int status = loop->run([&](const LoopEvent& event, ControlFlow& flow) {
      seen.push_back(name(event));
      // Raised from inside the callback, when the loop's handling must already be in place; the
      // default action of these signals would end the test process.
      if (event.kind == LoopEvent::Kind::Started) std::raise(signal);
      // A close request does not stop the loop by itself. The callback sets a deadline 20 ms
      // ahead, and the exit happens only when that wakes it.
      if (event.kind == LoopEvent::Kind::CloseRequested) flow.set_wait_until(clocks::real_clock().now() + 20ms);
      if (event.kind == LoopEvent::Kind::ResumeTimeReached) flow.set_exit_with_code(0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"Started", "CloseRequested", "ResumeTimeReached"}));
  }
}

}  // namespace
