#include "device_lock/held_device.h"

namespace vesk_core::device_lock {

wire::Result<HeldDevice> hold_device(std::string_view device_path) {
  auto lock = create_device_lock(device_path);
  if (!lock) return wire::fail(std::move(lock).error());
  if (auto acquired = try_acquire_device_lock(*lock); !acquired) return wire::fail(std::move(acquired).error());
  if (auto pipe = request_device_pipe(device_path, true); !pipe) return wire::fail(std::move(pipe).error());
  return HeldDevice{std::move(*lock), DevicePipeHolder(std::string(device_path))};
}

}  // namespace vesk_core::device_lock
