// The open tries of one Ze Rezedi device that could not be opened, kept with the device
// rather than with a sensor thread: a held sensor that is closed (by a client's
// CloseDevices, say) and found again by the next scan goes on at the pace it had,
// instead of being opened and reported anew each time.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.h"

namespace vesk_core::sensors::zerezedi {

// After a failed open the next is tried after kReopenFirst, then after twice as long
// each time, up to kReopenLongest; a failure is an Error at most once in
// kReopenErrorInterval.
inline constexpr util::Duration kReopenFirst = std::chrono::seconds(4);
inline constexpr util::Duration kReopenLongest = std::chrono::seconds(60);
inline constexpr util::Duration kReopenErrorInterval = std::chrono::seconds(60);

class ReopenPace {
 public:
  // Whether an open may be tried at `now`: always, until one has failed.
  bool open_due(util::Instant now) const;
  // An open tried at `now` failed with `error` (its debug text). Whether the failure is
  // to be an Error: the first is, a later one when the last Error is a full interval old.
  bool failed(util::Instant now, std::string error);
  // An open succeeded: a later failure starts the pace afresh, as an Error.
  void opened();
  // The error of the last failed open; empty before any.
  std::string last_error() const;

 private:
  mutable std::mutex mutex_;
  std::optional<util::Instant> reopen_at_;  // none: no failed open since the last success
  util::Duration pause_ = kReopenFirst;
  std::optional<util::Instant> last_reported_;
  std::string error_;
};

}  // namespace vesk_core::sensors::zerezedi
