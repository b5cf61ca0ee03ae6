// The one way a sensor's entry leaves the backend while the loop runs: whatever way it
// goes (its thread ended, the scan no longer sees it, a failed status pass, a failed
// send), a start it still owed is told at once and it leaves the barrier.
#pragma once

#include <string_view>

#include "backend/backend.h"

namespace vesk_core::backend {

// Removes the entry with that instance id (none: nothing happens). Before it goes, a
// start it owed is told "the sensor was lost before it started" and it leaves the
// synchronised starts it was due at, whose others need not wait for it. Whether a
// listed entry was removed.
bool remove_sensor(VeskBackend& backend, std::string_view instance_id);

}  // namespace vesk_core::backend
