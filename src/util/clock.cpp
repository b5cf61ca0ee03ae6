#include "util/clock.h"

#include "platform/local_time.h"
#include "util/precise_sleep.h"

namespace vesk_core::util {

namespace {

class RealClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override {
    const SystemTime utc = std::chrono::system_clock::now();
    return WallTime{utc, platform::local_utc_offset(utc)};
  }
  void sleep(Duration duration) const override { precise_sleep(duration); }
};

}  // namespace

const Clock& real_clock() {
  static const RealClock clock;
  return clock;
}

std::uint32_t whole_millis_u32(Duration duration) {
  if (duration <= Duration::zero()) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = (duration - secs).count();
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs.count()) * 1000u +
                                    static_cast<std::uint64_t>(nanos) / 1000000u);
}

Duration saturating_elapsed(Instant from, Instant to) {
  return to > from ? to - from : Duration::zero();
}

}  // namespace vesk_core::util
