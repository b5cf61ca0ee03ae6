#include "server/websocket_server/client_loop.h"

#include <chrono>
#include <new>
#include <vector>

#include "log/log.h"
#include "log/record_pace.h"
#include "util/utf8.h"
#include "wire/command.h"

namespace vesk_core::server::websocket_server {

namespace {

constexpr std::string_view log_target = "vesk_core::server::websocket_server";
using namespace std::chrono_literals;

constexpr util::Duration kActivePause = 10ms;
constexpr util::Duration kQuietPause = 50ms;
// Samples flowed this recently: keep polling fast.
constexpr auto kSamplingRecently = std::chrono::seconds(1200);
// What one write pass takes from the queue, at most (and one message more).
constexpr std::size_t kWritePassBytes = 64 * 1024;
// Messages taken from the queue under one lock, at most: few enough that the ones taken
// but not yet written stay a small part of the client's backlog.
constexpr std::size_t kMessagesPerTake = 64;
// How long a close frame of ours waits for the peer's before the client is dropped.
constexpr util::Duration kCloseDeadline = std::chrono::seconds(2);
// Records caused by one client's faulty or control messages, at most, in a second.
constexpr logger::PaceLimits kFaultRecords{10, std::chrono::seconds(1)};
// The bytes of log lines one client's command records may add in a minute. With the
// records its commands cause further on (serial numbers no sensor has, sensors that did
// not start: paced for all clients together) its commands add under 1 MB a minute.
constexpr logger::PaceLimits kCommandRecordBytes{512 * 1024, std::chrono::minutes(1)};

std::string command_parse_error(std::string_view text) {
  VLOG_ERROR("Unable to parse command {}", text);
  return std::string(text);
}

// The text of a control frame's payload, safe for a log line.
std::string payload_text(const std::string& payload) {
  if (util::utf8_error(payload)) return fmt::format("Binary Data<length={}>", payload.size());
  return util::escape_debug(payload);
}

class ClientSession {
 public:
  ClientSession(const util::Sender<wire::Command>& commands, util::Receiver<OutgoingMessage>& queue,
                ClientConnection& connection, const platform::SocketAddress& address, ServerState& state,
                ClientBacklog& backlog)
      : commands_(commands), queue_(queue), connection_(connection), state_(state), backlog_(backlog),
        fault_records_(kFaultRecords, log_target, fmt::format("faulty or control messages from client {}", address)),
        command_records_(kCommandRecordBytes, log_target, fmt::format("commands from client {}", address)) {
    // An event for the client ends the pause between passes early.
    queue_.set_wake([&connection] { connection.wake(); });
  }
  ~ClientSession() { queue_.set_wake(nullptr); }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  void run() {
    state_.record_samples_sent(0);
    serve();
    fault_records_.report_now();
    command_records_.report_now();
  }

 private:
  void serve() {
    while (!backlog_.overflowed) {  // the hub has logged why
      const auto outgoing = write_pass();
      if (!outgoing) return;
      if (!read_pass(*outgoing)) return;
    }
  }

  // What a write pass did.
  enum class Pass {
    Idle,     // nothing to write
    Wrote,    // wrote or finished sending something; more may be queued
    Drained,  // wrote everything queued: nothing left for a second pass
    Blocked,  // the connection takes no more for now
  };

  // Takes queued messages up to a byte budget, then sends them on together: many small
  // messages cost one send, and the read after the pass still comes soon. Nothing when
  // the client ends.
  std::optional<Pass> write_pass() {
    if (pending_flush_) return flush();
    refused_ = false;
    std::size_t taken = 0;
    bool wrote = false;
    bool drained = false;
    while (taken < kWritePassBytes) {
      std::optional<OutgoingMessage> message = next_message();
      if (!message) {
        drained = true;
        break;
      }
      const std::size_t size = message->size();
      WriteResult written = connection_.write_message(std::move(*message));
      if (written.status == WriteResult::Status::Failed) return send_failed(written.error);
      if (written.status == WriteResult::Status::BlockedNotTaken) {
        hand_back(std::move(*written.handed_back));
        break;
      }
      wrote = true;
      taken += size;
      unflushed_ += size;
      if (written.status == WriteResult::Status::BlockedTaken) break;
    }
    if (!wrote && !refused_) return ended_ ? go_away() : Pass::Idle;
    const auto flushed = flush();
    if (flushed == Pass::Wrote && drained) return Pass::Drained;
    return flushed;
  }

