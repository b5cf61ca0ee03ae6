/*
 * Builds measurement packets byte by byte, queues them on a fake sensor handle and checks what
 * comes out at three levels: the reader that yields one whole packet, the decoders that turn a
 * packet into values per sensor, and read_samples, which drains the queue and gathers values,
 * foreign packets and lost samples. Results are often nested: the outer layer fails on a read
 * error, while an empty inner one means there was nothing to decode. The packet builders fix the
 * byte offsets that the corrupting tests rely on, so a change to a builder must be followed there.
 */
#include "sensors/zerezedi/measurement_packet.h"
#include "sensors/zerezedi/response_type.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "support/fake_clock.h"
#include "support/fake_sensor_handle.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_core::sensors::zerezedi;
using namespace vesk_core::wire::zerezedi;
using vesk_core::backend::SensorId;
using vesk_core::wire::SensorTransport;
using vesk_core::wire::VeskError;
using vesk_core::wire::VeskErrorKind;
using vesk_test::FakeSensorHandle;
using Bytes = std::vector<std::uint8_t>;

// Appends the low byte first, whatever the byte order of the host: 0x01020304 becomes 04 03 02 01.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Keeps the bit pattern of the float rather than converting its value, so 1.0F (0x3F800000) goes
// out as 00 00 80 3F.
void put_f32(Bytes& b, float v) { put_u32(b, std::bit_cast<std::uint32_t>(v)); }

// A packet with its length byte set: mark, length, two unread bytes, type, body.
Bytes packet(std::uint8_t type, Bytes body) {
  Bytes p{kMeasurementPacketMark, 0, 0, 0, type};
  for (std::uint8_t b : body) p.push_back(b);
  // Set last because the length counts the five leading bytes as well as the body: a body of 23
  // bytes gives 28. It is a single byte, so a body must stay within 250 bytes or the length wraps.
  p[1] = static_cast<std::uint8_t>(p.size());
  return p;
}

// Type 6: the mask takes offsets 5 and 6, low byte first, the count is at 7 and the floats start
// at 9. The count is the number of samples per sensor, so two sensors with a count of 3 need six
// values, interleaved in sensor order.
Bytes normal_real32(std::uint16_t mask, std::uint8_t count, const std::vector<float>& values) {
  Bytes body{static_cast<std::uint8_t>(mask), static_cast<std::uint8_t>(mask >> 8), count, 0};
  for (float v : values) put_f32(body, v);
  return packet(6, body);
}

// Type 8, one sensor only: its number is at offset 6, the count at 7 and the values from 8 on.
// Tests that spoil the count write to offset 7 directly.
Bytes single_real32(std::uint8_t sensor, const std::vector<float>& values) {
  Bytes body{0, sensor, static_cast<std::uint8_t>(values.size())};
  for (float v : values) put_f32(body, v);
  return packet(8, body);
}

// Same layout as the type 8 packet, but type 9 with signed 32-bit values; the cast keeps the two's
// complement bits of negative ones.
Bytes single_int32(std::uint8_t sensor, const std::vector<std::int32_t>& values) {
  Bytes body{0, sensor, static_cast<std::uint8_t>(values.size())};
  for (auto v : values) put_u32(body, static_cast<std::uint32_t>(v));
  return packet(9, body);
}

ZRSensor sensor(std::uint8_t number, double lower = -100.0, double upper = 100.0) {
  ZRSensor s;
  s.sensor_number = number;
  s.min_measurement = lower;
  s.max_measurement = upper;
  return s;
}

// Sensors 1 and 4 are enabled: the default mask 0x12 has bits 1 and 4 set, and the slot index
// equals the sensor number. The 32 slots match the bits of the mask, and those not filled stay
// empty.
struct Fixture {
  Fixture() : handle(SensorId{"zr-1", SensorTransport::UsbHidApi, "ZRX-FOR", 1, "ZRX-FOR-1", 0x08F7, 0x10, {}},
                     std::chrono::milliseconds(250)) {
    slots[1] = sensor(1);
    slots[4] = sensor(4);
  }
  MeasurementLayout layout(std::uint32_t mask = 0x12) const { return {mask, slots}; }

  FakeSensorHandle handle;
  std::vector<std::optional<ZRSensor>> slots = std::vector<std::optional<ZRSensor>>(32);
};

