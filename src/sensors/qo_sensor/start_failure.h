// Why a Qo sensor did not start, in words a client can read: the reason its start's
// Error gives, not the error's debug text.
#pragma once

#include <string>

#include "wire/error.h"

namespace vesk_core::sensors::qo_sensor {

// The reason for a start step that failed with `error`:
//   "it did not answer within 1200 ms"            no reply came
//   "it refused to start: <what it answered>"     a reply that refuses the step
//   "it could not start: <what went wrong>"       anything else
std::string start_failure_text(const wire::VeskError& error);

}  // namespace vesk_core::sensors::qo_sensor
