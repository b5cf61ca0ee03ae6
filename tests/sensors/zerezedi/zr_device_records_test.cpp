/*
 * Checks how raw device, status and sensor records become structs, and how text and limits are
 * then derived from those structs. Byte buffers, hand-placed or counting upwards, go through the
 * read functions, whose results hold either a record or an error. The resulting structs, or ones
 * filled in directly, are passed to the text helpers and to sensor_from_info. Each test builds its
 * own data, so the tests can run in any order.
 */
#include "sensors/zerezedi/zr_device_records.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "support/log_capture.h"
#include "support/simulators/zr_record_bytes.h"

namespace {

namespace zz = vesk_core::sensors::zerezedi;
using vesk_core::wire::VeskErrorKind;
using vesk_test::zr::text_field;
using Bytes = std::vector<std::uint8_t>;

// Several tests depend on these exact values: the texts, the id and the mask are compared
// literally, so a change here must be carried into them. The spare field keeps its default.
zz::ZRSensorInfo sample_sensor_info() {
  zz::ZRSensorInfo info;
  info.sensor_number = 2;
  info.sensor_id = 0xA1B2C3D4;
  info.numeric_meas_type = 1;
  info.sampling_mode = 4;
  info.sensor_description = text_field<60>("Force");
  info.sensor_unit = text_field<32>("m/s");
  info.measurement_uncertainty = 0.01;
  info.min_measurement = -50.0;
  info.max_measurement = 50.0;
  info.min_measurement_period = 5000;
  // Must stay above 300'000'000, or the first check in KeptSensorLimitsTheLongestPeriod no longer
  // shows the value being lowered.
  info.max_measurement_period = 1'000'000'000;
  info.typ_measurement_period = 20000;
  info.measurement_period_granularity = 100;
  info.mutual_exclusion_mask = 0x04;
  return info;
}

TEST(ZrDeviceRecordsTest, FieldsSitAtTheirOffsets) {
  // Hand-placed bytes, so a layout fault in the encoder cannot hide one in the reader.
  Bytes device(zz::ZRDeviceInfoData::kSize, 0);
  // Multi-byte fields are little-endian: 0x34 at offset 64 and 0x12 at 65 read as 0x1234.
  device[64] = 0x34;
  device[65] = 0x12;
  device[69] = 7;   // primary major
  device[70] = 21;  // day, between the primary versions
  device[71] = 9;   // primary minor
  // Only the lowest and highest of the four bytes are set, so nvmem_size must come out as
  // 0x80000001, with the top bit kept as part of an unsigned value.
  device[84] = 0x01;
  device[87] = 0x80;
  auto info = zz::read_device_info(device);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->manufacturer_id, 0x1234);
  EXPECT_EQ(info->major_version_primary_cpu, 7);
  EXPECT_EQ(info->manufactured_day, 21);
  EXPECT_EQ(info->minor_version_primary_cpu, 9);
  EXPECT_EQ(info->nvmem_size, 0x80000001u);

  Bytes sensor(zz::ZRSensorInfo::kSize, 0);
  // The longest period fills offsets 128 to 135. With 0x01 lowest and 0x02 highest it reads
  // 0x0200000000000001; a 32-bit read would lose the 0x02.
  sensor[128] = 0x01;
  sensor[135] = 0x02;  // the 64-bit period's top byte
  sensor[136] = 0x10;  // typical period right after it
  sensor[144] = 0xFF;
  auto s = zz::read_sensor_info(sensor);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->max_measurement_period, 0x0200000000000001u);
  EXPECT_EQ(s->typ_measurement_period, 0x10u);
  EXPECT_EQ(s->mutual_exclusion_mask, 0xFFu);

  // The two-byte build numbers lie at offsets 4 and 8, so 0x03, 0x04 reads as 0x0403 and 0x07,
  // 0x08 as 0x0807.
  const Bytes status = {18, 0, 1, 2, 0x03, 0x04, 5, 6, 0x07, 0x08, 77, 1};
  auto st = zz::read_status_info(status);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->build_num_primary_cpu, 0x0403);
  EXPECT_EQ(st->build_num_secondary_cpu, 0x0807);
  EXPECT_EQ(st->battery_level_percent, 77);
  EXPECT_EQ(st->charger_state, 1);
}

