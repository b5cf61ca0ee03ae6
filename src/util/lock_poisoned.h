// The error of a lock whose PoisoningMutex was poisoned (util/poisoning_mutex.h).
#pragma once

#include <fmt/format.h>

#include "util/debug_text.h"

namespace vesk_core::util {

struct LockPoisoned {
  bool operator==(const LockPoisoned&) const = default;
};
inline void fmt_debug(DebugWriter& w, const LockPoisoned&) { w.raw("LockPoisoned"); }

}  // namespace vesk_core::util

template <>
struct fmt::formatter<vesk_core::util::LockPoisoned>
    : vesk_core::util::DisplayAsDebug<vesk_core::util::LockPoisoned> {};
