// Time as the service sees it: monotonic instants for intervals, wall time with the
// local UTC offset for log lines and file names, and the sleep of every loop.
// Components take a Clock so tests can drive time without waiting; the process's real
// clock is clocks::real_clock() (clocks/real_clock.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>


namespace vesk_core::util {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

struct WallTime {
  SystemTime utc;
  std::chrono::seconds utc_offset{0};  // local time = utc + utc_offset
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual void sleep(Duration duration) const = 0;
  // Waits on `cv` until `ready()` holds or `duration` has passed; `lock` holds cv's mutex
  // on entry and on return. A clock whose time is not real time sleeps the whole
  // duration instead, with the lock released.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        Duration duration, const std::function<bool()>& ready) const {
    (void)cv;
    (void)ready;
    lock.unlock();
    sleep(duration);
    lock.lock();
  }
};


// Whole milliseconds (seconds * 1000 + nanoseconds / 1 000 000), truncated to 32 bits.
std::uint32_t whole_millis_u32(Duration duration);
// Time from `from` to `to`, zero when `to` is not later.
Duration saturating_elapsed(Instant from, Instant to);

}  // namespace vesk_core::util