  // The next message: the one refused last comes first. The queue is read a batch at a
  // time, one lock for many messages. Nothing when the queue is empty or gone (ended_).
  std::optional<OutgoingMessage> next_message() {
    if (next_ == batch_.size()) {
      batch_.clear();
      next_ = 0;
      if (ended_) return std::nullopt;
      auto taken = queue_.try_recv_many(batch_, kMessagesPerTake);
      if (!taken) {
        ended_ = taken.error() == util::TryRecvError::Disconnected;
        return std::nullopt;
      }
      std::size_t bytes = 0;
      for (const OutgoingMessage& message : batch_) bytes += message.size();
      backlog_.queued_bytes.fetch_sub(bytes);
    }
    return std::move(batch_[next_++]);
  }

  // The queue has ended, and every message it held has been written and flushed: the
  // service ends (a queue that overflowed ends too, but its client is only dropped). A
  // close frame follows the last message; the peer's answer, or its absence for
  // kCloseDeadline, ends the client. Nothing is logged: the exit's record stays the last.
  std::optional<Pass> go_away() {
    if (backlog_.overflowed) return std::nullopt;
    if (going_away_) return Pass::Idle;
    going_away_ = true;
    connection_.close_going_away();
    return flush();
  }

  // A message the connection refused goes back to where it was taken from.
  void hand_back(OutgoingMessage message) {
    batch_[--next_] = std::move(message);
    refused_ = true;
  }

  std::optional<Pass> flush() {
    const FlushResult flushed = flush_connection();
    if (flushed.status == FlushResult::Status::Failed) return send_failed(flushed.error);
    pending_flush_ = flushed.status == FlushResult::Status::WouldBlock;
    return pending_flush_ || refused_ ? Pass::Blocked : Pass::Wrote;
  }

  // A flush that is done has sent on every message written before it.
  FlushResult flush_connection() {
    FlushResult flushed = connection_.flush();
    if (flushed.status == FlushResult::Status::Done && unflushed_ > 0) {
      backlog_.unwritten_bytes.fetch_sub(unflushed_);
      unflushed_ = 0;
    }
    return flushed;
  }

  std::nullopt_t send_failed(const std::string& error) {
    // After the client's close the connection refuses writes: the normal end, not trouble.
    if (close_received_) {
      VLOG_INFO("Received send error: {}, disconnecting ...", error);
    } else {
      VLOG_WARN("Received send error: {}, disconnecting ...", error);
    }
    return std::nullopt;
  }

  // False when the client ends.
  bool read_pass(Pass written) {
    ReadResult read = connection_.read_message();
    switch (read.status) {
      case ReadResult::Status::Message:
        return handle(*read.message);
      case ReadResult::Status::WouldBlock:
        if (close_unanswered()) return false;
        fault_records_.report_held_back(state_.clock().now());
        command_records_.report_held_back(state_.clock().now());
        // A client that takes no more is waited for, not polled at once again.
        if (written == Pass::Blocked) connection_.wait_ready(pacing());
        // A pass that emptied the queue needs no second one to find it empty: a message
        // queued meanwhile ends the pause at once.
        if (written == Pass::Idle || written == Pass::Drained) pause();
        return true;
      case ReadResult::Status::Closed:
        return false;
      case ReadResult::Status::Failed:
        VLOG_ERROR("Read message failed: {}", read.error);
        return false;
    }
    return false;
  }

  // Whether a close frame of ours has waited for the peer's answer for kCloseDeadline.
  bool close_unanswered() {
    if (!connection_.closing()) return false;
    const util::Instant now = state_.clock().now();
    if (!closing_since_) closing_since_ = now;
    return now - *closing_since_ >= kCloseDeadline;
  }

  // The longest a pass with nothing to do waits.
  util::Duration pacing() const {
    const auto last = state_.last_sample_time();
    const bool sampling = last && std::chrono::duration_cast<std::chrono::seconds>(
                                      util::saturating_elapsed(*last, state_.clock().now())) < kSamplingRecently;
    return sampling ? kActivePause : kQuietPause;
  }

