/*
 * Asks the Linux kernel about TCP sockets over a NETLINK_SOCK_DIAG socket. tcp_request builds a
 * zeroed request, put_address fills in the endpoints for a lookup, and ask sends it and turns the
 * answers into entries through entry_of and get_address. The NLM_F_DUMP flag decides how an answer
 * ends: a lookup stops at its first socket, a dump at NLMSG_DONE. Each call opens a socket of its
 * own, so no state is shared between calls.
 */
#include "platform/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"
#include "util/try.h"

namespace vesk_core::platform {

namespace {

// idiag_states has one bit for each state number, so all bits set excludes no state.
constexpr std::uint32_t kAllStates = ~0u;

// Sent as one block: the kernel expects the body right behind the 16-byte header, and the header's
// size leaves no padding between them.
struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The address and port of a request's or answer's socket id, in network byte order.
void put_address(const SocketAddress& address, __be16& port, __be32 (&words)[4]) {
  if (address.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.raw());
    port = in->sin_port;
    // An IPv4 address takes only the first of the four words; the others stay zero from
    // tcp_request.
    std::memcpy(words, &in->sin_addr, sizeof in->sin_addr);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.raw());
    port = in6->sin6_port;
    std::memcpy(words, &in6->sin6_addr, sizeof in6->sin6_addr);
  }
}

// The reverse of put_address: port and address are copied without conversion, as both sides use
// network byte order. A family other than AF_INET is read as IPv6.
SocketAddress get_address(int family, __be16 port, const __be32 (&words)[4]) {
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = port;
    std::memcpy(&in.sin_addr, words, sizeof in.sin_addr);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = port;
  std::memcpy(&in6.sin6_addr, words, sizeof in6.sin6_addr);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

// The source side of the kernel's id becomes the first address of the entry, the destination side
// the second.
TcpSocketEntry entry_of(const inet_diag_msg& message) {
  return {get_address(message.idiag_family, message.id.idiag_sport, message.id.idiag_src),
          get_address(message.idiag_family, message.id.idiag_dport, message.id.idiag_dst), message.idiag_state,
          message.idiag_uid, message.idiag_inode};
}

// Sends `request` and collects the sockets of the answer: one message for a lookup,
// a run of them up to NLMSG_DONE for a dump. A lookup that finds nothing answers ENOENT.
util::Expected<std::vector<TcpSocketEntry>, SocketError> ask(DiagRequest request) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return util::unexpected(SocketError::os(errno));
  // The accept loop asks: a kernel that does not answer must not hold it.
  const timeval timeout{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // The length covers header and body together, and is set here so that the code building a
  // request need not know it.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_seq = 1;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
    return util::unexpected(SocketError::os(errno));
  }
  const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
  std::vector<TcpSocketEntry> entries;
  // Room for the largest message run the kernel sends at once.
  std::vector<std::uint64_t> buffer(65536 / sizeof(std::uint64_t));
  // A dump may come in several datagrams, so the loop receives again until NLMSG_DONE. The
  // one-second limit applies to each recv, and running out of it is returned as an error.
  for (;;) {
    // The buffer's 64-bit elements keep the message headers aligned; 65536 / 8 gives 8192 of them.
    const ssize_t received = ::recv(fd.get(), buffer.data(), buffer.size() * sizeof buffer[0], 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      return util::unexpected(SocketError::os(errno));
    }
    // NLMSG_NEXT subtracts each message from this count, so it has to be a variable of its own;
    // NLMSG_OK ends the loop when no whole message is left.
    auto length = static_cast<unsigned int>(received);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE) return entries;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // For a lookup, ENOENT means that no such socket exists, which is an empty result and not
        // a failure.
        if (error->error == -ENOENT && !dump) return entries;
        // The kernel sends errors as negative numbers, so -13 becomes 13 (EACCES). A zero would be
        // an acknowledgement, which was not asked for, hence EPROTO.
        return util::unexpected(SocketError::os(error->error < 0 ? -error->error : EPROTO));
      }
      // The length test keeps entry_of from reading past a message too short for an inet_diag_msg.
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        continue;
      }
      entries.push_back(entry_of(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header))));
      // No NLMSG_DONE follows a lookup's answer; another recv would wait for the timeout and lose
      // the entry.
      if (!dump) return entries;
    }
  }
}

DiagRequest tcp_request(int family, std::uint16_t flags, std::uint32_t states) {
  DiagRequest request{};
  request.header.nlmsg_flags = NLM_F_REQUEST | flags;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  // INET_DIAG_NOCOOKIE in both halves tells the kernel to match by addresses and ports, without a
  // socket cookie.
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

}  // namespace

util::Expected<std::optional<TcpSocketEntry>, SocketError> diag_find_socket(const SocketAddress& source,
                                                                            const SocketAddress& destination) {
  // A connection has one family at both ends, so a mixed or non-IP pair is answered as not found
  // without asking the kernel.
  if (source.family() != destination.family() || (source.family() != AF_INET && source.family() != AF_INET6)) {
    return std::optional<TcpSocketEntry>();
  }
  DiagRequest request = tcp_request(source.family(), 0, kAllStates);
  put_address(source, request.body.id.idiag_sport, request.body.id.idiag_src);
  put_address(destination, request.body.id.idiag_dport, request.body.id.idiag_dst);
  // An error from ask is passed on to the caller here, which keeps it apart from the empty result
  // below.
  VESK_TRY_BIND(auto entries, ask(request));
  if (entries.empty()) return std::optional<TcpSocketEntry>();
  return std::optional<TcpSocketEntry>(entries.front());
}

util::Expected<std::vector<TcpSocketEntry>, SocketError> diag_listening_sockets(int family) {
  // The shift selects the single listening state. Addresses stay zero, and one call covers one
  // family, so IPv4 and IPv6 listeners take a call each.
  return ask(tcp_request(family, NLM_F_DUMP, 1u << kTcpListenState));
}

}  // namespace vesk_core::platform
