// The kind of a Ze Rezedi measurement packet: its byte at offset 4.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/debug_text.h"

namespace vesk_core::sensors::zerezedi {

enum class ZRResponseType : std::uint8_t {
  NormalReal32 = 6,         // floats of every enabled sensor, 16-bit mask
  WideReal32 = 7,           // floats of every enabled sensor, 32-bit mask
  SingleChannelReal32 = 8,  // floats of one sensor
  SingleChannelInt32 = 9,   // integers of one sensor
  AperiodicReal32 = 10,     // as SingleChannelReal32
  AperiodicInt32 = 11,      // as SingleChannelInt32
  StartTime = 12,
  Dropped = 13,
  Period = 14,
};

// The first byte of every measurement packet.
inline constexpr std::uint8_t kMeasurementPacketMark = 0x20;

// Whether a byte names a packet type; silent.
constexpr bool is_known_response_type(std::uint8_t byte) { return byte >= 6 && byte <= 14; }
// The type of a response-type byte; nothing (after a Warn) for an unknown byte.
std::optional<ZRResponseType> response_type_from_byte(std::uint8_t byte);

std::string_view response_type_name(ZRResponseType type);
void fmt_debug(util::DebugWriter& w, ZRResponseType type);

}  // namespace vesk_core::sensors::zerezedi
