// The service runs once per machine: the single-instance lock, taken before the
// service touches its log files, so a refused second start changes nothing of the
// running instance's.
#pragma once

#include <string>
#include <string_view>

#include "platform/instance_lock.h"
#include "util/expected.h"

namespace vesk_core {

// "Global\" + kInstanceLockName.
std::string instance_lock_name(std::string_view name);

// Tries once, without waiting and without logging.
util::Expected<platform::InstanceLock, platform::InstanceLockError> try_single_instance_lock(std::string_view name);

// What `main` ends with when the lock was not taken, as its debug text. Logs at
// Error why, unless the lock could not even be created.
std::string single_instance_failure(const platform::InstanceLockError& error);

}  // namespace vesk_core
