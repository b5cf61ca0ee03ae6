/*
 * Checks how a device is claimed among programs: the names formed from its path, the lock itself,
 * and the pipe through which the holder answers others. hold_device() takes the lock and serves
 * the pipe until its result is destroyed, so the tests end a hold by leaving a block. Each test
 * that takes a lock or opens a pipe makes a path from its own tag, which keeps the tests out of
 * each other's way. Log lines are checked where the outcome cannot be seen otherwise.
 */
#include "device_lock/device_lock.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "device_lock/held_device.h"
#include "device_lock/names.h"
#include "device_lock/pipe_client.h"
#include "platform/abstract_socket.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::device_lock;
using vesk_core::logger::Level;
using vesk_test::test_device_path;

TEST(DeviceLockNames, AreFormedFromTheFirstThreePartsOfThePath) {
  struct Case {
    std::string_view path, lock_name;
  } cases[] = {
      {"\\\\?\\usb#vid_06ec&pid_0001#5&1a2b3c&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
       "usb#vid_06ec&pid_0001#5&1a2b3c&0&2"},
      {"\\\\?\\usb#vid_06ec", "usb#vid_06ec"},
      {"plain", "plain"},
      {"a#b#", "a#b#"},
      {"a#\\\\?\\b#c\\\\?\\#d", "a#b#c"},
  };
  for (const auto& c : cases) EXPECT_EQ(device_lock_name(c.path), c.lock_name) << c.path;
  // Both names build on the same three parts, but only the semaphore has the Global prefix.
  EXPECT_EQ(device_semaphore_name("\\\\?\\usb#x#y#z"), "Global\\usb#x#y#_Semaphore");
  EXPECT_EQ(device_pipe_name("\\\\?\\usb#x#y#z"), "\\\\.\\pipe\\usb#x#y#_Semaphore_pipe");
}

TEST(DeviceLockNames, LongNamesAreShortenedAlikeAndStayDistinct) {
  // The two names differ only in their last character, so simply cutting them to the maximum would
  // make them equal.
  const std::string a = std::string(150, 'a') + "1";
  const std::string b = std::string(150, 'a') + "2";
  EXPECT_EQ(platform::abstract_socket_name("short"), "short");
  EXPECT_EQ(platform::abstract_socket_name(a).size(), platform::kAbstractNameMax);
  EXPECT_EQ(platform::abstract_socket_name(a), platform::abstract_socket_name(a));
  EXPECT_NE(platform::abstract_socket_name(a), platform::abstract_socket_name(b));
}

TEST(DeviceLock, FreeDeviceProbesFreeEveryTime) {
  const auto path = test_device_path("free");
  EXPECT_TRUE(probe_device_lock(path));
  // The second probe succeeds only if the first one gave the lock back.
  EXPECT_TRUE(probe_device_lock(path));
}

TEST(DeviceLock, HeldDeviceIsRefusedToOthersUntilItsHolderEnds) {
  vesk_test::LogCapture logs;
  const auto path = test_device_path("held");
  const std::string name = device_semaphore_name(path);
  {
    auto holder = create_device_lock(path);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(try_acquire_device_lock(*holder));
    EXPECT_EQ(holder->unowned_attempts(), 0u);
    EXPECT_TRUE(logs.contains(Level::Info, "Device lock acquired for " + util::debug_string(name)));

    // Probes fail and do not free the holder's lock.
    EXPECT_FALSE(probe_device_lock(path));
    EXPECT_FALSE(probe_device_lock(path));

    // Creating a lock object for a held device works; it is acquiring it that fails and counts as
    // an unowned attempt.
    auto other = create_device_lock(path);
    ASSERT_TRUE(other);
    const auto refused = try_acquire_device_lock(*other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), wire::VeskError::UnknownOrOther("Failed to acquire device lock"));
    EXPECT_EQ(other->unowned_attempts(), 1u);
    // Errno 98 is EADDRINUSE on Linux, the error for binding a name that is already bound.
    EXPECT_TRUE(logs.contains(Level::Error, "Failed to acquire device lock for " + name + " error:Errno(98)"));
    EXPECT_EQ(logs.records().back().target, "vesk_core::device_lock::windows");
  }
  // The holder was destroyed at the end of the block, which released the lock.
  EXPECT_TRUE(probe_device_lock(path));
}

TEST(DeviceLock, CreatingALockLogsItsName) {
  vesk_test::LogCapture logs;
  const auto path = test_device_path("create");
  auto lock = create_device_lock(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->name(), device_semaphore_name(path));
  // Comparing the whole list shows that creation writes this one trace line and no other.
  EXPECT_EQ(logs.messages(Level::Trace), std::vector<std::string>{"Creating semaphore: " + lock->name()});
}

