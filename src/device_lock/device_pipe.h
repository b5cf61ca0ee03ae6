// Device pipes: while this process holds a device, other processes can ask for it on
// the device's pipe and are told that it is taken. A pipe is a listening message
// socket in the abstract namespace under the device's pipe name; one process-wide
// thread serves every pipe, woken by an event whenever requests are queued.
//
// On a pipe a client sends one little-endian UTF-16 message and receives one answer:
// "RequestLock" is answered "false" (the device is taken), any other message "true".
#pragma once

#include <future>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/abstract_socket.h"
#include "util/channel.h"
#include "wire/error.h"

namespace vesk_core::device_lock {

// What the device pipe thread is asked to do: create (add) or remove a device's pipe.
struct PipeRequest {
  std::string device_path;
  bool add = true;
  // Fulfilled once the thread has handled the request: true when the pipe was created
  // or removed as asked.
  std::shared_ptr<std::promise<bool>> handled;
};

// Starts the device pipe thread on first use; the sending end of
// its requests, absent when the thread could not be started.
const std::optional<util::Sender<PipeRequest>>& device_pipe_thread();
// The event that wakes the device pipe thread; null when it could not be
// created.
const std::shared_ptr<platform::EventFd>& reset_event();

// Queues the request and wakes the thread. The future is ready once the thread has
// handled the request, and tells whether it took effect.
wire::Result<std::future<bool>> request_device_pipe(std::string_view device_path, bool add);

// Removes the device's pipe and waits (boundedly) until it is gone, so that the
// device's lock, released next, is never free while this process still answers for it.
void remove_device_pipe(std::string_view device_path);

// What a sensor thread keeps while its device's pipe should exist; ending it removes
// the pipe.
class DevicePipeHolder {
 public:
  explicit DevicePipeHolder(std::string device_path) : device_path_(std::move(device_path)) {}
  DevicePipeHolder(DevicePipeHolder&& other) noexcept
      : device_path_(std::exchange(other.device_path_, std::nullopt)) {}
  DevicePipeHolder& operator=(DevicePipeHolder&&) = delete;
  DevicePipeHolder(const DevicePipeHolder&) = delete;
  DevicePipeHolder& operator=(const DevicePipeHolder&) = delete;
  ~DevicePipeHolder() {
    if (device_path_) remove_device_pipe(*device_path_);
  }

 private:
  std::optional<std::string> device_path_;
};

// Body of the device pipe thread; runs until the process ends.
void run_device_pipe_thread(util::Receiver<PipeRequest> requests);

}  // namespace vesk_core::device_lock
