/*
 * Tests how a firmware file is checked and cut into update packets, and the byte layouts of its
 * header and packets. Most tests build a file in memory: good_header describes a payload, file_of
 * adds the header checksum and joins the two, and parse_firmware_file then has to accept or refuse
 * the result. Refusals are checked twice, by the returned error and by the one line logged at
 * Error level. The header and packet tests at the end skip the parser and compare bytes and texts
 * directly.
 */
#include "sensors/qo_sensor/firmware_image.h"

#include <gtest/gtest.h>

#include "sensors/qo_sensor/firmware_checksums.h"
#include "support/log_capture.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using logger::Level;
using wire::SensorOpenErrorKind;
using wire::VeskError;
using Bytes = std::vector<std::uint8_t>;

Bytes ascii_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Takes the checksum and length from the payload, so a payload changed afterwards no longer fits
// its header. The header checksum is left at 0 for file_of to fill in. An empty payload gives
// fw_crc 0xFFFFFFFF and fw_length 0.
FirmwareFileHeader good_header(const Bytes& payload) {
  FirmwareFileHeader h;
  h.header_start = kFirmwareHeaderStart;
  h.file_format = 3;
  h.fw_ver_maj = 1;
  h.fw_ver_min = 4;
  h.fw_ver_release = 400;
  const std::string_view pack = "2024-02-01 12:00:00";
  std::copy(pack.begin(), pack.end(), h.fw_pack_time.begin());
  h.variant_ver = 1;
  h.fw_crc = crc32_mpeg2(payload);
  h.fw_start_address = 0x0800C800;
  h.fw_length = static_cast<std::uint32_t>(payload.size());
  return h;
}

// The file of `header` and `payload`, with the header checksum made right.
Bytes file_of(FirmwareFileHeader header, const Bytes& payload) {
  // The checksum covers bytes 0 to 41 and is itself stored in bytes 42 and 43, so the header is
  // written out once to compute it and again to include it.
  auto head = header.to_bytes();
  header.header_crc = crc16_ccitt_false(std::span(head).first(42));
  head = header.to_bytes();
  Bytes file = payload;
  file.insert(file.begin(), head.begin(), head.end());
  return file;
}

// Gives 3, 10, 17 and so on, modulo 256. The pattern repeats after 256 bytes, not after 200, so a
// second packet starts with 123 and can't be mistaken for the first.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

TEST(FirmwareChecksums, CheckValuesOfTheDigitsOneToNine) {
  EXPECT_EQ(crc16_ccitt_false(ascii_bytes("123456789")), 0x29B1);
  EXPECT_EQ(crc32_mpeg2(ascii_bytes("123456789")), 0x0376E6E7u);
  // With no input the starting value comes back unchanged, which is what an empty packet and an
  // empty payload carry.
  EXPECT_EQ(crc16_ccitt_false({}), 0xFFFF);
  EXPECT_EQ(crc32_mpeg2({}), 0xFFFFFFFFu);
}

// A payload of n bytes gives n / 200 + 1 packets, rounded down, and the last one's size is rounded
// up to a multiple of 8. A payload that is an exact multiple of 200 therefore ends with an empty
// packet, while 199 bytes are padded to 200 and stay a single packet.
TEST(ParseFirmwareFile, CutsThePayloadIntoPackets) {
  const struct {
    std::size_t payload;
    std::vector<int> sizes;
  } cases[] = {
      {0, {0}},
      {400, {200, 200, 0}},
      {201, {200, 8}},     // 1 byte and 7 of padding
      {336, {200, 136}},   // no padding
      {332, {200, 136}},   // 132 and 4 of padding
      {199, {200}},        // 199 and 1 of padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Bytes payload = counting(c.payload);
    auto image = parse_firmware_file(file_of(good_header(payload), payload));
    ASSERT_TRUE(image);
    std::vector<int> sizes;
    for (const auto& p : image->packets()) sizes.push_back(p.size);
    EXPECT_EQ(sizes, c.sizes);

    // Packets carry the payload in order at rising addresses, zeros after the payload.
    Bytes padded = payload;
    std::size_t total = 0;
    for (std::size_t i = 0; i < image->packets().size(); ++i) {
      const auto& p = image->packets()[i];
      EXPECT_EQ(p.address, 0x0800C800u + 200 * i);
      // The packet's CRC-16 covers its size with the padding, not the whole 200-byte array: 8
      // bytes for the second packet of the 201-byte payload.
      EXPECT_EQ(p.crc16, crc16_ccitt_false(std::span(p.data).first(p.size)));
      for (std::size_t k = 0; k < 200; ++k) {
        const std::size_t at = 200 * i + k;
        EXPECT_EQ(p.data[k], at < payload.size() ? payload[at] : 0) << i << " " << k;
      }
      total += p.size;
    }
    // The closing CRC-32 runs over the padded length, so 201 payload bytes are summed as 208.
    padded.resize(total, 0);
    EXPECT_EQ(image->total_length(), total);
    EXPECT_EQ(image->crc32(), crc32_mpeg2(padded));
  }
}

