// The device pipe thread's own state: every device pipe this process serves and the
// clients connected to them. Only the device pipe thread touches it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "device_lock/device_pipe.h"
#include "platform/abstract_socket.h"
#include "clocks/real_clock.h"
#include "util/clock.h"
#include "wire/error.h"

namespace vesk_core::device_lock {

// Clients served at once per pipe; further ones wait in the listen queue.
inline constexpr std::size_t kMaxPipeClients = 8;
inline constexpr std::size_t kPipeReadBuffer = 8192;
// A client that sends nothing for this long is dropped, so that silent clients cannot
// fill every place and make the pipe unanswerable.
inline constexpr std::chrono::seconds kSilentClientDeadline{2};

// The answer to one pipe message: "false" for exactly "RequestLock", else "true".
std::string_view pipe_answer(std::string_view message);
// A received message as text: an even byte count read as little-endian UTF-16, with
// trailing NULs removed.
std::string decode_pipe_message(std::span<const std::uint8_t> bytes);

class PipeServer {
 public:
  explicit PipeServer(std::shared_ptr<platform::EventFd> reset, const util::Clock& clock = clocks::real_clock())
      : reset_(std::move(reset)), clock_(clock) {}

  void handle_request(const PipeRequest& request);
  // Waits for any pipe, client or the reset event, or until the next client falls
  // silent; serves what is ready, then drops the silent clients.
  wire::Result<void> handle_pipe_event();

 private:
  struct Client {
    platform::UniqueFd socket;
    std::string last_message;
    util::Instant deadline;  // of the next message
    bool closed = false;
  };
  struct PipeInstance {
    std::string name;
    platform::UniqueFd listener;
    std::vector<Client> clients;
  };

  void accept_client(PipeInstance& pipe);
  void serve_client(const PipeInstance& pipe, Client& client, short events);
  // Milliseconds until the earliest client deadline; -1 without clients.
  int poll_timeout_ms() const;

  std::shared_ptr<platform::EventFd> reset_;
  const util::Clock& clock_;
  std::deque<PipeInstance> pipes_;
};

}  // namespace vesk_core::device_lock
