/*
 * Answers clients on the device pipes from a single thread. The owner passes queued work to
 * handle_request and otherwise sits in handle_pipe_event, which polls the listeners, the clients
 * and the reset event together. Accepting a client sets its deadline, each message it sends renews
 * it, and the earliest deadline limits the next poll. Serving only marks a client as closed; it is
 * erased after the pass over its pipe's clients, so the list does not change while it is walked.
 */
#include "device_lock/pipe_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>

#include "device_lock/device_lock.h"
#include "device_lock/names.h"
#include "log/log.h"
#include "util/os_error.h"
#include "util/utf16.h"

namespace vesk_core::device_lock {

namespace {
constexpr std::string_view log_target = "vesk_core::device_lock::windows";
constexpr int kListenBacklog = 16;
}  // namespace

std::string_view pipe_answer(std::string_view message) {
  return message == "RequestLock" ? "false" : "true";
}

std::string decode_pipe_message(std::span<const std::uint8_t> bytes) {
  // The mask clears the lowest bit of the size: of 7 bytes, 6 are decoded and the last is dropped.
  std::string text = util::utf16le_to_utf8_lossy(bytes.first(bytes.size() & ~std::size_t{1}));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

void PipeServer::handle_request(const PipeRequest& request) {
  const std::string name = device_pipe_name(request.device_path);
  // Pipes are matched by derived name, not by path: paths that differ only after their third "#"
  // share one pipe.
  const auto existing = std::find_if(pipes_.begin(), pipes_.end(),
                                     [&](const PipeInstance& p) { return p.name == name; });
  bool done = false;
  if (request.add) {
    // Checked before creating: a second socket could not take the name anyway.
    if (existing != pipes_.end()) {
      VLOG_ERROR("Pipe already exists: {}", util::dbg(request.device_path));
    } else if (auto listener = platform::listen_abstract(name, kListenBacklog); !listener) {
      VLOG_ERROR("Failed to create pipe: {}",
                 util::dbg(wire::VeskError::SystemIoError(util::os_error_text(listener.error()))));
    } else {
      VLOG_DEBUG("Pipe created successfully: {}", util::dbg(request.device_path));
      pipes_.push_front(PipeInstance{name, std::move(*listener), {}});
      done = true;
    }
  } else if (existing != pipes_.end()) {
    pipes_.erase(existing);  // closes its clients, then its listener
    done = true;
  } else {
    VLOG_DEBUG("Failed to find pipe to remove: {}", util::dbg(request.device_path));
  }
  // Set last, when the pipe is already in place or gone, because a caller waiting on a removal
  // goes on to release the device's lock.
  if (request.handled) request.handled->set_value(done);
}

void PipeServer::accept_client(PipeInstance& pipe) {
  const int fd = ::accept4(pipe.listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // These errors mean that the client has gone or the call was interrupted; poll reports the
    // listener again if a client still waits.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
      VLOG_ERROR("ConnectNamedPipe failed with error: {}", util::dbg(OsErrorCode{errno}));
    }
    return;
  }
  VLOG_DEBUG("Ready to read for {}", pipe.name);
  pipe.clients.push_back(Client{platform::UniqueFd(fd), {}, clock_.now() + kSilentClientDeadline, false});
}

void PipeServer::serve_client(const PipeInstance& pipe, Client& client, short events) {
  VLOG_DEBUG("Handling event for pipe: PipeInstance: {}, event: Fd({})", pipe.name, client.socket.get());
  // A client that sent a message and then hung up shows POLLIN together with POLLHUP, and its
  // message is still read.
  if (!(events & POLLIN)) {
    client.closed = true;  // hung up or failed without data
    return;
  }
  std::uint8_t buffer[kPipeReadBuffer];
  // A longer message arrives cut to the buffer; the rest of it is dropped.
  const ssize_t n = ::recv(client.socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    client.closed = true;  // the client closed its end (or sent nothing at all)
    return;
  }
  // Renewed for whatever arrives, even a message that decodes to nothing.
  client.deadline = clock_.now() + kSilentClientDeadline;
  client.last_message = decode_pipe_message({buffer, static_cast<std::size_t>(n)});
  if (client.last_message.empty()) {
    VLOG_WARN("Previous message is empty, not writing response.");
    return;  // back to reading, so the client's close is seen
  }
  const std::string_view answer = pipe_answer(client.last_message);
  VLOG_DEBUG("Writing {} in response to {} on pipe: {}", answer, client.last_message, pipe.name);
  const auto bytes = util::utf8_to_utf16le(answer);
  // MSG_NOSIGNAL turns a write to a departed client into an error instead of a SIGPIPE;
  // MSG_DONTWAIT keeps a slow reader from holding up the other pipes.
  const ssize_t sent = ::send(client.socket.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(bytes.size())) client.closed = true;
}

int PipeServer::poll_timeout_ms() const {
  std::optional<util::Instant> earliest;
  for (const auto& pipe : pipes_) {
    for (const auto& client : pipe.clients) {
      if (!earliest || client.deadline < *earliest) earliest = client.deadline;
    }
  }
  if (!earliest) return -1;
  // With 1.2 ms left the timeout is 2 ms; cut to 1, poll could return with no client due yet.
  const auto left = util::saturating_elapsed(clock_.now(), *earliest);
  // Rounded up, so that the wake-up is never before the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

wire::Result<void> PipeServer::handle_pipe_event() {
  std::vector<pollfd> fds;
  for (const auto& pipe : pipes_) {
    // The listener of a full pipe is left out: a waiting client that cannot be accepted would make
    // every poll return at once.
    if (pipe.clients.size() < kMaxPipeClients) fds.push_back({pipe.listener.get(), POLLIN, 0});
    for (const auto& client : pipe.clients) fds.push_back({client.socket.get(), POLLIN, 0});
  }
  // Kept last, so that fds.back() below is the reset event.
  fds.push_back({reset_->fd(), POLLIN, 0});

  if (::poll(fds.data(), fds.size(), poll_timeout_ms()) < 0) {
    if (errno == EINTR) return {};
    return wire::fail(wire::VeskError::SystemIoError(util::os_error_text(errno)));
  }
  // Client and listener events skipped here are not lost: poll reports them again while they
  // remain unread.
  if (fds.back().revents != 0) {
    reset_->reset();  // requests are waiting: the caller takes them first
    return {};
  }

  // Keyed by descriptor, because positions in fds shift when a full pipe's listener is left out.
  std::unordered_map<int, short> ready;
  for (const auto& entry : fds) {
    if (entry.revents != 0) ready.emplace(entry.fd, entry.revents);
  }
  for (auto& pipe : pipes_) {
    for (auto& client : pipe.clients) {
      if (const auto it = ready.find(client.socket.get()); it != ready.end()) serve_client(pipe, client, it->second);
    }
    // Read after serving, so a client whose message has just come in is judged by its renewed
    // deadline.
    const util::Instant now = clock_.now();
    std::erase_if(pipe.clients, [now](const Client& c) { return c.closed || c.deadline <= now; });
    // Accepted after the clients are served: the new socket may reuse the number of one closed
    // just above, whose old entry is still in ready.
    if (ready.contains(pipe.listener.get())) accept_client(pipe);
  }
  return {};
}

}  // namespace vesk_core::device_lock
