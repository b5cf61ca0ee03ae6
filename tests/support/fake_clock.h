// A clock that moves only when told to: sleeping advances it at once, so timing
// behaviour is tested without waiting. A step set with on_sleep runs after each sleep,
// so a polling loop can be driven one pause at a time.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace vesk_test {

class FakeClock final : public vesk_core::util::Clock {
 public:
  // Starts at an arbitrary monotonic instant and at 2024-03-05 10:20:30 UTC.
  FakeClock();

  vesk_core::util::Instant now() const override;
  vesk_core::util::WallTime wall_now() const override;
  // Records the sleep, advances the clock by it, then runs the step (outside the lock).
  void sleep(vesk_core::util::Duration duration) const override;

  void advance(vesk_core::util::Duration duration);
  void set_wall(vesk_core::util::SystemTime utc, std::chrono::seconds utc_offset);
  void on_sleep(std::function<void(vesk_core::util::Duration)> step);
  std::vector<vesk_core::util::Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable vesk_core::util::Instant now_;
  mutable vesk_core::util::SystemTime wall_;
  std::chrono::seconds offset_{0};
  mutable std::vector<vesk_core::util::Duration> sleeps_;
  std::function<void(vesk_core::util::Duration)> step_;
};

// A FakeClock's time, with pauses taken in real time: for a store that backs off
// from a holder on another thread, which needs real time to let go.
class FakeTimeRealPauses final : public vesk_core::util::Clock {
 public:
  explicit FakeTimeRealPauses(const FakeClock& time) : time_(time) {}
  vesk_core::util::Instant now() const override { return time_.now(); }
  vesk_core::util::WallTime wall_now() const override { return time_.wall_now(); }
  void sleep(vesk_core::util::Duration duration) const override;

 private:
  const FakeClock& time_;
};

}  // namespace vesk_test
