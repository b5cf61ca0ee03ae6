/*
 * Keeps a hand-driven time behind one mutex: sleep() and advance() move it at once, so no thread
 * really waits. sleep() also logs each request and then runs the step given to on_sleep().
 */
#include "support/stepping_clock.h"

namespace vesk_test {

using vesk_core::util::Duration;

SteppingClock::SteppingClock() : now_(vesk_core::util::Instant{} + std::chrono::hours(1000)) {}

vesk_core::util::Instant SteppingClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

vesk_core::util::WallTime SteppingClock::wall_now() const {
  return {vesk_core::util::SystemTime{} + std::chrono::seconds(1709634030), std::chrono::seconds(0)};
}

void SteppingClock::sleep(Duration duration) const {
  std::function<void(Duration)> step;
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    // A zero or negative sleep is logged but never turns time back.
    if (duration > Duration::zero()) now_ += duration;
    step = step_;
  }
  // Runs a copy outside the lock, so the step may itself call the clock's locking methods.
  if (step) step(duration);
}

void SteppingClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  now_ += duration;
}

void SteppingClock::on_sleep(std::function<void(Duration)> step) {
  std::lock_guard lock(mutex_);
  step_ = std::move(step);
}

std::vector<Duration> SteppingClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace vesk_test
