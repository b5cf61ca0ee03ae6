/*
 * Keeps a device to one holder by binding a socket to a name derived from the device's path.
 * Creating a lock only opens the socket; acquire binds it, for try_acquire_device_lock, which logs
 * and returns a failure, and for probe_device_lock, which wants only yes or no. The hold lasts as
 * long as the open handle, so it moves with the lock object and ends with it.
 */
#include "device_lock/device_lock.h"

#include "device_lock/names.h"
#include "log/log.h"
#include "platform/abstract_socket.h"
#include "util/os_error.h"

namespace vesk_core::device_lock {

namespace {
constexpr std::string_view log_target = "vesk_core::device_lock::windows";
}  // namespace

void fmt_debug(util::DebugWriter& w, const OsErrorCode& error) { w.tuple("Errno").field(error.code).finish(); }

DeviceLock::~DeviceLock() {
  // Closing the socket frees the name if this lock held it; a lock that never got
  // the name has nothing to give back.
  if (const int error = handle_.reset(); error != 0) {
    VLOG_ERROR("Failed to close handle: {}", util::os_error_text(error));
  }
}

util::Expected<void, int> DeviceLock::acquire() {
  // A success leaves the count as it was before the call; a failure leaves it one higher.
  ++unowned_attempts_;
  auto bound = platform::bind_abstract(handle_, name_);
  if (bound) --unowned_attempts_;
  return bound;
}

wire::Result<DeviceLock> create_device_lock(std::string_view device_path) {
  std::string name = device_semaphore_name(device_path);
  VLOG_TRACE("Creating semaphore: {}", name);
  auto socket = platform::open_local_socket(platform::SocketKind::Stream);
  if (!socket) {
    return wire::fail(wire::VeskError::UnknownOrOther(
        fmt::format("Failed to create semaphore: {}", util::os_error_text(socket.error()))));
  }
  return DeviceLock(std::move(name), std::move(*socket));
}

wire::Result<void> try_acquire_device_lock(DeviceLock& lock) {
  if (auto acquired = lock.acquire(); !acquired) {
    VLOG_ERROR("Failed to acquire device lock for {} error:{}", lock.name(), util::dbg(OsErrorCode{acquired.error()}));
    return wire::fail(wire::VeskError::UnknownOrOther("Failed to acquire device lock"));
  }
  VLOG_INFO("Device lock acquired for {}", util::dbg(lock.name()));
  return {};
}

bool probe_device_lock(std::string_view device_path) {
  auto lock = create_device_lock(device_path);
  if (!lock) return false;
  // The result is taken before the local lock is destroyed and frees the name again. A device held
  // by this very process gives false too, as its name is already bound.
  return lock->acquire().has_value();
}

}  // namespace vesk_core::device_lock
