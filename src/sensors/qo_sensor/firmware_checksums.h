// The two checksums of Qo firmware images and update packets. Header-only, so the
// build's stand-in image generator uses the very same code.
#pragma once

#include <cstdint>
#include <span>

#include <boost/crc.hpp>

namespace vesk_core::sensors::qo_sensor {

// CRC-16/CCITT-FALSE: poly 0x1021, init 0xFFFF, not reflected, no final XOR.
using Crc16CcittFalse = boost::crc_optimal<16, 0x1021, 0xFFFF, 0, false, false>;
// CRC-32/MPEG-2: poly 0x04C11DB7, init 0xFFFFFFFF, not reflected, no final XOR.
using Crc32Mpeg2 = boost::crc_optimal<32, 0x04C11DB7, 0xFFFFFFFF, 0, false, false>;

inline std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes) {
  Crc16CcittFalse crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return static_cast<std::uint16_t>(crc.checksum());
}

inline std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> bytes) {
  Crc32Mpeg2 crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return static_cast<std::uint32_t>(crc.checksum());
}

}  // namespace vesk_core::sensors::qo_sensor
