// Machine-wide named objects as Unix sockets in the abstract namespace: a name exists
// exactly as long as a socket bound to it is open, in whatever process, and the kernel
// frees it when that process ends. Nobody but the holder can take the name away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "util/clock.h"
#include "util/expected.h"

namespace vesk_core::platform {

// The longest name an abstract socket address holds.
inline constexpr std::size_t kAbstractNameMax = 107;

// `name` itself when it fits; otherwise its first bytes and a hash of the whole name,
// the same in every process.
std::string abstract_socket_name(std::string_view name);

enum class SocketKind { Stream, SeqPacket };

// An unbound socket (close-on-exec, non-blocking); errno on failure.
util::Expected<UniqueFd, int> open_local_socket(SocketKind kind);
// Binds the socket to the abstract name; errno on failure (EADDRINUSE: held elsewhere).
util::Expected<void, int> bind_abstract(const UniqueFd& socket, std::string_view name);
// A bound, listening message socket under the abstract name.
util::Expected<UniqueFd, int> listen_abstract(std::string_view name, int backlog);
// A connected message socket to the abstract name (blocking I/O).
util::Expected<UniqueFd, int> connect_abstract(std::string_view name);

// Waits up to `timeout` for one message; nothing when none came or the peer closed.
std::optional<std::vector<std::uint8_t>> receive_message(const UniqueFd& socket, util::Duration timeout);

// A counter the kernel can wait on: signalled by any thread, reset by the waiter.
class EventFd {
 public:
  static util::Expected<EventFd, int> create();
  int fd() const { return fd_.get(); }
  // errno on failure.
  util::Expected<void, int> signal() const;
  // Takes every signal so far; the event is unsignalled afterwards.
  void reset() const;

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace vesk_core::platform
