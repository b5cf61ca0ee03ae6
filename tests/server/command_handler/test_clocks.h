// Clocks for the supervision tests, sharing one fake time line: the command loop's
// clock, whose pauses pass at once (with a real yield so a spinning loop stays cheap),
// and the TICKER's clock, whose every pause waits until the test lets a tick through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace vesk_test {

class LoopClock final : public vesk_core::util::Clock {
 public:
  explicit LoopClock(FakeClock& time) : time_(time) {}
  vesk_core::util::Instant now() const override { return time_.now(); }
  vesk_core::util::WallTime wall_now() const override { return time_.wall_now(); }
  void sleep(vesk_core::util::Duration d) const override {
    time_.advance(d);
    if (d >= std::chrono::milliseconds(200)) {
      std::lock_guard lock(mutex_);
      long_pauses_.push_back(d);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Pauses of 200 ms and more, in order.
  std::vector<vesk_core::util::Duration> long_pauses() const {
    std::lock_guard lock(mutex_);
    return long_pauses_;
  }

 private:
  FakeClock& time_;
  mutable std::mutex mutex_;
  mutable std::vector<vesk_core::util::Duration> long_pauses_;
};

class TickerClock final : public vesk_core::util::Clock {
 public:
  explicit TickerClock(FakeClock& time) : time_(time) {}
  vesk_core::util::Instant now() const override { return time_.now(); }
  vesk_core::util::WallTime wall_now() const override { return time_.wall_now(); }
  void sleep(vesk_core::util::Duration d) const override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ > 0 || open_ || broken_; });
    --waiting_;
    if (broken_) {
      broken_ = false;
      throw std::runtime_error("ticker clock broke");
    }
    if (permits_ > 0) --permits_;
    lock.unlock();
    time_.advance(d);
    if (open_) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  // Lets one pause end.
  void release() {
    std::lock_guard lock(mutex_);
    ++permits_;
    changed_.notify_all();
  }
  // The pause now waiting throws.
  void break_pause() {
    std::lock_guard lock(mutex_);
    broken_ = true;
    changed_.notify_all();
  }
  // Every pause from now on ends at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  FakeClock& time_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int permits_ = 0;
  mutable int waiting_ = 0;
  mutable bool broken_ = false;
  bool open_ = false;
};

}  // namespace vesk_test
