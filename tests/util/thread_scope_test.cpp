/*
 * Starts real threads in a scope and checks when handles report an end, when threads are joined,
 * and which exception text is kept.
 */
#include "util/thread_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

namespace {

using vesk_core::util::ThreadScope;

TEST(ThreadScope, HandlesTellWhenTheirThreadEndedAndTheScopeJoinsTheRest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  // Declared outside the block, as is ran, so that both can be read after the scope is gone.
  ThreadScope::Handle quick;
  {
    ThreadScope scope;
    // Move-only bodies are taken.
    quick = scope.spawn([value = std::make_unique<int>(1), &ran] { ran += *value; });
    ThreadScope::Handle slow = scope.spawn([released, &ran] {
      released.wait();
      ++ran;
    });
    while (!quick.is_finished()) std::this_thread::yield();
    EXPECT_FALSE(slow.is_finished());
    // The ended thread is joined when the next one starts.
    scope.spawn([] {});
    // The slow thread and the new one count; the quick one has been joined.
    EXPECT_EQ(scope.size(), 2u);
    // Must come before the block ends, or the scope would wait forever for the slow thread.
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(quick.is_finished());
  EXPECT_TRUE(ThreadScope::Handle().is_finished());
}

TEST(ThreadScope, TheFirstExceptionLeavingABodyIsRemembered) {
  ThreadScope scope;
  EXPECT_EQ(scope.failure_text(), "");
  scope.spawn([] { throw std::runtime_error("first"); });
  // Joining between the spawns fixes which exception comes first.
  scope.join();
  scope.spawn([] { throw 7; });
  scope.join();
  EXPECT_EQ(scope.failure_text(), "first");

  ThreadScope other;
  other.spawn([] { throw 7; });
  other.join();
  EXPECT_EQ(other.failure_text(), "unknown exception");
}

}  // namespace