  void pause() {
    (void)flush_connection();  // a failure shows again on the next read or write
    connection_.wait(pacing(), state_.clock());
  }

  bool handle(const IncomingMessage& message) {
    switch (message.kind) {
      case IncomingMessage::Kind::Text:
        return handle_command_text(message.payload);
      case IncomingMessage::Kind::Binary:
        if (util::utf8_error(message.payload)) {
          if (fault_records_.admit(state_.clock().now())) command_parse_error("UTF-8 encoding error");
          return true;
        }
        return handle_command_text(message.payload);
      case IncomingMessage::Kind::Close:
        if (!going_away_) VLOG_INFO("Received close message");
        close_received_ = true;
        return true;
      case IncomingMessage::Kind::Ping:
      case IncomingMessage::Kind::Pong:
        if (fault_records_.admit(state_.clock().now())) VLOG_WARN("Received unknown message (content: {})", payload_text(message.payload));
        return true;
    }
    return true;
  }

  bool handle_command_text(std::string_view text) {
    auto command = wire::parse_command(text);
    if (!command) {
      if (fault_records_.admit(state_.clock().now())) command_parse_error(fmt::format("{}", command.error()));
      return true;
    }
    if (!std::holds_alternative<wire::command::AnalogOutSamples>(*command)) log_command(*command);
    if (std::holds_alternative<wire::command::StartSampling>(*command)) state_.record_samples_sent(0);
    if (auto sent = commands_.send(std::move(*command)); !sent) {
      VLOG_ERROR("Unable to send command {}", util::dbg(sent.error()));
      return false;
    }
    return true;
  }

  void log_command(const wire::Command& command) {
    logger::write_paced(command_records_, logger::Level::Info, log_target, state_.clock().now(),
                        [&] { return fmt::format("Received command from client: {}", wire::fmt_command(command)); });
  }

  const util::Sender<wire::Command>& commands_;
  util::Receiver<OutgoingMessage>& queue_;
  ClientConnection& connection_;
  ServerState& state_;
  ClientBacklog& backlog_;
  logger::RecordPace fault_records_;
  logger::RecordPace command_records_;
  std::vector<OutgoingMessage> batch_;  // taken from the queue, from next_ on not yet written
  std::size_t next_ = 0;
  bool refused_ = false;  // the pass's last message was handed back
  bool pending_flush_ = false;
  std::size_t unflushed_ = 0;  // bytes of the messages written since the last done flush
  bool close_received_ = false;
  std::optional<util::Instant> closing_since_;
  bool ended_ = false;       // the queue is gone
  bool going_away_ = false;  // our close frame for the service's end is written
};

}  // namespace

void handle_client(const util::Sender<wire::Command>& commands, util::Receiver<OutgoingMessage>& queue,
                   ClientConnection& connection, const platform::SocketAddress& address,
                   ServerState& state, ClientBacklog& backlog) {
  try {
    ClientSession(commands, queue, connection, address, state, backlog).run();
  } catch (const std::bad_alloc&) {
    // Memory ran out for this client (a large message, a long queue): it alone ends.
    VLOG_ERROR("Out of memory while serving client {}, disconnecting", address);
  }

  // A client closed at the service's end leaves in silence: the exit's record stays the
  // log's last, and the ending command handler takes no command.
  if (state.client_queues_ended()) {
    state.remove_client(address);
    return;
  }
  VLOG_INFO("Received DISCONNECT for addr: {}", address);
  state.remove_client(address);
  if (state.active_client_count() == 0) {
    VLOG_INFO("No active clients/websockets");
    if (auto sent = commands.send(wire::Command(wire::command::StopSampling{})); !sent) {
      VLOG_WARN("Unable to send command {}", util::dbg(sent.error()));
    }
  } else {
    VLOG_INFO("Active connections still exist: (#conn = {})", state.active_client_count());
  }
}

void client_thread_main(util::Sender<wire::Command> commands, util::Receiver<OutgoingMessage> queue,
                        std::unique_ptr<ClientConnection> connection, platform::SocketAddress address,
                        ServerState& state, std::shared_ptr<ClientBacklog> backlog) {
  VLOG_INFO("Websocket established, with addr: {}", address);
  handle_client(commands, queue, *connection, address, state, *backlog);
  connection.reset();
}

}  // namespace vesk_core::server::websocket_server
