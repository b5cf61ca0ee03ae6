// The two ways the service ends itself: a normal end with an exit status, and a stop
// for a broken invariant. Both write out buffered log lines first and end the
// process at once, without joining threads or running destructors.
#pragma once

#include <string_view>

namespace vesk_core {

[[noreturn]] void end_process(int status);

// Logs `message` at Error, writes it to standard error and aborts.
[[noreturn]] void stop_program(std::string_view message);

}  // namespace vesk_core
