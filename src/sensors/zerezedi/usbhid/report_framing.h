// How Ze Rezedi input reports make up packets, judged by what a packet tells of itself:
// its length byte, the chunk length of each of its reports, and for a measurement
// packet its type's layout. Sample data is arbitrary, so the first bytes of a report
// that continues a packet say nothing: a report is taken as the continuation of the
// packet being assembled unless the packet's own structure rules it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk_core::sensors::zerezedi::usbhid {

// One input report's packet bytes: [K, bytes…] as delivered.
struct ReportChunk {
  std::vector<std::uint8_t> bytes;  // the chunk, never more than was delivered
  std::size_t delivered = 0;        // bytes the read delivered, chunk length byte included
  bool truncated = false;           // fewer delivered than its chunk length says

  // Whether the chunk fills its report: only then may a packet go on past a report
  // shorter than the one before it.
  bool full() const { return !truncated && bytes.size() + 1 == delivered; }
};

// The chunk of a report of `delivered.size()` bytes (at least 1) whose chunk length
// byte is at most the most a report can carry.
ReportChunk chunk_of(std::span<const std::uint8_t> delivered);

// The length a measurement packet's type and header give it (header and values), once
// its header is in `packet`; nothing for a packet that is not a measurement packet of
// a type with a fixed layout, or whose header is still incomplete.
std::optional<std::size_t> layout_length(std::span<const std::uint8_t> packet);

// Whether a report can be the first of a packet: it holds the start and length bytes
// of a packet of at least 2 bytes, all of its bytes arrived as far as the packet
// needs them, and a measurement packet's header, where it is in, gives its length.
// Replies are framed by their length alone, whatever their first byte.
bool can_begin_packet(const ReportChunk& report);

// Why a report cannot continue `packet` (its bytes so far, of `expected`): it was cut
// short, it carries more than the packet lacks, it is shorter than the report before
// it (`previous` bytes) and not full yet does not end the packet, or it begins with
// the packet's own measurement header, as the next packet of the same stream does.
// Nothing when it can.
enum class Misfit : std::uint8_t { CutShort, Overruns, EndsTooSoon, NextPacket };
std::optional<Misfit> misfit(std::span<const std::uint8_t> packet, std::size_t expected, std::size_t previous,
                             const ReportChunk& report);

}  // namespace vesk_core::sensors::zerezedi::usbhid
