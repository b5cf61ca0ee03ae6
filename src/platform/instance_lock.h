// A machine-wide lock that one process holds for as long as it lives: an abstract
// Unix socket bound to the lock's name. The kernel frees the name when the holder
// ends in whatever way, so a crashed instance never blocks the next start.
#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "util/debug_text.h"
#include "util/expected.h"

namespace vesk_core::platform {

struct InstanceLockError {
  enum class Kind {
    CannotCreate,  // no socket could be made
    Held,          // another process holds the name
    Other,         // taking the name failed otherwise
  };
  Kind kind;
  int errnum = 0;
};
// Os { code: 98, message: "Address already in use" }
void fmt_debug(util::DebugWriter& w, const InstanceLockError& error);

class InstanceLock {
 public:
  // Tries once, without waiting.
  static util::Expected<InstanceLock, InstanceLockError> try_acquire(std::string_view name);

 private:
  explicit InstanceLock(UniqueFd socket) : socket_(std::move(socket)) {}
  UniqueFd socket_;
};

}  // namespace vesk_core::platform
