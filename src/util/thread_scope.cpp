/*
 * Joins the scope's threads and keeps the text of the first failure. The thread list has no lock,
 * unlike failure_, which running threads write.
 */
#include "util/thread_scope.h"

#include "util/exception_text.h"

namespace vesk_core::util {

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
    // Acquire pairs with the release store that ends the thread's body.
    if (!entry.state->finished.load(std::memory_order_acquire)) return false;
    entry.thread.join();  // past its last step: returns at once
    return true;
  });
}

void ThreadScope::remember_failure(std::exception_ptr error) {
  std::string text = exception_text(std::move(error));
  std::lock_guard lock(failure_mutex_);
  // An empty failure_ means that nothing failed, so an empty text is replaced.
  if (failure_.empty()) failure_ = text.empty() ? "exception" : std::move(text);
}

}  // namespace vesk_core::util
