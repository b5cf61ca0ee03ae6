/*
 * Reads one of the kernel's TCP tables and turns its text into socket entries. read_tcp_table
 * loads the whole table and passes it to parse_tcp_table, which cuts it into lines; table_row
 * splits a line into fields and table_address decodes the two endpoints. The helpers are strict
 * and return nothing for malformed input, and a line with any such field is dropped without an
 * error.
 */
#include "platform/tcp_table.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vesk_core::platform {

namespace {

// Accepts the text only if all of it is one number that fits the type: "1F9G" stops at the G, and
// "1FFFF" overflows 16 bits, so both give nothing. Signs, blanks and a 0x prefix are refused too.
template <class Number>
std::optional<Number> number(std::string_view text, int base) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
template <class Number>
std::optional<Number> hex_number(std::string_view text) {
  return number<Number>(text, 16);
}
template <class Number>
std::optional<Number> decimal_number(std::string_view text) {
  return number<Number>(text, 10);
}

// "0100007F:1F90": the address as the kernel keeps it in memory, 32 bits at a time in
// this machine's byte order, then the port.
std::optional<SocketAddress> table_address(std::string_view text, int family) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.size() - colon - 1 != 4) return std::nullopt;
  const auto port = hex_number<std::uint16_t>(text.substr(colon + 1));
  const std::string_view address = text.substr(0, colon);
  // One group of eight hex digits for IPv4, four for IPv6; a row of the other family fails the
  // length check below.
  const std::size_t words = family == AF_INET ? 1 : 4;
  if (!port || address.size() != words * 8) return std::nullopt;
  std::array<std::uint32_t, 4> raw{};
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = hex_number<std::uint32_t>(address.substr(i * 8, 8));
    if (!word) return std::nullopt;
    raw[i] = *word;
  }
  if (family == AF_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    // The port is printed as a plain number, 1F90 being 8080, so it needs htons.
    in.sin_port = htons(*port);
    // The words are copied without swapping because they were printed from memory in this byte
    // order. On a little-endian machine 0x0100007F is stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(&in.sin_addr, raw.data(), sizeof in.sin_addr);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(*port);
  std::memcpy(&in6.sin6_addr, raw.data(), sizeof in6.sin6_addr);
  return SocketAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
}

// "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 4711 ..."
// (slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode)
std::optional<TcpSocketEntry> table_row(std::string_view line, int family) {
  std::array<std::string_view, 10> fields;
  std::size_t count = 0;
  std::size_t at = 0;
  // Runs of blanks separate the fields. A line with fewer than ten is refused; anything after the
  // tenth is ignored.
  while (count < fields.size()) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = std::min(line.find(' ', at), line.size());
    fields[count++] = line.substr(at, end - at);
    at = end;
  }
  // The slot number ends in a colon; the heading's first word does not, which is how the heading
  // is dropped.
  if (fields[0].empty() || fields[0].back() != ':') return std::nullopt;
  auto local = table_address(fields[1], family);
  auto remote = table_address(fields[2], family);
  const auto state = fields[3].size() == 2 ? hex_number<std::uint8_t>(fields[3]) : std::nullopt;
  const auto uid = decimal_number<std::uint32_t>(fields[7]);
  const auto inode = decimal_number<std::uint64_t>(fields[9]);
  if (!local || !remote || !state || !uid || !inode) return std::nullopt;
  return TcpSocketEntry{*local, *remote, *state, *uid, *inode};
}

}  // namespace

std::vector<TcpSocketEntry> parse_tcp_table(std::string_view text, int family) {
  std::vector<TcpSocketEntry> entries;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (auto entry = table_row(text.substr(0, end), family)) entries.push_back(*entry);
    // The last line may lack a newline; end + 1 would then be past the text, which remove_prefix
    // does not allow.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return entries;
}

util::Expected<std::vector<TcpSocketEntry>, SocketError> read_tcp_table(int family) {
  std::ifstream file(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  // Falls back to ENOENT when the stream left errno at 0, so the error never carries code 0.
  if (!file) return util::unexpected(SocketError::os(errno != 0 ? errno : ENOENT));
  std::ostringstream text;
  // Reads to the end of the stream instead of asking for a size, as files in /proc report a size
  // of zero.
  text << file.rdbuf();
  return parse_tcp_table(text.str(), family);
}

}  // namespace vesk_core::platform
