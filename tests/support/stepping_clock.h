// A fake clock whose sleeps call back into the test: sleeping advances the time at
// once, then runs the test's step, so a polling loop is driven one pause at a time.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace vesk_test {

class SteppingClock final : public vesk_core::util::Clock {
 public:
  SteppingClock();

  vesk_core::util::Instant now() const override;
  vesk_core::util::WallTime wall_now() const override;
  // Records the sleep, advances the time by it, then runs the step (outside the lock).
  void sleep(vesk_core::util::Duration duration) const override;

  void advance(vesk_core::util::Duration duration);
  void on_sleep(std::function<void(vesk_core::util::Duration)> step);
  std::vector<vesk_core::util::Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable vesk_core::util::Instant now_;
  mutable std::vector<vesk_core::util::Duration> sleeps_;
  std::function<void(vesk_core::util::Duration)> step_;
};

}  // namespace vesk_test