TEST(ZrMeasurementPacket, InterleavedSensorsAreSplitByStride) {
  Fixture f;
  // sensor 1 at offsets 9, 17, 25; sensor 4 at 13, 21, 29
  f.handle.push_read(normal_real32(0x12, 3, {1, 41, 2, 42, 3, 43}));
  // With two sensors a round is 8 bytes, so each sensor's next value lies 8 bytes on, not 4.
  auto values = read_float_samples(f.handle, f.layout());
  ASSERT_TRUE(values) << vesk_core::util::debug_string(values.error());
  ASSERT_TRUE(*values);
  EXPECT_EQ(**values, (std::vector<ZeRezediFloatValues>{{1, {1, 2, 3}}, {4, {41, 42, 43}}}));
}

TEST(ZrMeasurementPacket, WideMaskAndSingleChannelLayouts) {
  Fixture f;
  // The type 7 mask is four bytes wide, which moves the count to offset 9 and the first value to
  // 11, against 7 and 9 for type 6.
  Bytes wide{0x12, 0, 0, 0, 1, 0};
  put_f32(wide, 7);
  put_f32(wide, 8);
  f.handle.push_read(packet(7, wide));
  f.handle.push_read(single_real32(4, {5, 6}));
  auto a = read_float_samples(f.handle, f.layout());
  auto b = read_float_samples(f.handle, f.layout());
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(**a, (std::vector<ZeRezediFloatValues>{{1, {7}}, {4, {8}}}));
  EXPECT_EQ(**b, (std::vector<ZeRezediFloatValues>{{4, {5, 6}}}));
}

TEST(ZrMeasurementPacket, StartTimePacketsAreSkipped) {
  Fixture f;
  f.handle.push_read(packet(12, {1, 2, 3, 4}));
  f.handle.push_read(single_real32(1, {9}));
  // One call consumes both queued packets: the type 12 one is passed over and the type 8 one is
  // returned, as the type byte at offset 4 shows.
  auto packet_read = read_samples_packet(f.handle);
  ASSERT_TRUE(packet_read && *packet_read);
  EXPECT_EQ((**packet_read)[4], 8);
}

TEST(ZrMeasurementPacket, PacketAssembledFromChunks) {
  // 5 leading bytes, 3 of body header and 5 floats of 4 bytes make 28. The chunks of 10, 10 and 8
  // bytes have to be joined until that declared length is reached.
  const Bytes whole = single_real32(1, {1, 2, 3, 4, 5});  // 28 bytes
  Fixture f;
  f.handle.push_read(Bytes(whole.begin(), whole.begin() + 10));
  f.handle.push_read(Bytes(whole.begin() + 10, whole.begin() + 20));
  f.handle.push_read(Bytes(whole.begin() + 20, whole.end()));
  auto got = read_samples_packet(f.handle);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, whole);

  // One byte too many in the last chunk.
  Fixture g;
  g.handle.push_read(Bytes(whole.begin(), whole.begin() + 10));
  g.handle.push_read(Bytes(whole.begin() + 10, whole.begin() + 20));
  Bytes last(whole.begin() + 20, whole.end());
  // The chunks now add up to 29 bytes against a declared 28. The surplus is reported as an error
  // instead of being cut off or kept for the next packet.
  last.push_back(0);
  g.handle.push_read(last);
  auto bad = read_samples_packet(g.handle);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VeskErrorKind::ZeRezediError);
  EXPECT_NE(vesk_core::util::debug_string(bad.error()).find("len: 29 != 28"), std::string::npos);
}