TEST(ParseFirmwareFile, EmptyPayloadGivesOneEmptyPacket) {
  auto image = parse_firmware_file(file_of(good_header({}), {}));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->packets().size(), 1u);
  EXPECT_EQ(image->packets()[0].size, 0);
  EXPECT_EQ(image->packets()[0].crc16, 0xFFFF);
  EXPECT_EQ(image->packets()[0].data, (std::array<std::uint8_t, 200>{}));
  EXPECT_EQ(image->total_length(), 0u);
  EXPECT_EQ(image->crc32(), 0xFFFFFFFFu);
  EXPECT_EQ(display_text(image->version()), "1.4.0");
}

TEST(ParseFirmwareFile, RejectsBadFiles) {
  const Bytes payload = counting(300);
  const Bytes good = file_of(good_header(payload), payload);
  // Changes a field before file_of computes the header checksum, so the checksum is right and the
  // refusal must come from the field itself.
  const auto with = [&](auto change) {
    FirmwareFileHeader h = good_header(payload);
    change(h);
    return file_of(h, payload);
  };
  // Flips a bit of the finished file, so the stored checksums no longer fit. The flip in byte 41
  // breaks the header checksum too but is reported as InvalidHeader, which shows that the fields
  // are checked before the checksums.
  const auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x10;
    return b;
  };
  const struct {
    const char* name;
    Bytes file;
    SensorOpenErrorKind kind;
    std::string error_start;
  } cases[] = {
      {"43 bytes", Bytes(good.begin(), good.begin() + 43), SensorOpenErrorKind::InvalidHeader,
       "Firmware header format error"},
      {"magic", with([](auto& h) { h.header_start = 0xDABBAD01; }), SensorOpenErrorKind::InvalidHeader,
       "Firmware header format error FirmwareFileHeader { header_start: 3669732609, file_format: 3,"},
      {"format 2", with([](auto& h) { h.file_format = 2; }), SensorOpenErrorKind::InvalidHeader,
       "Firmware header format error FirmwareFileHeader { header_start: 3669732608, file_format: 2,"},
      {"length above the limit", with([](auto& h) { h.fw_length = 0x80001; }), SensorOpenErrorKind::InvalidHeader,
       "Firmware header format error"},
      {"length not the payload's", with([](auto& h) { h.fw_length = 299; }), SensorOpenErrorKind::InvalidHeader,
       "Firmware header format error"},
      // Byte 41 is the top byte of fw_length: any flip there is a length above the limit.
      {"bit in byte 41", flipped(41), SensorOpenErrorKind::InvalidHeader, "Firmware header format error"},
      {"bit in the variant", flipped(29), SensorOpenErrorKind::Crc, "Firmware crc failed. Actual "},
      {"bit in the header checksum", flipped(43), SensorOpenErrorKind::Crc, "Firmware crc failed. Actual "},
      {"bit in the payload", flipped(44 + 250), SensorOpenErrorKind::Crc, "Firmware crc failed. Actual "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that the count of one error line belongs to this file alone.
    vesk_test::LogCapture logs;
    auto image = parse_firmware_file(c.file);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), VeskError::SensorOpenError(c.kind));
    const auto errors = logs.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with(c.error_start)) << errors[0];
  }
}

