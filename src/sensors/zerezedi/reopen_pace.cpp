/*
 * Decides under one mutex when a failed open may be tried again and whether the failure is to be
 * an Error; a set reopen_at_ marks a run of failures.
 */
#include "sensors/zerezedi/reopen_pace.h"

#include <algorithm>
#include <utility>

namespace vesk_core::sensors::zerezedi {

bool ReopenPace::open_due(util::Instant now) const {
  std::lock_guard lock(mutex_);
  return !reopen_at_ || now >= *reopen_at_;
}

bool ReopenPace::failed(util::Instant now, std::string error) {
  std::lock_guard lock(mutex_);
  // Failures in a row wait 4, 8, 16, 32 and then 60 seconds, since 64 is capped.
  pause_ = reopen_at_ ? std::min(2 * pause_, kReopenLongest) : kReopenFirst;
  reopen_at_ = now + pause_;
  error_ = std::move(error);
  // A quiet failure leaves last_reported_ alone, so the interval runs from the last Error.
  if (last_reported_ && now - *last_reported_ < kReopenErrorInterval) return false;
  last_reported_ = now;
  return true;
}

void ReopenPace::opened() {
  std::lock_guard lock(mutex_);
  reopen_at_.reset();
  pause_ = kReopenFirst;
  last_reported_.reset();
}

std::string ReopenPace::last_error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

}  // namespace vesk_core::sensors::zerezedi
