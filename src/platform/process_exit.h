// The two ways the service ends itself: a normal end with an exit status, and a stop
// for a broken invariant. Both write out buffered log lines first and end the
// process at once, without joining threads or running destructors.
#pragma once

#include <functional>
#include <string_view>

namespace vesk_core {

// Runs the end step first (once: an end that comes meanwhile, from another thread, does
// not wait for it).
[[noreturn]] void end_process(int status);

// The first thing a normal end does (the clients' connections are closed); bounded, as
// nothing may hold the end up. Set once, before any thread may end the process.
void set_end_step(std::function<void()> step);

// Logs `message` at Error, writes it to standard error and aborts.
[[noreturn]] void stop_program(std::string_view message);

}  // namespace vesk_core