TEST(ParseFirmwareFile, CrcErrorsNameBothValuesInDecimal) {
  const Bytes payload = counting(10);
  Bytes file = file_of(good_header(payload), payload);
  // Touches only the payload, so the header still passes and the parser gets as far as the payload
  // checksum.
  file.back() ^= 1;
  Bytes broken_payload(file.begin() + 44, file.end());
  vesk_test::LogCapture logs;
  ASSERT_FALSE(parse_firmware_file(file));
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>{fmt::format("Firmware crc failed. Actual {}. Expected {}.",
                                                 crc32_mpeg2(broken_payload), crc32_mpeg2(payload))});
}

TEST(FirmwareFileHeader, DebugTextAndRoundTrip) {
  FirmwareFileHeader h = good_header({});
  EXPECT_EQ(FirmwareFileHeader::read(h.to_bytes()), h);
  h.fw_pack_time = {};
  // The pack time is printed as numbers, so the character '2' shows as 50.
  h.fw_pack_time[0] = 50;
  EXPECT_EQ(util::debug_string(h),
            "FirmwareFileHeader { header_start: 3669732608, file_format: 3, fw_ver_maj: 1, fw_ver_min: 4, "
            "fw_ver_release: 400, fw_pack_time: [50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], "
            "variant_ver: 1, fw_crc: 4294967295, fw_start_address: 134268928, fw_length: 0, header_crc: 0 }");
}

TEST(FirmwareFileHeader, EveryFieldHasItsOwnBytes) {
  // Byte i is i, so each field shows where it was read from and written to.
  std::array<std::uint8_t, kFirmwareHeaderSize> stored{};
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i);
  FirmwareFileHeader h;
  // Multi-byte header fields are stored low byte first: bytes 0, 1, 2, 3 read as 0x03020100. These
  // values would not pass parse_firmware_file, but read only decodes and doesn't judge them.
  h.header_start = 0x03020100;
  h.file_format = 4;
  h.fw_ver_maj = 5;
  h.fw_ver_min = 6;
  h.fw_ver_release = 0x0807;
  // The 20 bytes of the pack time fill offsets 9 to 28, which puts the variant at 29.
  for (std::size_t i = 0; i < h.fw_pack_time.size(); ++i) h.fw_pack_time[i] = static_cast<std::uint8_t>(9 + i);
  h.variant_ver = 29;
  h.fw_crc = 0x21201F1E;
  h.fw_start_address = 0x25242322;
  h.fw_length = 0x29282726;
  h.header_crc = 0x2B2A;
  EXPECT_EQ(FirmwareFileHeader::read(stored), h);
  EXPECT_EQ(h.to_bytes(), stored);
}

TEST(FirmwareUpdatePacket, WireFormAndDisplayText) {
  FirmwareUpdatePacket p;
  p.address = 0x08010000;
  p.size = 3;
  p.data[0] = 0xAA;
  // 0x0A is also the newline that ends a line; inside the data it must go out as it is, without
  // escaping.
  p.data[1] = 0x0A;
  p.data[2] = 0x55;
  p.crc16 = 0x1A2B;
  const auto wire = serialize_update_packet(p);
  Bytes expected{'*', 'u', 0, 0, 0x08, 0x01, 0x00, 0x00, 3, 0, 0x1A, 0x2B, 0xAA, 0x0A, 0x55};
  // 12 bytes come before the data and the data always takes 200, however small the size, so the
  // newline sits at offset 212 and the packet is 216 bytes long. Unlike in the file header, the
  // address and CRC-16 go out high byte first.
  expected.resize(212, 0);
  expected.insert(expected.end(), {'\n', 0, 0, 0});
  EXPECT_EQ(Bytes(wire.begin(), wire.end()), expected);
  EXPECT_EQ(display_text(p), "FirmwareUpdatePacket { ADDR = 08010000, SIZE = 3, CRC16 = 0x1A2B }");
  // Short values show the padding: eight lower-case digits for the address, four upper-case ones
  // for the CRC.
  p.address = 0xC8;
  p.crc16 = 0xF;
  EXPECT_EQ(fmt::format("{}", p), "FirmwareUpdatePacket { ADDR = 000000c8, SIZE = 3, CRC16 = 0x000F }");
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
