/*
 * Checks how command payloads become packets: byte 0 is 0x58, byte 1 the length of the whole
 * packet, byte 2 the sequence number, byte 3 the checksum, and the payload follows. Known packets
 * are compared byte for byte, then the payload builders, the size limits and the checksum's bounds
 * are tested separately.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sensors/zerezedi/command_framing.h"
#include "sensors/zerezedi/constants.h"

namespace {

namespace zz = vesk_core::sensors::zerezedi;
using Bytes = std::vector<std::uint8_t>;

struct FrameCase {
  const char* name;
  std::uint8_t sequence;
  Bytes payload;
  Bytes packet;
};

TEST(CommandFramingTest, KnownFrames) {
  // The checksum is the low byte of the sum of the other bytes. For GET_STATUS, 0x58 + 0x05 + 0xFD
  // + 0x10 is 0x16A, so byte 3 holds 0x6A.
  const std::vector<FrameCase> cases = {
      {"INIT first", 0xFE, Bytes(zz::kInitPayload.begin(), zz::kInitPayload.end()),
       {0x58, 0x19, 0xFE, 0x3F, 0x1A, 0xA5, 0x4A, 0x06, 0x49, 0x07, 0x48, 0x08, 0x47,
        0x09, 0x46, 0x0A, 0x45, 0x0B, 0x44, 0x0C, 0x43, 0x0D, 0x42, 0x0E, 0x41}},
      {"GET_STATUS second", 0xFD, Bytes(zz::kGetStatusPayload.begin(), zz::kGetStatusPayload.end()),
       {0x58, 0x05, 0xFD, 0x6A, 0x10}},
      {"GET_DEVICE_INFO third", 0xFC,
       Bytes(zz::kGetDeviceInfoPayload.begin(), zz::kGetDeviceInfoPayload.end()),
       {0x58, 0x05, 0xFC, 0xAE, 0x55}},
      {"DISCONNECT at 0", 0x00, Bytes(zz::kDisconnectPayload.begin(), zz::kDisconnectPayload.end()),
       {0x58, 0x05, 0x00, 0xB1, 0x54}},
  };
  for (const auto& c : cases) {
    auto packet = zz::frame_command(c.sequence, c.payload);
    ASSERT_TRUE(packet.has_value()) << c.name;
    EXPECT_EQ(*packet, c.packet) << c.name;
    // The packet already holds its checksum here, so the sum matches only if byte 3 is skipped.
    EXPECT_EQ(zz::calc_checksum(*packet), (*packet)[3]) << c.name << ": checksum ignores its own byte";
  }
}

TEST(CommandFramingTest, PayloadsWithArguments) {
  // The period goes out least significant byte first: 0x01020304 becomes 04 03 02 01.
  EXPECT_EQ(zz::set_measurement_period_payload(0x01020304),
            (Bytes{0x1B, 0xFF, 0x00, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0}));
  EXPECT_EQ(zz::start_measurements_payload(0x05), (Bytes{0x18, 0xFF, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(zz::get_sensor_info_payload(3), (Bytes{0x50, 0x03}));
  EXPECT_EQ(zz::kStopMeasurementsPayload.size(), 7u);
}

TEST(CommandFramingTest, RefusesPayloadsThatDoNotFitOneReport) {
  EXPECT_FALSE(zz::frame_command(1, Bytes{}).has_value());
  // The header takes four bytes, so 59 payload bytes give the largest accepted packet, 63 bytes,
  // and 60 are refused.
  EXPECT_TRUE(zz::frame_command(1, Bytes(59, 0x10)).has_value());
  EXPECT_FALSE(zz::frame_command(1, Bytes(60, 0x10)).has_value());
  EXPECT_EQ(zz::frame_command(1, Bytes(59, 0x10))->size(), 63u);
}

TEST(CommandFramingTest, ChecksumStaysInsideTheBuffer) {
  // A length byte beyond the bytes given, and fewer than four bytes: no overrun.
  EXPECT_EQ(zz::calc_checksum(Bytes{0x58, 0xFF, 0x01, 0x77, 0x02}), 0x58 + 0xFF + 0x01 + 0x02 - 256);
  // With fewer than four bytes there is no checksum position, and the result is 0 instead of a
  // partial sum.
  EXPECT_EQ(zz::calc_checksum(Bytes{0x58, 0x05}), 0);
  // Bytes after the length are not counted.
  EXPECT_EQ(zz::calc_checksum(Bytes{0x58, 0x04, 0x00, 0x00, 0x99}), 0x5C);
}

}  // namespace
