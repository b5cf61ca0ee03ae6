/*
 * Checks a firmware file and cuts its payload into the packets a boot loader takes. Parsing goes
 * from the cheapest test to the dearest: size, header fields, header checksum, payload checksum;
 * the first failure is logged and returned, and no packets are made. The packets then go into a
 * FirmwareImage, which sums up their length and CRC. Serializing is a separate step that lays one
 * packet out as wire bytes.
 */
#include "sensors/qo_sensor/firmware_image.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "sensors/qo_sensor/firmware_checksums.h"
#include "util/le_record.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::fw_updates";
// The header's checksum covers every byte before itself.
constexpr std::size_t kHeaderCrcOffset = 42;

using wire::SensorOpenErrorKind;
using wire::VeskError;

// Most significant byte first: 0x0800C800 with width 4 is stored as 08 00 C8 00.
void put_be(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// `size` may exceed bytes.size(): the extra bytes are the zeros `data` starts with, and the CRC
// covers them too. It must not exceed 200, the length of `data`.
FirmwareUpdatePacket make_packet(std::uint32_t address, std::span<const std::uint8_t> bytes, std::size_t size) {
  FirmwareUpdatePacket packet;
  packet.address = address;
  packet.size = static_cast<std::uint8_t>(size);
  std::copy(bytes.begin(), bytes.end(), packet.data.begin());
  packet.crc16 = crc16_ccitt_false(std::span(packet.data).first(size));
  return packet;
}

}  // namespace

// A field added to or dropped from the table would shift the stored layout; this stops the build
// instead.
static_assert(util::le_record_size<FirmwareFileHeader>() == kFirmwareHeaderSize, "the table is the whole header");

FirmwareFileHeader FirmwareFileHeader::read(std::span<const std::uint8_t> bytes) {
  util::LeReader r(bytes.first(kFirmwareHeaderSize));
  return util::read_le_record<FirmwareFileHeader>(r);
}

std::array<std::uint8_t, kFirmwareHeaderSize> FirmwareFileHeader::to_bytes() const {
  return util::le_record_bytes(*this);
}

wire::qo::FirmwareVersion FirmwareFileHeader::version() const {
  return wire::qo::FirmwareVersion::from_header(fw_ver_maj, fw_ver_min, fw_ver_release, fw_pack_time);
}

std::string display_text(const FirmwareUpdatePacket& p) {
  return fmt::format("FirmwareUpdatePacket {{ ADDR = {:08x}, SIZE = {}, CRC16 = 0x{:04X} }}", p.address, p.size,
                     p.crc16);
}

std::array<std::uint8_t, kUpdatePacketWireSize> serialize_update_packet(const FirmwareUpdatePacket& p) {
  // Zero-filled, so the gaps at 2, 3, 9 and 213 to 215 need no writes of their own.
  std::array<std::uint8_t, kUpdatePacketWireSize> b{};
  b[0] = '*';
  b[1] = 'u';
  put_be(&b[4], p.address, 4);
  b[8] = p.size;
  put_be(&b[10], p.crc16, 2);
  std::memcpy(&b[12], p.data.data(), p.data.size());
  b[212] = '\n';
  return b;
}

// Padding is counted here, so crc32_ can differ from the header's fw_crc, which covers the payload
// alone. The loop reads packets_ because the parameter has already been moved from.
FirmwareImage::FirmwareImage(FirmwareFileHeader header, std::vector<FirmwareUpdatePacket> packets)
    : packets_(std::move(packets)), total_length_(0), header_(header), crc32_(0) {
  Crc32Mpeg2 crc;
  for (const FirmwareUpdatePacket& p : packets_) {
    total_length_ += p.size;
    crc.process_bytes(p.data.data(), p.size);
  }
  crc32_ = static_cast<std::uint32_t>(crc.checksum());
}

// The outer modulo turns a full 8 into 0: remainder 50 gives 6, while 48 and 0 give 0.
std::size_t last_packet_padding(std::size_t remainder) { return (8 - remainder % 8) % 8; }

wire::Result<FirmwareImage> parse_firmware_file(std::span<const std::uint8_t> bytes) {
  // Must come first, as reading the header and taking the subspan both need 44 bytes.
  if (bytes.size() < kFirmwareHeaderSize) {
    VLOG_ERROR("Firmware header format error: {} bytes, shorter than the header", bytes.size());
    return wire::fail(VeskError::SensorOpenError(SensorOpenErrorKind::InvalidHeader));
  }
  const FirmwareFileHeader header = FirmwareFileHeader::read(bytes);
  const std::span<const std::uint8_t> payload = bytes.subspan(kFirmwareHeaderSize);
  // A length other than the payload's would close the update with a wrong total.
  if (header.header_start != kFirmwareHeaderStart || header.file_format != kFirmwareFileFormat ||
      header.fw_length > kFirmwareMaxLength || header.fw_length != payload.size()) {
    VLOG_ERROR("Firmware header format error {}", util::dbg(header));
    return wire::fail(VeskError::SensorOpenError(SensorOpenErrorKind::InvalidHeader));
  }
  const std::uint16_t header_crc = crc16_ccitt_false(bytes.first(kHeaderCrcOffset));
  if (header_crc != header.header_crc) {
    VLOG_ERROR("Firmware crc failed. Actual {}. Expected {}.", header_crc, header.header_crc);
    return wire::fail(VeskError::SensorOpenError(SensorOpenErrorKind::Crc));
  }
  const std::uint32_t payload_crc = crc32_mpeg2(payload);
  if (payload_crc != header.fw_crc) {
    VLOG_ERROR("Firmware crc failed. Actual {}. Expected {}.", payload_crc, header.fw_crc);
    return wire::fail(VeskError::SensorOpenError(SensorOpenErrorKind::Crc));
  }

  std::vector<FirmwareUpdatePacket> packets;
  // The extra one is for the last packet, which is added even when nothing is left over.
  packets.reserve(payload.size() / kUpdatePacketDataSize + 1);
  std::uint32_t address = header.fw_start_address;
  std::size_t offset = 0;
  // The offset never passes the payload's end, so the unsigned subtraction cannot wrap.
  for (; payload.size() - offset >= kUpdatePacketDataSize; offset += kUpdatePacketDataSize) {
    packets.push_back(make_packet(address, payload.subspan(offset, kUpdatePacketDataSize), kUpdatePacketDataSize));
    address += static_cast<std::uint32_t>(kUpdatePacketDataSize);
  }
  const std::span<const std::uint8_t> rest = payload.subspan(offset);
  // A 450-byte payload gives packets of 200, 200 and 56 (50 plus 6 zeros). A payload that is empty
  // or a multiple of 200 ends with a packet of size 0. At most 199 bytes remain, padded to 200, so
  // the data always fits.
  packets.push_back(make_packet(address, rest, rest.size() + last_packet_padding(rest.size())));
  return FirmwareImage(header, std::move(packets));
}

}  // namespace vesk_core::sensors::qo_sensor
