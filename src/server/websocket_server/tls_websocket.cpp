// The only file that uses the WebSocket and TLS stream libraries (heavy to compile).
#include "server/websocket_server/tls_websocket.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/unique_fd.h"
#include "server/websocket_server/collecting_stream.h"
#include "util/debug_text.h"
#include "util/utf8.h"

namespace vesk_core::server::websocket_server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using TlsStream = asio::ssl::stream<tcp::socket>;
using WsStream = websocket::stream<CollectingStream<TlsStream>>;

constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
// A read buffer that grew beyond this for a large message is given back after it.
constexpr std::size_t kKeptReadBufferBytes = 64 * 1024;
// A write pass collects messages up to about this many bytes, then sends them in one
// write: a few TLS records and sends for hundreds of small messages.
constexpr std::size_t kWriteBatchBytes = 64 * 1024;

// The header of an unmasked, unfragmented WebSocket frame (server to client).
std::size_t frame_header(std::uint8_t (&header)[10], bool binary, std::size_t length) {
  header[0] = 0x80 | (binary ? 0x2 : 0x1);
  if (length < 126) {
    header[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    header[1] = 126;
    header[2] = static_cast<std::uint8_t>(length >> 8);
    header[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  header[1] = 127;
  for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (56 - 8 * i));
  return 10;
}

// Why the request's origin is refused, or nothing. A request may name no origin (a
// native client); more than one is refused like a foreign one, so that no check can be
// passed with one value while another is acted on.
std::optional<std::string> refused_origin(const http::request<http::empty_body>& request, const OriginPolicy& origins) {
  const auto [first, last] = request.equal_range(http::field::origin);
  if (first == last) return std::nullopt;
  if (std::next(first) != last) return "origin not allowed: more than one Origin header";
  const std::string_view value(first->value().data(), first->value().size());
  if (origins.allows(value)) return std::nullopt;
  return fmt::format("origin not allowed: \"{}\"", util::escape_debug(value));
}

// Whether the text stops inside a multi-byte character. Everything before its last
// character has been checked already.
bool ends_inside_character(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) --start;
  const auto error = util::utf8_error(text.substr(start));
  return error && !error->error_len;
}

std::string describe(const error_code& ec) { return fmt::format("{} ({}:{})", ec.message(), ec.category().name(), ec.value()); }

// What a client thread's wait watches: the socket, for as long as it has data, and the
// wake eventfd, for each write to it (edge-triggered, so it is never read). Nothing when
// it cannot be made; the wait then polls both and reads the eventfd.
platform::UniqueFd wait_set(int socket, const platform::UniqueFd& wake) {
  if (!wake.valid()) return {};
  platform::UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set.valid()) return {};
  epoll_event data{};
  data.events = EPOLLIN;
  data.data.fd = socket;
  epoll_event woken{};
  woken.events = EPOLLIN | EPOLLET;
  woken.data.fd = wake.get();
  if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, socket, &data) != 0) return {};
  if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, wake.get(), &woken) != 0) return {};
  return set;
}

// The accept context's SSL_CTX, shared with the configuration it came from.
asio::ssl::context ssl_context_of(const tls::TlsServerConfig& config) {
  SSL_CTX_up_ref(config.native());
  return asio::ssl::context(config.native());
}

