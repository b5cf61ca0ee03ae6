// A device this process drives: its lock, and the pipe that tells other processes it
// is taken. Ending it removes the pipe first, then gives the lock back.
#pragma once

#include <string_view>

#include "device_lock/device_lock.h"
#include "device_lock/device_pipe.h"
#include "wire/error.h"

namespace vesk_core::device_lock {

struct HeldDevice {
  DeviceLock lock;
  DevicePipeHolder pipe;  // declared after the lock: ends before it
};

// Creates and takes the device's lock, then asks for its pipe. Any failure ends
// what was already taken and is returned.
wire::Result<HeldDevice> hold_device(std::string_view device_path);

}  // namespace vesk_core::device_lock
