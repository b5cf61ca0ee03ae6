// The threads the command handler starts: each one can be asked whether it has ended,
// and all of them are joined when the scope ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk_core::server::command_handler {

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
  ~ThreadScope();

  // Runs `body` on a new thread. Throws std::system_error when the thread cannot start.
  // An exception that leaves `body` ends the thread and is remembered (failure_text).
  Handle spawn(std::function<void()> body);

  // Waits until every thread started here has ended.
  void join();
  // The text of the first exception that left a thread body, or empty.
  std::string failure_text() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<Handle::State> state;
  };
  void join_finished();

  std::vector<Entry> threads_;
  mutable std::mutex failure_mutex_;
  std::string failure_;
};

}  // namespace vesk_core::server::command_handler
