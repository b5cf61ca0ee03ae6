/*
 * Turns the type byte of a packet into an enumerator, and an enumerator into the text that debug
 * output writes.
 */
#include "sensors/zerezedi/response_type.h"

#include "log/log.h"

namespace vesk_core::sensors::zerezedi {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::constants";
}  // namespace

std::optional<ZRResponseType> response_type_from_byte(std::uint8_t byte) {
  // The known bytes 6 to 14 match the enumerators without a gap, so the cast gives a named value;
  // a new enumerator outside them needs the range widened too.
  if (is_known_response_type(byte)) return static_cast<ZRResponseType>(byte);
  VLOG_WARN("Unrecognised response type: {}", byte);
  return std::nullopt;
}

std::string_view response_type_name(ZRResponseType type) {
  switch (type) {
    case ZRResponseType::NormalReal32: return "NormalReal32";
    case ZRResponseType::WideReal32: return "WideReal32";
    case ZRResponseType::SingleChannelReal32: return "SingleChannelReal32";
    case ZRResponseType::SingleChannelInt32: return "SingleChannelInt32";
    case ZRResponseType::AperiodicReal32: return "AperiodicReal32";
    case ZRResponseType::AperiodicInt32: return "AperiodicInt32";
    case ZRResponseType::StartTime: return "StartTime";
    case ZRResponseType::Dropped: return "Dropped";
    case ZRResponseType::Period: return "Period";
  }
  // Reached only by a value cast from a number that no enumerator has.
  return "Unknown";
}

void fmt_debug(util::DebugWriter& w, ZRResponseType type) { w.raw(response_type_name(type)); }

}  // namespace vesk_core::sensors::zerezedi