// Byte i of the record is i, so every field shows which bytes it was read from.
template <std::size_t N>
std::array<std::uint8_t, N> counting(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// Values repeat after 256 bytes, so a byte identifies its offset only in records no longer than
// that. The last device field starts at 88 and ends at 151, well within the limit.
Bytes counting_bytes(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// Expected numbers spell out their offsets, highest byte first: manufacturer_id covers 0x40 and
// 0x41, hence 0x4140. Comparing whole structs makes a swapped, shifted or skipped field show up as
// a wrong value.
TEST(ZrDeviceRecordsTest, EveryFieldIsReadFromItsOwnBytes) {
  zz::ZRDeviceInfoData device;
  device.order_code = counting<16>(0);
  device.serial_number = counting<16>(16);
  device.device_name = counting<32>(32);
  device.manufacturer_id = 0x4140;
  device.manufactured_year = 0x4342;
  device.manufactured_month = 0x44;
  device.major_version_primary_cpu = 0x45;
  device.manufactured_day = 0x46;
  device.minor_version_primary_cpu = 0x47;
  device.build_num_primary_cpu = 0x4948;
  device.major_version_secondary_cpu = 0x4A;
  device.minor_version_secondary_cpu = 0x4B;
  device.build_num_secondary_cpu = 0x4D4C;
  // The address bytes are stored in descending order, addr5 at offset 0x4E down to addr0 at 0x53.
  device.addr5 = 0x4E;
  device.addr4 = 0x4F;
  device.addr3 = 0x50;
  device.addr2 = 0x51;
  device.addr1 = 0x52;
  device.addr0 = 0x53;
  device.nvmem_size = 0x57565554;
  device.device_description = counting<64>(88);
  EXPECT_EQ(zz::read_device_info(counting_bytes(zz::ZRDeviceInfoData::kSize)).value(), device);

  const zz::StatusInfo status{0, 1, 2, 3, 0x0504, 6, 7, 0x0908, 10, 11};
  EXPECT_EQ(zz::read_status_info(counting_bytes(zz::StatusInfo::kSize)).value(), status);

  zz::ZRSensorInfo sensor;
  sensor.sensor_number = 0;
  sensor.spare = 1;
  sensor.sensor_id = 0x05040302;
  sensor.numeric_meas_type = 6;
  sensor.sampling_mode = 7;
  sensor.sensor_description = counting<60>(8);
  sensor.sensor_unit = counting<32>(68);
  // The doubles are given as bit patterns so that their bytes count up too. None of the three
  // patterns is a NaN, which would compare unequal to itself and fail the struct comparison.
  sensor.measurement_uncertainty = std::bit_cast<double>(std::uint64_t{0x6B6A696867666564});
  sensor.min_measurement = std::bit_cast<double>(std::uint64_t{0x737271706F6E6D6C});
  sensor.max_measurement = std::bit_cast<double>(std::uint64_t{0x7B7A797877767574});
  sensor.min_measurement_period = 0x7F7E7D7C;
  sensor.max_measurement_period = 0x8786858483828180;
  sensor.typ_measurement_period = 0x8B8A8988;
  sensor.measurement_period_granularity = 0x8F8E8D8C;
  sensor.mutual_exclusion_mask = 0x93929190;
  EXPECT_EQ(zz::read_sensor_info(counting_bytes(zz::ZRSensorInfo::kSize)).value(), sensor);
}

TEST(ZrDeviceRecordsTest, StatusDebugTextShowsEveryFieldInOrder) {
  // Numbers are printed in decimal: 0x0403 appears as 1027 and 0x0807 as 2055.
  const zz::StatusInfo status{18, 0, 1, 2, 0x0403, 5, 6, 0x0807, 77, 1};
  EXPECT_EQ(vesk_core::util::debug_string(status),
            "StatusInfo { status: 18, spare: 0, major_version_primary_cpu: 1, minor_version_primary_cpu: 2, "
            "build_num_primary_cpu: 1027, major_version_secondary_cpu: 5, minor_version_secondary_cpu: 6, "
            "build_num_secondary_cpu: 2055, battery_level_percent: 77, charger_state: 1 }");
  // A default record is not all zeros: charger_state starts at 3.
  EXPECT_EQ(vesk_core::util::debug_string_pretty(zz::StatusInfo{}),
            "StatusInfo {\n    status: 0,\n    spare: 0,\n    major_version_primary_cpu: 0,\n"
            "    minor_version_primary_cpu: 0,\n    build_num_primary_cpu: 0,\n"
            "    major_version_secondary_cpu: 0,\n    minor_version_secondary_cpu: 0,\n"
            "    build_num_secondary_cpu: 0,\n    battery_level_percent: 0,\n    charger_state: 3,\n}");
}

TEST(ZrDeviceRecordsTest, ShortRecordsFailAndExtraBytesAreIgnored) {
  struct Case {
    const char* name;
    std::size_t size;
    // Lambdas without captures convert to plain function pointers, which lets readers with
    // different result types share one table.
    bool (*reads)(const Bytes&);
  };
  const Case cases[] = {
      {"device info", zz::ZRDeviceInfoData::kSize, [](const Bytes& b) { return zz::read_device_info(b).has_value(); }},
      {"status", zz::StatusInfo::kSize, [](const Bytes& b) { return zz::read_status_info(b).has_value(); }},
      {"sensor info", zz::ZRSensorInfo::kSize, [](const Bytes& b) { return zz::read_sensor_info(b).has_value(); }},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.reads(Bytes(c.size, 1))) << c.name;
    EXPECT_TRUE(c.reads(Bytes(c.size + 9, 1))) << c.name;
    // One byte too few is already a failure, whereas nine too many are accepted above.
    EXPECT_FALSE(c.reads(Bytes(c.size - 1, 1))) << c.name;
    EXPECT_FALSE(c.reads(Bytes{})) << c.name;
  }
  auto error = zz::read_status_info(Bytes(11, 0));
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind(), VeskErrorKind::ResponseDecodeError);

  auto info = sample_sensor_info();
  Bytes with_tail = vesk_test::zr::sensor_info_bytes(info);
  with_tail.insert(with_tail.end(), {1, 2, 3});
  EXPECT_EQ(zz::read_sensor_info(with_tail).value(), info);
}

