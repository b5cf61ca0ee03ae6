/*
 * Has device pipes created and removed by one detached thread. A caller queues a request and
 * signals the reset event; the thread wakes from its wait, drains the queue and fulfils each
 * request's promise, which makes the caller's future ready. Thread and event are made on first use
 * and shared by the whole process, and a request needs both.
 */
#include "device_lock/device_pipe.h"

#include <thread>

#include "device_lock/pipe_server.h"
#include "log/log.h"
#include "util/os_error.h"

namespace vesk_core::device_lock {

namespace {
constexpr std::string_view log_target = "vesk_core::device_lock::windows";
// How long a removal waits for the pipe thread; it answers within microseconds.
constexpr auto kRemovalWait = std::chrono::seconds(2);

std::optional<util::Sender<PipeRequest>> start_device_pipe_thread() {
  auto [sender, receiver] = util::channel<PipeRequest>();
  try {
    // The std::thread constructor throws std::system_error when no thread can be started, which
    // callers see as an absent sender.
    std::thread(run_device_pipe_thread, std::move(receiver)).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return std::move(sender);
}

std::shared_ptr<platform::EventFd> create_reset_event() {
  auto event = platform::EventFd::create();
  if (!event) {
    VLOG_ERROR("Failed to create reset event: {}", util::os_error_text(event.error()));
    return nullptr;
  }
  VLOG_INFO("Reset event created successfully.");
  return std::make_shared<platform::EventFd>(std::move(*event));
}
}  // namespace

// Both live for the rest of the process, beyond static destruction: the detached
// thread may still use them.
const std::optional<util::Sender<PipeRequest>>& device_pipe_thread() {
  // Runs once: a failed start is kept as an empty optional, and later calls do not try again.
  static const auto* sender = new std::optional<util::Sender<PipeRequest>>(start_device_pipe_thread());
  return *sender;
}

const std::shared_ptr<platform::EventFd>& reset_event() {
  static const auto* event = new std::shared_ptr<platform::EventFd>(create_reset_event());
  return *event;
}

wire::Result<std::future<bool>> request_device_pipe(std::string_view device_path, bool add) {
  const auto& thread = device_pipe_thread();
  if (!thread) return wire::fail(wire::VeskError::UnknownOrOther("Device pipe thread not initialized"));
  const auto& event = reset_event();
  if (!event) return wire::fail(wire::VeskError::UnknownOrOther("Reset event not initialized"));

  auto handled = std::make_shared<std::promise<bool>>();
  std::future<bool> done = handled->get_future();
  // Queued before the signal: if the event came first, the thread could find the queue empty and
  // go back to waiting with the request still unseen.
  if (!thread->send(PipeRequest{std::string(device_path), add, std::move(handled)})) {
    return wire::fail(wire::VeskError::UnknownOrOther(std::string(util::kSendErrorText)));
  }
  if (auto signalled = event->signal(); !signalled) {
    return wire::fail(wire::from_os_error(signalled.error()));
  }
  return done;
}

void remove_device_pipe(std::string_view device_path) {
  auto requested = request_device_pipe(device_path, false);
  if (!requested) {
    VLOG_ERROR("Failed to remove pipe: {}", requested.error());
    return;
  }
  // Bounded, so that a pipe thread that does not answer cannot block the caller for good.
  if (requested->wait_for(kRemovalWait) != std::future_status::ready) {
    VLOG_ERROR("Failed to remove pipe: {}", wire::VeskError::UnknownOrOther("Device pipe thread did not answer"));
    return;
  }
  // A pipe that was not there has been logged by the pipe thread.
  if (requested->get()) VLOG_INFO("Pipe removed successfully: {}", device_path);
}

void run_device_pipe_thread(util::Receiver<PipeRequest> requests) {
  // A caller in request_device_pipe may ask for the event at the same moment; static
  // initialisation runs once, so both sides get the same one.
  const auto event = reset_event();
  if (!event) {
    VLOG_ERROR("Failed to create reset event, exiting device pipe thread.");
    return;
  }
  PipeServer server(event);
  for (;;) {
    // Emptied completely before each wait, since one wake-up may stand for several queued
    // requests.
    for (auto request = requests.try_recv(); request; request = requests.try_recv()) {
      server.handle_request(*request);
    }
    if (auto handled = server.handle_pipe_event(); !handled) {
      VLOG_ERROR("Error waiting for multiple objects: {}", util::dbg(handled.error()));
    }
  }
}

}  // namespace vesk_core::device_lock
