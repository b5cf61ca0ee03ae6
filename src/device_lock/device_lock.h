// The cross-process lock of one device. The lock is a Unix socket bound to the
// device's semaphore name in the abstract namespace: binding succeeds only while no
// other socket (of any process, this one included) holds the name; the name is held
// while the socket is open, and the kernel frees it when the holder ends, however it
// ends. Only the holder can free it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "util/debug_text.h"
#include "wire/error.h"

namespace vesk_core::device_lock {

// An errno value in log lines: Errno(98).
struct OsErrorCode {
  int code;
};
void fmt_debug(util::DebugWriter& w, const OsErrorCode& error);

class DeviceLock {
 public:
  DeviceLock(DeviceLock&&) noexcept = default;
  DeviceLock& operator=(DeviceLock&&) noexcept = default;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  // Gives the device back when this lock holds it.
  ~DeviceLock();

  // The semaphore name.
  const std::string& name() const { return name_; }
  // Raised before each acquisition and lowered when it succeeds: 0 while the lock is
  // held or was never tried.
  std::uint32_t unowned_attempts() const { return unowned_attempts_; }

 private:
  friend wire::Result<DeviceLock> create_device_lock(std::string_view device_path);
  friend wire::Result<void> try_acquire_device_lock(DeviceLock& lock);
  friend bool probe_device_lock(std::string_view device_path);
  DeviceLock(std::string name, platform::UniqueFd handle) : name_(std::move(name)), handle_(std::move(handle)) {}
  // Takes the name at once, without waiting; errno on failure.
  util::Expected<void, int> acquire();

  std::string name_;
  platform::UniqueFd handle_;
  std::uint32_t unowned_attempts_ = 0;
};

// The lock of the device at `device_path`, not yet taken.
wire::Result<DeviceLock> create_device_lock(std::string_view device_path);
// Takes the device at once; fails when it is held, here or elsewhere.
wire::Result<void> try_acquire_device_lock(DeviceLock& lock);
// Whether the device is free: takes its lock and gives it straight back.
bool probe_device_lock(std::string_view device_path);

}  // namespace vesk_core::device_lock
