// A mutex that remembers a failure inside its critical section: when an exception
// leaves a guarded section, the data it guarded may be half-changed, so every later
// lock reports the mutex as poisoned instead of handing out that data.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace vesk_core::util {

class PoisoningMutex {
 public:
  // Holds the mutex; marks it poisoned when destroyed by an exception that was
  // thrown while it was held.
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    bool owns_lock() const { return lock_.owns_lock(); }
    // Whether the mutex was poisoned when it was taken (or since).
    bool poisoned() const { return owner_->poisoned(); }
    // For condition-variable waits.
    std::unique_lock<std::mutex>& unique_lock() { return lock_; }

   private:
    friend class PoisoningMutex;
    Guard(PoisoningMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisoningMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }
  // Takes the mutex only if it is free at once; check owns_lock().
  Guard try_lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_, std::try_to_lock)); }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace vesk_core::util
