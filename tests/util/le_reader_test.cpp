/*
 * Reads fixed-size fields from a byte span, with failure kept in the reader: callers may read a
 * whole record and check finish once at the end.
 */
#include "util/le_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using vesk_core::util::LeReader;

TEST(LeReaderTest, TakesLittleEndianFieldsInOrder) {
  // The eight bytes ending in 0xF0, 0x3F are 0x3FF0000000000000, the IEEE 754 pattern of 1.0.
  const std::vector<std::uint8_t> bytes = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12,
                                           0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 'a', 'b'};
  LeReader r(bytes);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0x12345678u);
  EXPECT_EQ(r.f64(), 1.0);
  EXPECT_EQ((r.bytes<2>()), (std::array<std::uint8_t, 2>{'a', 'b'}));
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.finish(), std::nullopt);
}

TEST(LeReaderTest, ReadPastTheEndFailsOnceAndLaterReadsGiveZero) {
  const std::vector<std::uint8_t> bytes = {0xAA, 0xBB, 0xCC};
  LeReader r(bytes);
  EXPECT_EQ(r.u16(), 0xBBAA);
  EXPECT_EQ(r.u16(), 0);  // one byte left: not taken
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.u8(), 0);  // the byte that was there is not handed out after a failure
  EXPECT_EQ((r.bytes<4>()), (std::array<std::uint8_t, 4>{}));
  // The message describes the first failure, two bytes wanted at offset 2 of 3, not the later
  // reads.
  EXPECT_EQ(r.finish(), "record ends at byte 3: a field at offset 2 needs 2 bytes");
}

TEST(LeReaderTest, EmptyInputFailsTheFirstField) {
  LeReader r(std::span<const std::uint8_t>{});
  EXPECT_EQ(r.u64(), 0u);
  EXPECT_TRUE(r.finish().has_value());
}

}  // namespace