TEST(ZrMeasurementPacket, ReaderOutcomes) {
  Fixture f;
  f.handle.push_read(Bytes{});                             // nothing waiting
  f.handle.push_read(Bytes{0x58, 5, 0, 0, 0x10});          // not a measurement packet
  f.handle.push_read(Bytes{kMeasurementPacketMark, 9, 0});  // a start too short to be a report
  // Each call takes one queued read, so the order of the calls must match the order of the pushes
  // above.
  auto none = read_samples_packet(f.handle);
  auto other = read_samples_packet(f.handle);
  auto short_start = read_samples_packet(f.handle);
  ASSERT_TRUE(none && other);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*other);
  ASSERT_FALSE(short_start);
  // The error carries 5, neither the 3 bytes that came nor the 9 that were declared.
  EXPECT_EQ(short_start.error(), VeskError::IncompleteRead(5));

  // The rest of a packet never comes: a time-out, not an endless wait.
  Fixture g;
  // The packet is 20 bytes long and only 8 are queued, so the reader has to give up on the missing
  // 12.
  const Bytes whole = single_real32(1, {1, 2, 3});
  g.handle.push_read(Bytes(whole.begin(), whole.begin() + 8));
  auto stalled = read_samples_packet(g.handle);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), VeskErrorKind::SensorReadTimeout);
}

