// The Qo sensor's repeating log lines use the shared throttle (util/log_throttle.h).
#pragma once

#include "util/log_throttle.h"

namespace vesk_core::sensors::qo_sensor {

using util::held_back_note;
using util::LogThrottle;

}  // namespace vesk_core::sensors::qo_sensor
