/*
 * Runs bodies on threads the scope owns, and keeps the text of the first exception that escapes
 * one. spawn shares a State between thread, entry and handle; join_finished and join take the
 * entries out again. threads_ has no lock, so calls that touch it must not overlap.
 */
#include "server/command_handler/thread_scope.h"

#include <exception>

namespace vesk_core::server::command_handler {

ThreadScope::~ThreadScope() { join(); }

ThreadScope::Handle ThreadScope::spawn(std::function<void()> body) {
  // Threads that have ended are joined here, so respawning never piles them up.
  join_finished();
  auto state = std::make_shared<Handle::State>();
  std::thread thread([this, state, body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      std::lock_guard lock(failure_mutex_);
      // An empty text means no failure yet, so an exception whose own text is empty is stored as
      // "exception".
      if (failure_.empty()) failure_ = e.what()[0] ? e.what() : "exception";
    } catch (...) {
      std::lock_guard lock(failure_mutex_);
      if (failure_.empty()) failure_ = "unknown exception";
    }
    // Set after a failure is stored, so the join in join_finished waits just for the thread's
    // exit.
    state->finished.store(true, std::memory_order_release);
  });
  threads_.push_back(Entry{std::move(thread), state});
  Handle handle;
  handle.state_ = std::move(state);
  return handle;
}

void ThreadScope::join() {
  for (auto& entry : threads_) {
    if (entry.thread.joinable()) entry.thread.join();
  }
  threads_.clear();
}

std::string ThreadScope::failure_text() const {
  std::lock_guard lock(failure_mutex_);
  return failure_;
}

void ThreadScope::join_finished() {
  std::erase_if(threads_, [](Entry& entry) {
    if (!entry.state->finished.load(std::memory_order_acquire)) return false;
    entry.thread.join();
    return true;
  });
}

}  // namespace vesk_core::server::command_handler
