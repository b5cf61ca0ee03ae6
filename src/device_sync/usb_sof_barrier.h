// The meeting point of the Qo sensors of one synchronised start. Each start request
// opens a new generation naming the sensors expected; each sensor arrives with its
// frame-counter reading and waits; the last expected sensor computes one target frame
// per USB root hub, and every sensor of the generation receives that same answer.
// Copies of a barrier share one meeting point.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device_sync/sof_targets.h"
#include "clocks/real_clock.h"
#include "util/clock.h"
#include "util/debug_text.h"
#include "util/expected.h"
#include "util/lock_poisoned.h"
#include "util/poisoning_mutex.h"

namespace vesk_core::device_sync {

struct SofWaitResult {
  enum class Kind : std::uint8_t { TargetSof, Timeout, Aborted };
  Kind kind = Kind::Aborted;
  SofTargets targets;  // TargetSof only

  static SofWaitResult TargetSof(SofTargets targets) { return {Kind::TargetSof, std::move(targets)}; }
  static SofWaitResult Timeout() { return {Kind::Timeout, {}}; }
  static SofWaitResult Aborted() { return {Kind::Aborted, {}}; }

  bool operator==(const SofWaitResult&) const = default;
};
// TargetSof({0: 175, 1: 30}), Timeout, Aborted.
void fmt_debug(util::DebugWriter& w, const SofWaitResult& v);

struct BarrierState {
  std::optional<SofWaitResult> result;  // absent while the generation is undecided
  std::set<std::string, std::less<>> expected_ids;
  std::map<std::string, SofArrival, std::less<>> arrivals;
  std::uint64_t generation = 0;
};

class UsbSofBarrier {
 public:
  // No generation yet: every arrival is aborted. `clock` gives the instant the
  // targets are computed against.
  explicit UsbSofBarrier(const util::Clock& clock = clocks::real_clock());

  // Opens the next generation expecting the given sensor ids (repeats count once) and
  // wakes every waiter of the previous one, which leave with Aborted.
  util::Expected<void, util::LockPoisoned> start_new_generation(const std::vector<std::string>& sensor_ids);

  // Records the caller's arrival and blocks until the generation is decided, a new
  // generation begins, or `timeout` passes (the first sensor to time out decides
  // Timeout for all).
  util::Expected<SofWaitResult, util::LockPoisoned> usb_sof_barrier_wait(std::string_view sensor_id,
                                                                        const SofArrival& arrival,
                                                                        util::Duration timeout) const;

  // A copy of the current state, for diagnostics.
  util::Expected<BarrierState, util::LockPoisoned> snapshot() const;

 private:
  struct Shared {
    util::PoisoningMutex mutex;
    std::condition_variable changed;
    BarrierState state;
  };
  std::shared_ptr<Shared> shared_;
  const util::Clock* clock_;
};

}  // namespace vesk_core::device_sync