// Leading NULs are skipped before the cut, so two NULs followed by "X 1" still give "X 1". A name
// filling all 32 bytes needs no terminator, and an invalid byte becomes U+FFFD instead of
// rejecting the name.
TEST(ZrDeviceRecordsTest, DeviceNameIsCutAtItsFirstNul) {
  struct Case {
    Bytes field;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Bytes{'Z', 'R', 'X', '-', 'F', 'O', 'R', ' ', '0', '1', '2', '3', '4', '5'}, "ZRX-FOR 012345"},
      {Bytes{}, ""},
      {Bytes{'X', ' ', '1', 0, 'j', 'u', 'n', 'k'}, "X 1"},
      {Bytes{0, 0, 'X', ' ', '1'}, "X 1"},
      {Bytes{'A', 0xFF, 'B'}, "A\xEF\xBF\xBD" "B"},
      {Bytes(32, 'N'), std::string(32, 'N')},
  };
  for (const auto& c : cases) {
    zz::ZRDeviceInfoData info;
    // The copy has no bound of its own, so a case may hold at most 32 bytes. Shorter ones rely on
    // the rest of the default name being NUL.
    std::copy(c.field.begin(), c.field.end(), info.device_name.begin());
    EXPECT_EQ(zz::device_name_text(info), c.text);
  }
}

// Unlike the device name, these fields give their placeholder when they are empty, lack a NUL or
// hold invalid UTF-8; nothing is partly kept or replaced.
TEST(ZrDeviceRecordsTest, SensorTextsFallBack) {
  auto info = sample_sensor_info();
  EXPECT_EQ(zz::sensor_unit_text(info), "m/s");
  EXPECT_EQ(zz::sensor_description_text(info), "Force");
  info.sensor_unit = {};
  info.sensor_description = {};
  EXPECT_EQ(zz::sensor_unit_text(info), "(unknown)");
  EXPECT_EQ(zz::sensor_description_text(info), "(none)");
  info.sensor_unit.fill('u');  // no NUL within the field
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue it.
  info.sensor_description = text_field<60>("\xC3(");
  EXPECT_EQ(zz::sensor_unit_text(info), "(unknown)");
  EXPECT_EQ(zz::sensor_description_text(info), "(none)");
}

TEST(ZrDeviceRecordsTest, KeptSensorLimitsTheLongestPeriod) {
  auto info = sample_sensor_info();
  auto sensor = zz::sensor_from_info(info);
  EXPECT_EQ(sensor.max_measurement_period, 300'000'000u);
  EXPECT_EQ(sensor.sensor_id, 0xA1B2C3D4u);
  EXPECT_EQ(sensor.mutual_exclusion_mask, 0x04u);
  EXPECT_EQ(sensor.sensor_unit, "m/s");
  // The limit itself and a small value pass through unchanged; only longer periods are lowered.
  for (std::uint64_t kept : {std::uint64_t{300'000'000}, std::uint64_t{7}}) {
    info.max_measurement_period = kept;
    EXPECT_EQ(zz::sensor_from_info(info).max_measurement_period, kept);
  }
  info.min_measurement = std::nan("");
  // A NaN limit is carried over as it is. It needs isnan because NaN equals nothing, itself
  // included.
  EXPECT_TRUE(std::isnan(zz::sensor_from_info(info).min_measurement));
}

TEST(ZrDeviceRecords, FieldsWithoutTextAreLoggedWhereTheyAlwaysWere) {
  using vesk_core::logger::Level;
  // The capture has to exist before the calls below, whose log lines it collects.
  vesk_test::LogCapture logs;
  EXPECT_EQ(zz::c_string_text({'m', '/', 's', 0}), "m/s");
  EXPECT_FALSE(zz::c_string_text({'a', 'b'}));
  EXPECT_FALSE(zz::c_string_text({'a', 0xff, 0}));
  const auto records = logs.records();
  // Exactly two records also proves that the successful call logged nothing, and guards the
  // indexing that follows.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, "vesk_core::util");
  // A missing terminator is a Warn listing the bytes in decimal ('a' is 97), while invalid UTF-8
  // is an Error naming the index of the bad byte.
  EXPECT_EQ(records[0].message, "No C string found, in bytes: [97, 98]");
  EXPECT_EQ(records[1].level, Level::Error);
  EXPECT_EQ(records[1].target, "vesk_core::util");
  EXPECT_EQ(records[1].message, "Cannot extract C string: invalid utf-8 sequence of 1 bytes from index 1");
}

}  // namespace
