/*
 * Implements util::Clock on the system's clocks and hands out one shared instance.
 */
#include "clocks/real_clock.h"

#include "clocks/local_time.h"
#include "clocks/precise_sleep.h"

namespace vesk_core::clocks {

namespace {

class RealClock final : public util::Clock {
 public:
  util::Instant now() const override { return std::chrono::steady_clock::now(); }
  util::WallTime wall_now() const override {
    // One reading serves both the time and its offset, so the two agree even at a daylight saving
    // change.
    const util::SystemTime utc = std::chrono::system_clock::now();
    return util::WallTime{utc, local_utc_offset(utc)};
  }
  void sleep(util::Duration duration) const override { precise_sleep(duration); }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, util::Duration duration,
                const std::function<bool()>& ready) const override {
    // Tests ready with the lock held, so a spurious wake-up does not end the wait; whether it
    // timed out is not passed on.
    cv.wait_for(lock, duration, ready);
  }
};

}  // namespace

const util::Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

}  // namespace vesk_core::clocks