TEST(DevicePipe, AnswersEachMessageOfAClient) {
  const auto path = test_device_path("answers");
  auto held = hold_device(path);
  ASSERT_TRUE(held);
  auto pipe = vesk_test::connect_device_pipe(path);
  ASSERT_TRUE(pipe);

  using vesk_test::ask;
  using vesk_test::utf16;
  // Only this exact text is answered with false, with or without a terminating NUL. The comparison
  // is case-sensitive, and other non-empty text gets true.
  EXPECT_EQ(ask(*pipe, utf16("RequestLock")), "false");
  EXPECT_EQ(ask(*pipe, utf16("RequestLock", true)), "false");
  EXPECT_EQ(ask(*pipe, utf16("requestlock")), "true");
  EXPECT_EQ(ask(*pipe, utf16("Anything else")), "true");
  // An odd trailing byte is dropped before decoding.
  auto odd = utf16("RequestLock");
  odd.push_back('x');
  EXPECT_EQ(ask(*pipe, odd), "false");

  // A second client is served while the first stays connected.
  auto second = vesk_test::connect_device_pipe(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(ask(*second, "RequestLock"), "false");
}

TEST(DevicePipe, EmptyMessageGetsNoAnswerAndTheClientIsStillServed) {
  vesk_test::LogCapture logs;
  const auto path = test_device_path("empty");
  auto held = hold_device(path);
  ASSERT_TRUE(held);
  auto pipe = vesk_test::connect_device_pipe(path);
  ASSERT_TRUE(pipe);

  // Two zero bytes are a single UTF-16 NUL, which leaves an empty text. No answer is expected, so
  // the wait is cut to 100 ms instead of costing the full default.
  EXPECT_EQ(vesk_test::ask(*pipe, std::vector<std::uint8_t>{0, 0}, std::chrono::milliseconds(100)), std::nullopt);
  EXPECT_EQ(vesk_test::ask(*pipe, "RequestLock"), "false");
  EXPECT_TRUE(logs.contains(Level::Warn, "Previous message is empty, not writing response."));
}

TEST(DevicePipe, ClientThatClosesWithoutAskingLeavesThePipeServing) {
  const auto path = test_device_path("silent");
  auto held = hold_device(path);
  ASSERT_TRUE(held);
  {
    // The connection closes at the end of this block without a message sent, and the next client
    // must still be served.
    auto silent = vesk_test::connect_device_pipe(path);
    ASSERT_TRUE(silent);
  }
  auto pipe = vesk_test::connect_device_pipe(path);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(vesk_test::ask(*pipe, "RequestLock"), "false");
}

TEST(DevicePipe, AddingTwiceKeepsOnePipe) {
  vesk_test::LogCapture logs;
  const auto path = test_device_path("twice");
  auto first = request_device_pipe(path, true);
  auto second = request_device_pipe(path, true);
  ASSERT_TRUE(first && second);
  // Waiting for the second request alone is enough for both log lines, because requests are
  // handled in order.
  second->wait();
  EXPECT_TRUE(logs.contains(Level::Error, "Pipe already exists: " + util::debug_string(path)));
  EXPECT_TRUE(logs.contains(Level::Debug, "Pipe created successfully: " + util::debug_string(path)));

  remove_device_pipe(path);
  // Checked without a wait: the pipe has to be gone when remove_device_pipe() returns.
  EXPECT_FALSE(vesk_test::device_pipe_exists(path));
  EXPECT_TRUE(logs.contains(Level::Info, "Pipe removed successfully: " + path));
}

TEST(DevicePipe, RemovingAPipeNeverAddedChangesNothing) {
  vesk_test::LogCapture logs;
  const auto kept = test_device_path("kept");
  const auto never = test_device_path("never");
  ASSERT_TRUE(request_device_pipe(kept, true));
  remove_device_pipe(never);
  EXPECT_TRUE(logs.contains(Level::Debug, "Failed to find pipe to remove: " + util::debug_string(never)));
  // Reads the log afresh on each call, so the same count serves before and after the real removal.
  const auto removals = [&] {
    const auto infos = logs.messages(Level::Info);
    return std::count_if(infos.begin(), infos.end(),
                         [](const std::string& m) { return m.starts_with("Pipe removed successfully"); });
  };
  EXPECT_EQ(removals(), 0);  // nothing was there to remove
  EXPECT_TRUE(vesk_test::device_pipe_exists(kept));
  remove_device_pipe(kept);
  EXPECT_TRUE(logs.contains(Level::Info, "Pipe removed successfully: " + kept));
  EXPECT_EQ(removals(), 1);
}

TEST(DevicePipe, IsGoneBeforeTheLockIsGivenBack) {
  const auto path = test_device_path("order");
  {
    auto held = hold_device(path);
    ASSERT_TRUE(held);
    // Shows that the pipe was there before the hold ends. The connection is a temporary and closes
    // with this statement.
    ASSERT_TRUE(vesk_test::connect_device_pipe(path));
  }
  // Whoever takes the device next can create its pipe at once.
  EXPECT_FALSE(vesk_test::device_pipe_exists(path));
  // This hold succeeds only if the previous one also returned the lock, not just the pipe.
  auto next = hold_device(path);
  ASSERT_TRUE(next);
  auto pipe = vesk_test::connect_device_pipe(path);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(vesk_test::ask(*pipe, "RequestLock"), "false");
}

TEST(DevicePipe, HoldingAHeldDeviceFailsWithoutAPipe) {
  const auto path = test_device_path("taken");
  // Has to stay alive to the end of the test, since destroying it would free the device and let
  // the second hold succeed.
  auto first = hold_device(path);
  ASSERT_TRUE(first);
  const auto second = hold_device(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), wire::VeskError::UnknownOrOther("Failed to acquire device lock"));
}

}  // namespace
