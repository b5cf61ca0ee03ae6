// What a client thread needs of its WebSocket connection: writes and reads that never
// wait, and a wait for the client's next message. The real connection runs over TLS;
// tests use an in-process fake.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/shared_bytes.h"

namespace vesk_core::server::websocket_server {

// One outgoing WebSocket message. The bytes are immutable and shared between the
// queues of all clients it is broadcast to.
struct OutgoingMessage {
  bool binary = true;
  util::SharedBytes payload;

  std::size_t size() const { return payload.size(); }
  static OutgoingMessage binary_message(util::SharedBytes bytes) { return {true, std::move(bytes)}; }
  static OutgoingMessage binary_message(std::span<const std::uint8_t> bytes) {
    return {true, util::SharedBytes::copy_of(bytes)};
  }
};

struct IncomingMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind;
  std::string payload;
};

struct WriteResult {
  enum class Status {
    Written,          // taken and sent on
    BlockedTaken,     // taken; only sending it on would block (retry: flush)
    BlockedNotTaken,  // not taken (retry: the message, handed back)
    Failed,
  };
  Status status;
  std::optional<OutgoingMessage> handed_back;  // BlockedNotTaken
  std::string error;                           // Failed
};

struct FlushResult {
  enum class Status { Done, WouldBlock, Failed };
  Status status;
  std::string error;  // Failed
};

struct ReadResult {
  enum class Status { Message, WouldBlock, Closed, Failed };
  Status status;
  std::optional<IncomingMessage> message;  // Message
  std::string error;                       // Failed
};

class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  virtual WriteResult write_message(OutgoingMessage message) = 0;
  virtual FlushResult flush() = 0;
  virtual ReadResult read_message() = 0;
  // After a write that would block: waits at most `timeout` for the connection to take
  // more bytes.
  virtual void wait_ready(std::chrono::nanoseconds timeout) = 0;
  // Waits at most `timeout` for data from the client or a wake(). A connection that
  // cannot watch its peer sleeps the whole time on `clock`.
  virtual void wait(util::Duration timeout, const util::Clock& clock) { clock.sleep(timeout); }
  // Ends a wait early (now or the next one); callable from any thread.
  virtual void wake() {}
  // The service ends: a close frame with 1001 (going away) follows what was written, on
  // the next flush. Nothing may be written after it; closing() until the peer answers.
  virtual void close_going_away() = 0;
  // Whether a close frame of ours waits for the peer's answer; nothing more is read
  // meanwhile.
  virtual bool closing() const { return false; }
};

}  // namespace vesk_core::server::websocket_server
