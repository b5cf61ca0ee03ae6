// Qo firmware image files: their header and checks, and their cutting into the
// boot loader's update packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/field_table.h"
#include "wire/error.h"
#include "wire/qo/firmware_version.h"

namespace vesk_core::sensors::qo_sensor {

inline constexpr std::size_t kFirmwareHeaderSize = 44;
inline constexpr std::uint32_t kFirmwareHeaderStart = 0xDABBAD00;
inline constexpr std::uint8_t kFirmwareFileFormat = 3;
inline constexpr std::uint32_t kFirmwareMaxLength = 0x80000;
inline constexpr std::size_t kUpdatePacketDataSize = 200;
inline constexpr std::size_t kUpdatePacketWireSize = 216;

// The first 44 bytes of an image, little-endian and packed, fields as read.
struct FirmwareFileHeader {
  std::uint32_t header_start = 0;
  std::uint8_t file_format = 0;
  std::uint8_t fw_ver_maj = 0;
  std::uint8_t fw_ver_min = 0;
  std::uint16_t fw_ver_release = 0;  // release * 1000 + stage * 100 + build
  std::array<std::uint8_t, 20> fw_pack_time{};
  std::uint8_t variant_ver = 0;
  std::uint32_t fw_crc = 0;  // CRC-32/MPEG-2 of the payload
  std::uint32_t fw_start_address = 0;
  std::uint32_t fw_length = 0;
  std::uint16_t header_crc = 0;  // CRC-16/CCITT-FALSE of bytes 0 to 41

  // Reads the first 44 bytes; `bytes` must hold at least that many.
  static FirmwareFileHeader read(std::span<const std::uint8_t> bytes);
  // The 44 bytes of this header as stored.
  std::array<std::uint8_t, kFirmwareHeaderSize> to_bytes() const;
  wire::qo::FirmwareVersion version() const;

  bool operator==(const FirmwareFileHeader&) const = default;
};

// The stored layout, in order; also the header's debug text.
constexpr auto field_table(std::type_identity<FirmwareFileHeader>) {
  using R = FirmwareFileHeader;
  using util::field;
  return util::record_table(
      "FirmwareFileHeader", field("header_start", &R::header_start), field("file_format", &R::file_format),
      field("fw_ver_maj", &R::fw_ver_maj), field("fw_ver_min", &R::fw_ver_min),
      field("fw_ver_release", &R::fw_ver_release), field("fw_pack_time", &R::fw_pack_time),
      field("variant_ver", &R::variant_ver), field("fw_crc", &R::fw_crc),
      field("fw_start_address", &R::fw_start_address), field("fw_length", &R::fw_length),
      field("header_crc", &R::header_crc));
}

// One boot-loader update command: up to 200 data bytes for one device address.
struct FirmwareUpdatePacket {
  std::uint32_t address = 0;
  std::uint8_t size = 0;  // data bytes that count, 0 to 200
  std::uint16_t crc16 = 0;  // of the first `size` data bytes
  std::array<std::uint8_t, kUpdatePacketDataSize> data{};  // zero after `size`

  bool operator==(const FirmwareUpdatePacket&) const = default;
};

// "FirmwareUpdatePacket { ADDR = 0800c800, SIZE = 200, CRC16 = 0x1A2B }"
std::string display_text(const FirmwareUpdatePacket& packet);

// The packet's 216 wire bytes: "*u", 0, 0, address (BE), size, 0, CRC (BE), data,
// newline, 0, 0, 0.
std::array<std::uint8_t, kUpdatePacketWireSize> serialize_update_packet(const FirmwareUpdatePacket& packet);

// A checked image cut into packets; immutable once built.
class FirmwareImage {
 public:
  // Computes total_length and crc32 over the counted bytes of the packets.
  FirmwareImage(FirmwareFileHeader header, std::vector<FirmwareUpdatePacket> packets);

  const std::vector<FirmwareUpdatePacket>& packets() const { return packets_; }
  // Sum of the packets' sizes, padding included: the "*f" command's length.
  std::size_t total_length() const { return total_length_; }
  const FirmwareFileHeader& header() const { return header_; }
  // CRC-32/MPEG-2 over the packets' counted bytes in order: the "*f" command's CRC.
  std::uint32_t crc32() const { return crc32_; }
  wire::qo::FirmwareVersion version() const { return header_.version(); }

 private:
  std::vector<FirmwareUpdatePacket> packets_;
  std::size_t total_length_;
  FirmwareFileHeader header_;
  std::uint32_t crc32_;
};

// Checks an image file and cuts it into packets. Fails with SensorOpenError:
// InvalidHeader (fewer than 44 bytes, wrong magic or format, fw_length above 0x80000
// or other than the payload's length) or Crc (header or payload checksum).
wire::Result<FirmwareImage> parse_firmware_file(std::span<const std::uint8_t> bytes);

// Zero bytes that follow the `remainder` (0 to 199) bytes of a last packet: up to the
// next multiple of 8.
std::size_t last_packet_padding(std::size_t remainder);

}  // namespace vesk_core::sensors::qo_sensor

template <>
struct fmt::formatter<vesk_core::sensors::qo_sensor::FirmwareUpdatePacket> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_core::sensors::qo_sensor::FirmwareUpdatePacket& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(display_text(p), ctx);
  }
};