class TlsWebSocketConnection final : public ClientConnection {
 public:
  TlsWebSocketConnection(const tls::TlsServerConfig& config, int fd, int family)
      : ssl_context_(ssl_context_of(config)), ws_(context_, ssl_context_),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    error_code ec;
    beast::get_lowest_layer(ws_).assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) throw beast::system_error(ec);
  }

  ~TlsWebSocketConnection() override {
    // Drops the connection without a close frame; pending handlers see the abort.
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    context_.restart();
    context_.run();
  }

  util::Expected<void, std::string> handshake(const HandshakeOptions& options);

  // Frames the message into the pass's collection; nothing is sent before flush().
  WriteResult write_message(OutgoingMessage message) override {
    just_ran_ = false;
    if (stream().error()) return {WriteResult::Status::Failed, std::nullopt, describe(stream().error())};
    // A close frame has gone out or is on its way: nothing may follow it.
    if (!ws_.is_open()) return {WriteResult::Status::Failed, std::nullopt, "the connection is closing"};
    if (stream().collected() >= kWriteBatchBytes) return {WriteResult::Status::BlockedNotTaken, std::move(message), {}};
    std::uint8_t header[10];
    const std::size_t header_size = frame_header(header, message.binary, message.size());
    stream().collect({header, header_size});
    stream().collect(message.payload.span());
    return {WriteResult::Status::Written, std::nullopt, {}};
  }

  FlushResult flush() override {
    // Nothing collected and no send running: nothing to complete either, as every run
    // of the context leaves no handler ready behind it. Saves polling the socket.
    if (!stream().sending() && stream().collected() == 0) {
      if (stream().error()) return {FlushResult::Status::Failed, describe(stream().error())};
      return {FlushResult::Status::Done, {}};
    }
    // A send still running may complete now, making room for the next.
    if (stream().sending()) run_ready();
    stream().send_collected();
    run_ready();
    if (stream().error()) return {FlushResult::Status::Failed, describe(stream().error())};
    if (stream().sending() || stream().collected() > 0) return {FlushResult::Status::WouldBlock, {}};
    return {FlushResult::Status::Done, {}};
  }

  void wait_ready(std::chrono::nanoseconds timeout) override {
    just_ran_ = false;
    pollfd socket{beast::get_lowest_layer(ws_).native_handle(), POLLOUT, 0};
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    (void)::poll(&socket, 1, static_cast<int>(millis));  // a failure shows on the next write
  }

  ReadResult read_message() override {
    // Right after a flush's run nothing new is ready but what the socket brought in
    // meanwhile, which the next wait sees at once.
    if (!just_ran_) run_ready();
    if (incoming_.empty() && !read_error_ && !read_pending_ && !closing_ && !closed_) {
      start_read();
      run_ready();
    }
    if (!incoming_.empty()) {
      IncomingMessage message = std::move(incoming_.front());
      incoming_.pop_front();
      return {ReadResult::Status::Message, std::move(message), {}};
    }
    // A read still pending at our close ends aborted after it.
    if (closed_) return {ReadResult::Status::Closed, std::nullopt, {}};
    if (read_error_) {
      if (*read_error_ == websocket::error::closed) return {ReadResult::Status::Closed, std::nullopt, {}};
      return {ReadResult::Status::Failed, std::nullopt, describe(*read_error_)};
    }
    return {ReadResult::Status::WouldBlock, std::nullopt, {}};
  }

  // Data on the socket or a wake ends the wait; without an eventfd it still ends on data.
  void wait(util::Duration timeout, const util::Clock&) override {
    just_ran_ = false;
    const auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    if (wait_set_.valid()) {
      // One call a wait: the wake needs no read afterwards.
      epoll_event ready[2];
      (void)::epoll_wait(wait_set_.get(), ready, 2, static_cast<int>(millis));
      return;
    }
    pollfd fds[2] = {{beast::get_lowest_layer(ws_).native_handle(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, wake_.valid() ? 2 : 1, static_cast<int>(millis));
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
  }

  // The close's reading takes the peer's frames until its close frame; a read pending
  // now is held until the close is over.
  void close_going_away() override {
    just_ran_ = false;
    closing_ = true;
    ws_.async_close(websocket::close_code::going_away, [this](error_code) {
      closing_ = false;
      closed_ = true;  // answered, or failed: either way the connection is over
    });
  }

  bool closing() const override { return closing_; }

  void wake() override {
    if (!wake_.valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  CollectingStream<TlsStream>& stream() { return ws_.next_layer(); }

  // Runs whatever is ready without waiting.
  void run_ready() {
    context_.restart();
    context_.poll();
    just_ran_ = true;
  }

  void start_read() {
    just_ran_ = false;
    read_pending_ = true;
    ws_.async_read(read_buffer_, [this](error_code ec, std::size_t) {
      read_pending_ = false;
      if (ec) {
        read_error_ = ec;
        return;
      }
      const auto data = read_buffer_.cdata();
      std::string payload(static_cast<const char*>(data.data()), data.size());
      read_buffer_.consume(read_buffer_.size());
      // Idle clients that once sent a large message keep no large buffer.
      if (read_buffer_.capacity() > kKeptReadBufferBytes) read_buffer_ = beast::flat_buffer();
      if (ws_.got_text() && ends_inside_character(payload)) {
        fail_invalid_text();
        return;
      }
      incoming_.push_back({ws_.got_text() ? IncomingMessage::Kind::Text : IncomingMessage::Kind::Binary,
                           std::move(payload)});
    });
  }

  // The library checks a text message's UTF-8 frame by frame, but not that the message
  // ends on a whole character when its last frame is empty: that is failed here as the
  // library fails any other invalid text, with close code 1007.
  // A peer that does not answer the close frame is cut off by the client thread.
  void fail_invalid_text() {
    read_pending_ = true;
    closing_ = true;
    ws_.async_close(websocket::close_code::bad_payload, [this](error_code) {
      read_pending_ = false;
      closing_ = false;
      read_error_ = websocket::error::bad_frame_payload;
    });
  }

  // Runs one asynchronous step until it completes or the deadline passes; on the
  // deadline the socket is closed and the step ends with `timed_out`.
  error_code run_step(const std::function<void(std::function<void(error_code)>)>& start,
                      std::chrono::steady_clock::time_point deadline);

  asio::io_context context_{1};
  asio::ssl::context ssl_context_;
  WsStream ws_;
  beast::flat_buffer read_buffer_;
  std::deque<IncomingMessage> incoming_;
  bool read_pending_ = false;
  std::optional<error_code> read_error_;
  bool closing_ = false;  // our close frame waits for the peer's
  bool closed_ = false;   // our going-away close is over
  bool just_ran_ = false;  // the context ran and nothing was started or waited for since
  platform::UniqueFd wake_;  // eventfd written by wake()
  platform::UniqueFd wait_set_;  // epoll set of wait(), see wait_set()
};

error_code TlsWebSocketConnection::run_step(const std::function<void(std::function<void(error_code)>)>& start,
                                            std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  error_code result;
  start([&](error_code ec) {
    done = true;
    result = ec;
  });
  context_.restart();
  while (!done && std::chrono::steady_clock::now() < deadline) {
    context_.run_one_until(deadline);
    if (context_.stopped()) context_.restart();
  }
  if (done) return result;
  error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
  context_.restart();
  while (!done && context_.run_one() > 0) {
  }
  return asio::error::timed_out;
}

util::Expected<void, std::string> TlsWebSocketConnection::handshake(const HandshakeOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.deadline);
  error_code ec = run_step(
      [&](auto done) { stream().next_layer().async_handshake(asio::ssl::stream_base::server, done); }, deadline);
  if (ec) return util::unexpected("TLS handshake failed: " + describe(ec));

  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHeaderBytes);
  parser.body_limit(0);
  ec = run_step([&](auto done) { http::async_read(stream(), buffer, parser, [done](error_code e, std::size_t) { done(e); }); },
                deadline);
  if (ec) return util::unexpected("reading the HTTP request failed: " + describe(ec));
  const auto& request = parser.get();

  if (auto refused = refused_origin(request, options.origins)) {
    http::response<http::string_body> refusal{http::status::forbidden, request.version()};
    refusal.set(http::field::connection, "close");
    refusal.set(http::field::content_type, "text/plain");
    refusal.body() = "Origin not allowed\n";
    refusal.prepare_payload();
    run_step([&](auto done) { http::async_write(stream(), refusal, [done](error_code e, std::size_t) { done(e); }); },
             deadline);
    return util::unexpected(std::move(*refused));
  }

  ws_.read_message_max(options.max_message_bytes);
  ws_.auto_fragment(false);
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  // Answers name neither a sub-protocol nor the server's software. The library puts its
  // own name and version into every answer that has no Server field, so the field is
  // there, empty.
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(http::field::server, "");
  }));
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    const auto message_kind = kind == websocket::frame_type::ping   ? IncomingMessage::Kind::Ping
                              : kind == websocket::frame_type::pong ? IncomingMessage::Kind::Pong
                                                                    : IncomingMessage::Kind::Close;
    incoming_.push_back({message_kind, std::string(payload.data(), payload.size())});
  });
  ec = run_step([&](auto done) { ws_.async_accept(request, done); }, deadline);
  if (ec) return util::unexpected("WebSocket handshake failed: " + describe(ec));
  stream().start_collecting();
  // Only a connection that is served waits: a pending handshake holds no more descriptors.
  wait_set_ = wait_set(beast::get_lowest_layer(ws_).native_handle(), wake_);
  return {};
}

}  // namespace

util::Expected<std::unique_ptr<ClientConnection>, HandshakeError> accept_tls_websocket(
    platform::TcpStream socket, const tls::TlsServerConfig& config, const HandshakeOptions& options) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  std::unique_ptr<TlsWebSocketConnection> connection;
  try {
    connection = std::make_unique<TlsWebSocketConnection>(config, socket.fd(), local.ss_family);
    socket.release();
  } catch (const std::exception& error) {
    return util::unexpected(HandshakeError{HandshakeError::Stage::TlsConnection, error.what()});
  }
  if (auto done = connection->handshake(options); !done) {
    return util::unexpected(HandshakeError{HandshakeError::Stage::Handshake, done.error()});
  }
  return std::unique_ptr<ClientConnection>(std::move(connection));
}

}  // namespace vesk_core::server::websocket_server
