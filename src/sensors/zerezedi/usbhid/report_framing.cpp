/*
 * Judges from bytes alone how reports join into packets, keeping no state between calls. chunk_of
 * strips the chunk length byte from a raw report; its result then goes to can_begin_packet when no
 * packet is open, or to misfit with the packet so far. The header offsets are written down twice,
 * in stream_header_bytes and in layout_length, and the two must agree for each type.
 */
#include "sensors/zerezedi/usbhid/report_framing.h"

#include <algorithm>
#include <bit>

#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/response_type.h"

namespace vesk_core::sensors::zerezedi::usbhid {

namespace {
namespace zz = sensors::zerezedi;

// The bytes of a measurement header that name its stream: start, length, type, and
// what the type's layout reads before the values (mask and count, or sensor and
// count); bytes 2-3 and the unread ones are left out.
std::span<const std::size_t> stream_header_bytes(std::uint8_t type) {
  static constexpr std::size_t kNormal[] = {0, 1, 4, 5, 6, 7};
  static constexpr std::size_t kWide[] = {0, 1, 4, 5, 6, 7, 8, 9};
  static constexpr std::size_t kSingle[] = {0, 1, 4, 6, 7};
  switch (static_cast<zz::ZRResponseType>(type)) {
    case zz::ZRResponseType::NormalReal32: return kNormal;
    case zz::ZRResponseType::WideReal32: return kWide;
    case zz::ZRResponseType::SingleChannelReal32:
    case zz::ZRResponseType::SingleChannelInt32:
    case zz::ZRResponseType::AperiodicReal32:
    case zz::ZRResponseType::AperiodicInt32: return kSingle;
    default: return {};
  }
}

// The least a measurement packet of a type with a fixed layout holds: its header.
std::size_t header_size(std::uint8_t type) {
  const auto bytes = stream_header_bytes(type);
  // The last listed index plus one: 8 for the normal and single-channel types, 10 for the wide
  // one. Zero for other types makes the size test in can_begin_packet pass.
  return bytes.empty() ? 0 : bytes.back() + 1;
}

bool begins_with_header_of(std::span<const std::uint8_t> packet, std::span<const std::uint8_t> report) {
  if (packet.size() < 5 || packet[0] != zz::kMeasurementPacketStart) return false;
  const auto bytes = stream_header_bytes(packet[4]);
  // Both sides must reach the last compared index; a report too short to show the whole header is
  // not taken for a new packet.
  if (bytes.empty() || packet.size() <= bytes.back() || report.size() <= bytes.back()) return false;
  return std::all_of(bytes.begin(), bytes.end(), [&](std::size_t i) { return packet[i] == report[i]; });
}

}  // namespace

ReportChunk chunk_of(std::span<const std::uint8_t> delivered) {
  ReportChunk chunk;
  chunk.delivered = delivered.size();
  // Read without a check, so an empty span is not allowed. With a chunk length of 10 and 6 bytes
  // delivered, n is 5 and the chunk is marked truncated.
  const std::size_t k = delivered[0];
  const std::size_t n = std::min(k, delivered.size() - 1);
  chunk.truncated = n < k;
  chunk.bytes.assign(delivered.begin() + 1, delivered.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  return chunk;
}

std::optional<std::size_t> layout_length(std::span<const std::uint8_t> p) {
  if (p.size() < 5 || p[0] != zz::kMeasurementPacketStart) return std::nullopt;
  // Little-endian: the byte at the lowest index is the least significant.
  const auto le = [&](std::size_t at, std::size_t width) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint32_t{p[at + i]} << (8 * i);
    return v;
  };
  switch (static_cast<zz::ZRResponseType>(p[4])) {
    case zz::ZRResponseType::NormalReal32:
      if (p.size() < 8) return std::nullopt;
      // Each set mask bit is a channel with p[7] four-byte values: mask 0x0005 and count 3 give 9
      // + 4 * 3 * 2 = 33 bytes.
      return 9 + 4 * std::size_t{p[7]} * static_cast<std::size_t>(std::popcount(le(5, 2)));
    case zz::ZRResponseType::WideReal32:
      if (p.size() < 10) return std::nullopt;
      return 11 + 4 * std::size_t{p[9]} * static_cast<std::size_t>(std::popcount(le(5, 4)));
    case zz::ZRResponseType::SingleChannelReal32:
    case zz::ZRResponseType::SingleChannelInt32:
    case zz::ZRResponseType::AperiodicReal32:
    case zz::ZRResponseType::AperiodicInt32:
      if (p.size() < 8) return std::nullopt;
      return 8 + 4 * std::size_t{p[7]};
    default: return std::nullopt;
  }
}

bool can_begin_packet(const ReportChunk& report) {
  const auto& p = report.bytes;
  if (p.size() < 2 || p[1] < 2) return false;
  const std::size_t expected = p[1];
  if (report.truncated && p.size() < expected) return false;  // bytes of it are missing
  // Needed on its own: with so small a length layout_length would see an incomplete header and
  // return nothing, which the last line accepts.
  if (p.size() >= 5 && p[0] == zz::kMeasurementPacketStart && expected < header_size(p[4])) return false;
  // Cut to the packet's own length, so bytes after its end in the same report are not read as
  // header.
  const auto length = layout_length(std::span(p).first(std::min(p.size(), expected)));
  return !length || *length == expected;
}

std::optional<Misfit> misfit(std::span<const std::uint8_t> packet, std::size_t expected, std::size_t previous,
                             const ReportChunk& report) {
  const std::size_t held = packet.size() + report.bytes.size();
  if (report.truncated) return Misfit::CutShort;
  if (held > expected) return Misfit::Overruns;
  // With 63 bytes in the previous chunk, a 20-byte chunk in a 64-byte read is not full; if the
  // packet still lacks bytes after it, a report is missing.
  if (held < expected && report.bytes.size() < previous && !report.full()) return Misfit::EndsTooSoon;
  // Tested even when the report would complete the packet exactly, since a matching length does
  // not rule out the next packet's start.
  if (begins_with_header_of(packet, report.bytes)) return Misfit::NextPacket;
  return std::nullopt;
}

}  // namespace vesk_core::sensors::zerezedi::usbhid
