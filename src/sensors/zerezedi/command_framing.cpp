/*
 * Puts a four-byte header before a payload. The checksum comes last, because it covers the other
 * header bytes and reads the packet's length from byte 1.
 */
#include "sensors/zerezedi/command_framing.h"

#include <algorithm>

#include "sensors/zerezedi/constants.h"

namespace vesk_core::sensors::zerezedi {

std::uint8_t calc_checksum(std::span<const std::uint8_t> packet) {
  if (packet.size() < kCommandHeaderSize) return 0;
  const std::size_t length = std::min<std::size_t>(packet[1], packet.size());
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // Skipping byte 3 gives the same sum whether or not the checksum is already filled in.
    if (i != 3) sum = static_cast<std::uint8_t>(sum + packet[i]);
  }
  return sum;
}

std::optional<std::vector<std::uint8_t>> frame_command(std::uint8_t sequence,
                                                       std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxCommandPayload) return std::nullopt;
  std::vector<std::uint8_t> packet(payload.size() + kCommandHeaderSize, 0);
  packet[0] = kCommandPacketStart;
  packet[1] = static_cast<std::uint8_t>(packet.size());
  packet[2] = sequence;
  std::copy(payload.begin(), payload.end(), packet.begin() + kCommandHeaderSize);
  // Payload 10 under sequence 1 gives 58 05 01 6E 10, as 0x58 + 0x05 + 0x01 + 0x10 = 0x6E.
  packet[3] = calc_checksum(packet);
  return packet;
}

}  // namespace vesk_core::sensors::zerezedi
