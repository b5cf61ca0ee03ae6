// Command packet framing: start byte, length, sequence number, checksum, payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk_core::sensors::zerezedi {

// The 8-bit sum of the packet's first L bytes (L = byte 1), byte 3 counted as 0.
// Bytes beyond the buffer are not counted, so a short or lying length cannot overrun.
std::uint8_t calc_checksum(std::span<const std::uint8_t> packet);

// The longest payload whose packet still fits one output report (63 bytes).
inline constexpr std::size_t kMaxCommandPayload = 59;

// The framed packet for `payload` under `sequence`; nothing when the payload is
// empty or too long for one report.
std::optional<std::vector<std::uint8_t>> frame_command(std::uint8_t sequence,
                                                       std::span<const std::uint8_t> payload);

}  // namespace vesk_core::sensors::zerezedi
