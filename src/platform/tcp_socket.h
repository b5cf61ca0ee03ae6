// TCP sockets of the client server: a listener bound to a loopback address, the
// connections it accepts, their addresses, and the errors of these calls.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/debug_text.h"
#include "util/expected.h"

namespace vesk_core::platform {

// A failed socket call: an operating-system error number, or an error of the resolver.
class SocketError {
 public:
  static SocketError os(int errnum);
  static SocketError resolver(int eai_code);
  // A name that yields no address (or none on loopback).
  static SocketError no_addresses(std::string text);

  // The host name is unknown to the resolver.
  bool is_host_not_found() const;
  bool is_address_in_use() const;
  // "Address already in use (os error 98)"
  const std::string& text() const { return text_; }
  int code() const { return code_; }
  bool from_resolver() const { return source_ == Source::Resolver; }

  friend void fmt_debug(util::DebugWriter& w, const SocketError& error);

 private:
  enum class Source { Os, Resolver, Empty };
  SocketError(Source source, int code, std::string text) : source_(source), code_(code), text_(std::move(text)) {}
  Source source_;
  int code_;
  std::string text_;
};

// An IPv4 or IPv6 address with its port.
class SocketAddress {
 public:
  SocketAddress() = default;
  SocketAddress(const sockaddr* address, socklen_t length);
  static SocketAddress ipv4(std::string_view dotted, std::uint16_t port);
  static SocketAddress ipv6(std::string_view text, std::uint16_t port);

  std::uint16_t port() const;
  // The same address with another port.
  SocketAddress with_port(std::uint16_t port) const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const;
  int family() const { return storage_.ss_family; }
  bool is_ipv6() const { return storage_.ss_family == AF_INET6; }
  bool is_loopback() const;
  // "127.0.0.1:5000", "[::1]:5000"
  std::string to_string() const;
  // Same address and port; for IPv6 also the same flow information and scope.
  bool operator==(const SocketAddress& other) const;

 private:
  sockaddr_storage storage_{};
};
void fmt_debug(util::DebugWriter& w, const SocketAddress& address);

// An owned socket descriptor.
class TcpStream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpStream& operator=(TcpStream&& other) noexcept;
  ~TcpStream();

  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  util::Expected<SocketAddress, SocketError> peer_address() const;
  util::Expected<SocketAddress, SocketError> local_address() const;
  util::Expected<void, SocketError> set_nodelay(bool on);

 private:
  int fd_;
};

// One port listened on at one or more addresses (IPv4 and IPv6 loopback), accepted as one.
class TcpListener {
 public:
  explicit TcpListener(TcpStream socket);
  explicit TcpListener(std::vector<TcpStream> sockets);
  // Waits for the next connection on any of the addresses.
  util::Expected<TcpStream, SocketError> accept() const;
  // The first address's (all share the port).
  util::Expected<SocketAddress, SocketError> local_address() const;
  std::vector<SocketAddress> local_addresses() const;

 private:
  std::vector<TcpStream> sockets_;
  mutable std::size_t next_ = 0;  // where the next accept looks first, so no address starves
};

// Listens (backlog 128) on `port` at every loopback address of `host`, or at none: a
// port that one of them cannot take is not taken. "localhost" is 127.0.0.1 and ::1
// whatever the resolver says, as browsers take it so; ::1 is left out where the kernel
// has no IPv6. Another name is resolved and its loopback addresses are bound; addresses
// off loopback never are. Port 0: one free port, the same at every address.
util::Expected<TcpListener, SocketError> bind_loopback_listener(std::string_view host, std::uint16_t port);

}  // namespace vesk_core::platform

template <>
struct fmt::formatter<vesk_core::platform::SocketAddress> : fmt::formatter<std::string_view> {
  auto format(const vesk_core::platform::SocketAddress& address, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(address.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<vesk_core::platform::SocketError> : fmt::formatter<std::string_view> {
  auto format(const vesk_core::platform::SocketError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
