// Threads that end with their scope: each one can be asked whether it has ended, and
// all of them are joined when the scope ends. Threads that have ended are joined as new
// ones start, so a long-lived scope does not collect them.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk_core::util {

class ThreadScope {
 public:
  // Reports whether its thread has ended; never joins it.
  class Handle {
   public:
    Handle() = default;
    bool is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }

   private:
    friend class ThreadScope;
    struct State {
      std::atomic<bool> finished{false};
    };
    std::shared_ptr<State> state_;
  };

  ThreadScope() = default;
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  // Joins every thread still running.
  ~ThreadScope() { join(); }

  // Runs `body` (a callable without arguments, which may be move-only) on a new thread.
  // Throws std::system_error when the thread cannot start. An exception that leaves
  // `body` ends the thread and is remembered (failure_text).
  template <class F>
  Handle spawn(F body) {
    join_finished();
    auto state = std::make_shared<Handle::State>();
    // Room first: once the thread runs, nothing here may throw and leave it unjoined.
    threads_.reserve(threads_.size() + 1);
    std::thread thread([this, state, body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
        remember_failure(std::current_exception());
      }
      state->finished.store(true, std::memory_order_release);
    });
    threads_.push_back(Entry{std::move(thread), state});
    Handle handle;
    handle.state_ = std::move(state);
    return handle;
  }

  // Waits until every thread started here has ended.
  void join();
  // Threads started and not yet joined.
  std::size_t size() const { return threads_.size(); }
  // The text of the first exception that left a thread body, or empty.
  std::string failure_text() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<Handle::State> state;
  };
  void join_finished();
  void remember_failure(std::exception_ptr error);

  std::vector<Entry> threads_;
  mutable std::mutex failure_mutex_;
  std::string failure_;
};

}  // namespace vesk_core::util