TEST(ZrMeasurementPacket, MalformedPacketsGiveNoValuesAndNeverOverrun) {
  Fixture f;
  Bytes overrun = single_real32(1, {1, 2});
  // 200 floats would end at byte 808, while the packet has 16 bytes.
  overrun[7] = 200;  // count far past the packet's end
  Bytes short_header = packet(6, {0x12, 0});
  Bytes no_slot = single_real32(40, {1});  // sensor number beyond the 32 slots
  Bytes missing = single_real32(2, {1});   // slot 2 is empty
  const auto id = "zr-1";
  // A packet whose own layout does not hold together gives no result at all: the first claims too
  // many values, the second ends at 7 bytes, before its count.
  for (const Bytes& p : {overrun, short_header}) {
    auto got = decode_float_packet(p, f.layout(), id);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  // These two are well formed but name a sensor the layout does not have, so they give a result
  // with an empty list, which callers can tell from an unreadable packet.
  for (const Bytes& p : {no_slot, missing}) {
    auto got = decode_float_packet(p, f.layout(), id);
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE((*got)->empty());
  }
  Bytes int_overrun = single_int32(1, {1, 2});
  // Three values would need 20 bytes and the packet has 16, so even one value too many is refused.
  int_overrun[7] = 3;
  EXPECT_FALSE(decode_int_packet(int_overrun, id));
  EXPECT_FALSE(decode_int_packet(Bytes{kMeasurementPacketMark, 3, 0}, id));
}

// Packets of sensors other than the enabled ones (sent before a switch took effect)
// give no values and are counted; other kinds are skipped.
TEST(ZrMeasurementPacket, ForeignPacketsAreCountedOtherKindsAreSkipped) {
  Fixture f;
  PacketTally tally;
  // The first packet is foreign although sensor 1 is enabled: its mask 0x02 differs from the
  // layout's 0x12. The second names sensor 2, which that mask leaves out.
  for (const Bytes& foreign : {normal_real32(0x02, 1, {1}), single_real32(2, {1})}) {
    auto got = decode_float_packet(foreign, f.layout(), "zr-1", &tally);
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_TRUE((*got)->empty());
  }
  EXPECT_EQ(tally.foreign_packets, 2U);

  vesk_test::LogCapture logs;
  // Unlike foreign packets, these kinds give an empty inner result. The failure messages cast the
  // type to int because a uint8_t would be streamed as a character.
  for (std::uint8_t type : {9, 11, 13, 14, 99}) {
    auto got = decode_float_packet(packet(type, {0, 1, 0}), f.layout(), "zr-1");
    ASSERT_TRUE(got) << int(type);
    EXPECT_FALSE(*got) << int(type);
  }
  EXPECT_TRUE(logs.contains(vesk_core::logger::Level::Warn, "ZeRezedi (zr-1) unexpected sample data type: Dropped"));
  EXPECT_TRUE(logs.contains(vesk_core::logger::Level::Warn, "Unrecognised response type: 99"));
}

TEST(ZrMeasurementPacket, IntPacketsDecodeUnclamped) {
  // The integer decoder takes no layout, so it has no slot or range to consult: sensor 3 decodes,
  // and 1'000'000 passes unchanged.
  auto got = decode_int_packet(single_int32(3, {3, -12, 1'000'000}), "zr-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ZeRezediIntValues{3, {3, -12, 1'000'000}}));
  EXPECT_FALSE(decode_int_packet(single_real32(3, {1}), "zr-1"));
}

// Every packet waiting, however many, and the foreign ones among them counted; the
// read waits only briefly for more.
TEST(ZrMeasurementPacket, ReadTakesEveryPacketWaiting) {
  Fixture f;
  vesk_test::FakeClock clock;
  for (int i = 0; i < 40; ++i) {
    // Two rounds per packet, so sensor 1 gets i twice and sensor 4 gets 10 + i twice. Over 40
    // packets that is 80 values each, the last for sensor 1 being 39.
    f.handle.push_read(normal_real32(0x12, 2, {float(i), float(10 + i), float(i), float(10 + i)}));
    if (i == 20) f.handle.push_read(normal_real32(0x02, 1, {99}));
  }
  auto got = read_samples(f.handle, f.layout(), clock);
  ASSERT_TRUE(got) << vesk_core::util::debug_string(got.error());
  EXPECT_EQ(got->serial_number, "ZRX-FOR-1");
  EXPECT_EQ(got->device_name, "ZRX-FOR");
  EXPECT_EQ(got->foreign_packets, 1U);
  ASSERT_TRUE(got->float_values);
  ASSERT_EQ(got->float_values->size(), 2U);
  EXPECT_EQ((*got->float_values)[0].values.size(), 80U);
  EXPECT_EQ((*got->float_values)[0].values.back(), 39.0F);
  EXPECT_EQ((*got->float_values)[1].values.size(), 80U);
  EXPECT_EQ(f.handle.pending_reads(), 0U);
  // Every read, including the one that finds the queue empty, must use the short wait, otherwise a
  // drain would hold up its caller.
  const auto waits = f.handle.read_timeouts();
  ASSERT_FALSE(waits.empty());
  for (const auto& w : waits) EXPECT_EQ(w, kNextPacketWait);
}

// A Dropped packet (the sensor saying it lost samples: sensor at 6, how many at 7) is
// counted, and reading goes on past it.
TEST(ZrMeasurementPacket, DroppedPacketsCountTheLostSamplesAndReadingGoesOn) {
  Fixture f;
  vesk_test::FakeClock clock;
  f.handle.push_read(single_real32(1, {1}));
  f.handle.push_read(packet(13, {0, 1, 5}));
  f.handle.push_read(single_real32(1, {2}));
  auto got = read_samples(f.handle, f.layout(), clock);
  ASSERT_TRUE(got) << vesk_core::util::debug_string(got.error());
  EXPECT_EQ(got->samples_lost, 5U);
  ASSERT_TRUE(got->float_values);
  // The five lost samples leave no gap or filler: the values on both sides of the loss become
  // neighbours.
  EXPECT_EQ((*got->float_values)[0].values, (std::vector<float>{1, 2}));

  std::uint32_t lost = 0;
  f.handle.push_read(packet(13, {0, 3, 7}));
  auto ints = read_int_samples(f.handle, &lost);
  ASSERT_TRUE(ints);
  EXPECT_EQ(*ints, (ZeRezediIntValues{3, {}})) << "no count is made up for the lost ones";
  EXPECT_EQ(lost, 7U);
}

TEST(ZrMeasurementPacket, ReadClampsOutOfRangeValues) {
  Fixture f;
  // The range must be narrowed before layout() is called. With 0 to 10, 12 becomes 10 and -1
  // becomes 0; NaN also comes out as 0, here equal to the lower limit.
  f.slots[1] = sensor(1, 0.0, 10.0);
  vesk_test::FakeClock clock;
  f.handle.push_read(single_real32(1, {12, -1, std::nanf("")}));
  auto got = read_samples(f.handle, f.layout(), clock);
  ASSERT_TRUE(got && got->float_values);
  EXPECT_EQ((*got->float_values)[0].values, (std::vector<float>{10, 0, 0}));
}

TEST(ZrMeasurementPacket, ReadErrorDropsWhatWasGathered) {
  Fixture f;
  vesk_test::FakeClock clock;
  f.handle.push_read(single_real32(1, {1}));
  f.handle.push_read(VeskError::HidApiErrorString("gone"));
  // The first packet decodes well, yet the later error replaces the whole result, so the caller
  // never gets a partial list together with a failure.
  auto got = read_samples(f.handle, f.layout(), clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), VeskError::HidApiErrorString("gone"));
}

}  // namespace
