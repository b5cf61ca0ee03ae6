// The machine-wide names of one device's lock and pipe, formed from its device path.
#pragma once

#include <string>
#include <string_view>

namespace vesk_core::device_lock {

// The first three "#"-separated parts of the path (all when fewer), with every
// "\\?\" removed.
std::string device_lock_name(std::string_view device_path);
// "Global\" + lock name + "#_Semaphore".
std::string device_semaphore_name(std::string_view device_path);
// "\\.\pipe\" + lock name + "#_Semaphore_pipe".
std::string device_pipe_name(std::string_view device_path);

}  // namespace vesk_core::device_lock
