// The fixed-layout records in Ze Rezedi replies (packed, little-endian, from reply
// byte 6 on), and how their text fields become strings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/debug_text.h"
#include "wire/error.h"
#include "wire/zerezedi/zr_sensor.h"

namespace vesk_core::sensors::zerezedi {

// Reply to GET_DEVICE_INFO.
struct ZRDeviceInfoData {
  static constexpr std::size_t kSize = 152;

  std::array<std::uint8_t, 16> order_code{};
  std::array<std::uint8_t, 16> serial_number{};
  std::array<std::uint8_t, 32> device_name{};
  std::uint16_t manufacturer_id = 0;
  std::uint16_t manufactured_year = 0;
  std::uint8_t manufactured_month = 0;
  std::uint8_t major_version_primary_cpu = 0;
  std::uint8_t manufactured_day = 0;  // sits between the primary CPU's major and minor
  std::uint8_t minor_version_primary_cpu = 0;
  std::uint16_t build_num_primary_cpu = 0;
  std::uint8_t major_version_secondary_cpu = 0;
  std::uint8_t minor_version_secondary_cpu = 0;
  std::uint16_t build_num_secondary_cpu = 0;
  std::uint8_t addr5 = 0;
  std::uint8_t addr4 = 0;
  std::uint8_t addr3 = 0;
  std::uint8_t addr2 = 0;
  std::uint8_t addr1 = 0;
  std::uint8_t addr0 = 0;
  std::uint32_t nvmem_size = 0;
  std::array<std::uint8_t, 64> device_description{};

  bool operator==(const ZRDeviceInfoData&) const = default;
};

// Reply to GET_STATUS.
struct StatusInfo {
  static constexpr std::size_t kSize = 12;

  std::uint8_t status = 0;
  std::uint8_t spare = 0;
  std::uint8_t major_version_primary_cpu = 0;
  std::uint8_t minor_version_primary_cpu = 0;
  std::uint16_t build_num_primary_cpu = 0;
  std::uint8_t major_version_secondary_cpu = 0;
  std::uint8_t minor_version_secondary_cpu = 0;
  std::uint16_t build_num_secondary_cpu = 0;
  std::uint8_t battery_level_percent = 0;
  std::uint8_t charger_state = 3;  // what a device record holds before any status was read

  bool operator==(const StatusInfo&) const = default;
};

// Reply to GET_SENSOR_INFO for one sensor number.
struct ZRSensorInfo {
  static constexpr std::size_t kSize = 148;

  std::uint8_t sensor_number = 0;
  std::uint8_t spare = 0;
  std::uint32_t sensor_id = 0;
  std::uint8_t numeric_meas_type = 0;
  std::uint8_t sampling_mode = 0;
  std::array<std::uint8_t, 60> sensor_description{};
  std::array<std::uint8_t, 32> sensor_unit{};
  double measurement_uncertainty = 0.0;
  double min_measurement = 0.0;
  double max_measurement = 0.0;
  std::uint32_t min_measurement_period = 0;  // µs
  std::uint64_t max_measurement_period = 0;  // µs, the one 64-bit period
  std::uint32_t typ_measurement_period = 0;  // µs
  std::uint32_t measurement_period_granularity = 0;  // µs
  std::uint32_t mutual_exclusion_mask = 0;

  bool operator==(const ZRSensorInfo&) const = default;
};

// The longest sampling period a kept sensor description offers: 300 s.
inline constexpr std::uint64_t kMaxSensorPeriodUs = 300'000'000;

// Each reads its record from the start of `bytes` (a reply from byte 6 on); bytes
// after the record are ignored. ResponseDecodeError when the bytes end too early.
vesk::Result<ZRDeviceInfoData> read_device_info(std::span<const std::uint8_t> bytes);
vesk::Result<StatusInfo> read_status_info(std::span<const std::uint8_t> bytes);
vesk::Result<ZRSensorInfo> read_sensor_info(std::span<const std::uint8_t> bytes);

// The device name: leading NULs skipped, cut at the next NUL (so bytes after the name
// never reach the identity), invalid UTF-8 replaced by U+FFFD. Empty when all NUL.
// The text of a NUL-terminated field; nothing, after a log line saying why, when the
// field is empty, has no NUL, or is not UTF-8.
std::optional<std::string> c_string_text(std::vector<std::uint8_t> bytes);

std::string device_name_text(const ZRDeviceInfoData& info);
// The text before the field's first NUL; "(none)" / "(unknown)" when the field is
// empty, has no NUL within its width, or is not UTF-8.
std::string sensor_description_text(const ZRSensorInfo& info);
std::string sensor_unit_text(const ZRSensorInfo& info);

// The kept description; the longest period is limited to kMaxSensorPeriodUs.
ZRSensor sensor_from_info(const ZRSensorInfo& info);

void fmt_debug(util::DebugWriter& w, const StatusInfo& v);

}  // namespace vesk_core::sensors::zerezedi
