/*
 * Takes the lock under a prefixed name and turns a failure into the text the program ends with,
 * logging it where a log line is due.
 */
#include "app/single_instance.h"

#include <fmt/format.h>

#include "log/log.h"
#include "util/app_info.h"

namespace vesk_core {

namespace {
constexpr std::string_view log_target = "vesk_core";
}  // namespace

// The doubled backslash stands for one: "abc" gives "Global\abc".
std::string instance_lock_name(std::string_view name) { return fmt::format("Global\\{}", name); }

util::Expected<platform::InstanceLock, platform::InstanceLockError> try_single_instance_lock(std::string_view name) {
  return platform::InstanceLock::try_acquire(instance_lock_name(name));
}

std::string single_instance_failure(const platform::InstanceLockError& error) {
  using Kind = platform::InstanceLockError::Kind;
  std::string text;
  switch (error.kind) {
    // Returns past the log call below with the debug form of the error itself; the other kinds
    // give that of a finished sentence.
    case Kind::CannotCreate: return fmt::format("{}", util::dbg(error));
    case Kind::Held: text = fmt::format("Cannot obtain exclusive lock, is {} already running?", kAppName); break;
    case Kind::Other: text = fmt::format("Exclusive-lock error: {}", util::dbg(error)); break;
  }
  VLOG_ERROR("{}", text);
  return fmt::format("{}", util::dbg(text));
}

}  // namespace vesk_core
