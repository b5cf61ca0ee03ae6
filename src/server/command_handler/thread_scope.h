// Moved to util/thread_scope.h; this header stays for one transition.
#pragma once

#include "util/thread_scope.h"

namespace vesk_core::server::command_handler {
using util::ThreadScope;
}  // namespace vesk_core::server::command_handler
