#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "util/os_error.h"

namespace vesk_core::platform {

namespace {
// An errno's symbolic name, written without quotes.
struct ErrnoName {
  const char* name;
};
void fmt_debug(util::DebugWriter& w, ErrnoName n) { w.raw(n.name ? n.name : "Unknown"); }
}  // namespace

SocketError SocketError::os(int errnum) { return {Source::Os, errnum, util::os_error_text(errnum)}; }

SocketError SocketError::resolver(int eai_code) {
  if (eai_code == EAI_SYSTEM) return os(errno);
  return {Source::Resolver, eai_code,
          fmt::format("failed to lookup address information: {}", ::gai_strerror(eai_code))};
}

SocketError SocketError::no_addresses(std::string text) { return {Source::Empty, 0, std::move(text)}; }

bool SocketError::is_host_not_found() const {
  return source_ == Source::Resolver && (code_ == EAI_NONAME || code_ == EAI_NODATA);
}

bool SocketError::is_address_in_use() const { return source_ == Source::Os && code_ == EADDRINUSE; }

void fmt_debug(util::DebugWriter& w, const SocketError& error) {
  switch (error.source_) {
    case SocketError::Source::Os: {
      w.record("Os")
          .field("code", error.code_)
          .field("kind", ErrnoName{::strerrorname_np(error.code_)})
          .field("message", std::string(std::strerror(error.code_)))
          .finish();
      return;
    }
    case SocketError::Source::Resolver:
      w.record("Resolver").field("code", error.code_).field("message", error.text_).finish();
      return;
    case SocketError::Source::Empty:
      w.tuple("Custom").field(error.text_).finish();
      return;
  }
}

SocketAddress::SocketAddress(const sockaddr* address, socklen_t length) {
  std::memcpy(&storage_, address, std::min<std::size_t>(length, sizeof storage_));
}

SocketAddress SocketAddress::ipv4(std::string_view dotted, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(dotted).c_str(), &in.sin_addr);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
}

SocketAddress SocketAddress::ipv6(std::string_view text, std::uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  ::inet_pton(AF_INET6, std::string(text).c_str(), &in6.sin6_addr);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

std::uint16_t SocketAddress::port() const {
  if (storage_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (storage_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

bool SocketAddress::is_loopback() const {
  if (storage_.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage_.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, port());
  }
  if (storage_.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, port());
  }
  return "unknown address";
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (storage_.ss_family != other.storage_.ss_family) return false;
  if (storage_.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage_);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (storage_.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage_);
    return a->sin6_port == b->sin6_port && a->sin6_flowinfo == b->sin6_flowinfo &&
           a->sin6_scope_id == b->sin6_scope_id &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return true;
}

void fmt_debug(util::DebugWriter& w, const SocketAddress& address) { w.raw(address.to_string()); }

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

util::Expected<SocketAddress, SocketError> TcpStream::peer_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return util::unexpected(SocketError::os(errno));
  }
  return SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

util::Expected<void, SocketError> TcpStream::set_nodelay(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    return util::unexpected(SocketError::os(errno));
  }
  return {};
}

util::Expected<TcpStream, SocketError> TcpListener::accept() const {
  for (;;) {
    const int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpStream(fd);
    if (errno != EINTR) return util::unexpected(SocketError::os(errno));
  }
}

util::Expected<SocketAddress, SocketError> TcpListener::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return util::unexpected(SocketError::os(errno));
  }
  return SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

util::Expected<TcpListener, SocketError> bind_loopback_listener(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(std::string(host).c_str(), service.c_str(), &hints, &found); rc != 0) {
    return util::unexpected(SocketError::resolver(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  std::optional<SocketError> last_error;
  bool any_address = false;
  for (const addrinfo* ai = addresses.get(); ai != nullptr; ai = ai->ai_next) {
    any_address = true;
    if (!SocketAddress(ai->ai_addr, ai->ai_addrlen).is_loopback()) continue;
    TcpStream socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (socket.fd() < 0) {
      last_error = SocketError::os(errno);
      continue;
    }
    // Lets a restarted service bind while connections of the last run linger in
    // TIME_WAIT; a port another socket listens on still refuses.
    const int reuse = 1;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (::bind(socket.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(socket.fd(), 128) != 0) {
      last_error = SocketError::os(errno);
      continue;
    }
    return TcpListener(std::move(socket));
  }
  if (last_error) return util::unexpected(*last_error);
  return util::unexpected(SocketError::no_addresses(
      any_address ? "could not resolve to any loopback addresses" : "could not resolve to any addresses"));
}

}  // namespace vesk_core::platform
