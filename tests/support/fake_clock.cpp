/*
 * Keeps a monotonic and a wall time under one mutex and moves both by the same amount, so a sleep
 * costs no real time; only set_wall shifts one against the other.
 */
#include "support/fake_clock.h"

#include <thread>

namespace vesk_test {

using vesk_core::util::Duration;

FakeClock::FakeClock()
    : now_(vesk_core::util::Instant{} + std::chrono::hours(1000)),
      wall_(vesk_core::util::SystemTime{} + std::chrono::seconds(1709634030)) {}

vesk_core::util::Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

vesk_core::util::WallTime FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return {wall_, offset_};
}

void FakeClock::sleep(Duration duration) const {
  // The step is copied under the lock and called after its release: a step that calls advance or
  // now would otherwise deadlock on this mutex.
  std::function<void(Duration)> step;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    // A zero or negative pause is still recorded and still runs the step, but leaves the time
    // alone.
    if (duration > Duration::zero()) {
      now_ += duration;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    }
    step = step_;
  }
  if (step) step(duration);
}

void FakeClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

void FakeClock::set_wall(vesk_core::util::SystemTime utc, std::chrono::seconds utc_offset) {
  std::lock_guard lock(mutex_);
  wall_ = utc;
  offset_ = utc_offset;
}

void FakeClock::on_sleep(std::function<void(Duration)> step) {
  std::lock_guard lock(mutex_);
  step_ = std::move(step);
}

std::vector<Duration> FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void FakeTimeRealPauses::sleep(Duration duration) const { std::this_thread::sleep_for(duration); }

}  // namespace vesk_test
