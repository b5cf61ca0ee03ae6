/*
 * Takes the lock before asking for the pipe, so a device held elsewhere never gets a pipe here.
 */
#include "device_lock/held_device.h"

#include "util/try.h"

namespace vesk_core::device_lock {

wire::Result<HeldDevice> hold_device(std::string_view device_path) {
  VESK_TRY_BIND(auto lock, create_device_lock(device_path));
  VESK_TRY(try_acquire_device_lock(lock));
  // Success means that the request was queued, not that the pipe exists yet.
  VESK_TRY(request_device_pipe(device_path, true));
  return HeldDevice{std::move(lock), DevicePipeHolder(std::string(device_path))};
}

}  // namespace vesk_core::device_lock
