// The meeting point of the Qo sensors of synchronised starts. Each start request opens
// a meeting (a generation) naming the sensors expected; each sensor arrives with its
// frame-counter reading and waits; once every expected sensor has arrived, one target
// frame per USB root hub is computed, and every sensor of the meeting receives that same
// answer. Meetings of starts that name other sensors run side by side; a start naming a
// sensor that an undecided meeting still expects takes it from that meeting, whose other
// sensors go on without it. A sensor takes the start requests in the order they were
// opened: an arrival for a start that a later one replaced is answered at once, so only
// the latest start naming a sensor keeps a meeting for it. A meeting nobody is expected
// at is decided when it opens; the meetings kept never grow with the number of starts.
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

// One start's meeting.
struct BarrierMeeting {
  std::uint64_t generation = 0;
  std::optional<SofWaitResult> result;  // absent while undecided
  // The sensors it still waits for or has heard from; one that left or withdrew is no
  // longer among them.
  std::set<std::string, std::less<>> expected_ids;
  std::map<std::string, SofArrival, std::less<>> arrivals;

  bool operator==(const BarrierMeeting&) const = default;
};

// Where a sensor's coming arrivals go, in the order it takes its starts.
struct BarrierDue {
  // The starts before its latest, replaced by a later one: each arrival or withdrawal
  // for one of them is answered at once, at no meeting.
  std::uint64_t replaced = 0;
  // Its latest start's meeting, until it arrives there or withdraws.
  std::optional<std::uint64_t> latest;

  bool operator==(const BarrierDue&) const = default;
};

struct BarrierState {
  // The latest meeting's.
  std::optional<SofWaitResult> result;
  std::set<std::string, std::less<>> expected_ids;
  std::map<std::string, SofArrival, std::less<>> arrivals;
  std::uint64_t generation = 0;
  // Every meeting still kept (undecided, awaited or still due), oldest first.
  std::vector<BarrierMeeting> meetings;
  // Per sensor with arrivals still to come.
  std::map<std::string, BarrierDue, std::less<>> due;

  // The kept meeting of that generation, or null.
  const BarrierMeeting* meeting(std::uint64_t generation) const;
};

class UsbSofBarrier {
 public:
  // No generation yet: every arrival is aborted. `clock` gives the instant the
  // targets are computed against.
  explicit UsbSofBarrier(const util::Clock& clock = clocks::real_clock());

  // Opens the next generation expecting the given sensor ids (repeats count once). A
  // sensor named here that an undecided earlier meeting still expects leaves it (a
  // waiter of it returns Aborted); that meeting's others go on without it. Its
  // arrivals for its earlier starts are Aborted from now on. With no id it is decided
  // (Aborted) at once.
  util::Expected<void, util::LockPoisoned> start_new_generation(const std::vector<std::string>& sensor_ids);

  // Records the caller's arrival at the meeting of the next start it is due at (one a
  // later start replaced: Aborted at once) and blocks until
  // that meeting is decided, the caller leaves it for a newer start, or `timeout`
  // passes (the first sensor to time out decides Timeout for all of its meeting).
  util::Expected<SofWaitResult, util::LockPoisoned> usb_sof_barrier_wait(std::string_view sensor_id,
                                                                        const SofArrival& arrival,
                                                                        util::Duration timeout) const;

  // The sensor will not arrive for the next start it is due at (its start failed
  // before it read its counter): the others of that meeting stop waiting for it, and
  // are decided at once when they have all arrived. Called instead of arriving, never
  // after it. Nothing is due: nothing happens.
  util::Expected<void, util::LockPoisoned> withdraw(std::string_view sensor_id) const;

  // The sensor is gone (its thread ended): it leaves every meeting it is due at.
  util::Expected<void, util::LockPoisoned> remove_sensor(std::string_view sensor_id) const;

  // A copy of the current state, for diagnostics.
  util::Expected<BarrierState, util::LockPoisoned> snapshot() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  const util::Clock* clock_;
};

}  // namespace vesk_core::device_sync
