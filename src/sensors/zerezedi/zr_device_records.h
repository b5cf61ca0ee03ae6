// The fixed-layout records in Ze Rezedi replies (packed, little-endian, from reply
// byte 6 on), and how their text fields become strings. Each record's field table is
// its layout, in order, and gives its debug text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/field_table.h"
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

constexpr auto field_table(std::type_identity<ZRDeviceInfoData>) {
  using R = ZRDeviceInfoData;
  using util::field;
  return util::record_table(
      "ZRDeviceInfoData", field("order_code", &R::order_code), field("serial_number", &R::serial_number),
      field("device_name", &R::device_name), field("manufacturer_id", &R::manufacturer_id),
      field("manufactured_year", &R::manufactured_year), field("manufactured_month", &R::manufactured_month),
      field("major_version_primary_cpu", &R::major_version_primary_cpu),
      field("manufactured_day", &R::manufactured_day),
      field("minor_version_primary_cpu", &R::minor_version_primary_cpu),
      field("build_num_primary_cpu", &R::build_num_primary_cpu),
      field("major_version_secondary_cpu", &R::major_version_secondary_cpu),
      field("minor_version_secondary_cpu", &R::minor_version_secondary_cpu),
      field("build_num_secondary_cpu", &R::build_num_secondary_cpu), field("addr5", &R::addr5),
      field("addr4", &R::addr4), field("addr3", &R::addr3), field("addr2", &R::addr2), field("addr1", &R::addr1),
      field("addr0", &R::addr0), field("nvmem_size", &R::nvmem_size),
      field("device_description", &R::device_description));
}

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

constexpr auto field_table(std::type_identity<StatusInfo>) {
  using R = StatusInfo;
  using util::field;
  return util::record_table(
      "StatusInfo", field("status", &R::status), field("spare", &R::spare),
      field("major_version_primary_cpu", &R::major_version_primary_cpu),
      field("minor_version_primary_cpu", &R::minor_version_primary_cpu),
      field("build_num_primary_cpu", &R::build_num_primary_cpu),
      field("major_version_secondary_cpu", &R::major_version_secondary_cpu),
      field("minor_version_secondary_cpu", &R::minor_version_secondary_cpu),
      field("build_num_secondary_cpu", &R::build_num_secondary_cpu),
      field("battery_level_percent", &R::battery_level_percent), field("charger_state", &R::charger_state));
}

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

constexpr auto field_table(std::type_identity<ZRSensorInfo>) {
  using R = ZRSensorInfo;
  using util::field;
  return util::record_table(
      "ZRSensorInfo", field("sensor_number", &R::sensor_number), field("spare", &R::spare),
      field("sensor_id", &R::sensor_id), field("numeric_meas_type", &R::numeric_meas_type),
      field("sampling_mode", &R::sampling_mode), field("sensor_description", &R::sensor_description),
      field("sensor_unit", &R::sensor_unit), field("measurement_uncertainty", &R::measurement_uncertainty),
      field("min_measurement", &R::min_measurement), field("max_measurement", &R::max_measurement),
      field("min_measurement_period", &R::min_measurement_period),
      field("max_measurement_period", &R::max_measurement_period),
      field("typ_measurement_period", &R::typ_measurement_period),
      field("measurement_period_granularity", &R::measurement_period_granularity),
      field("mutual_exclusion_mask", &R::mutual_exclusion_mask));
}

// The longest sampling period a kept sensor description offers: 300 s.
inline constexpr std::uint64_t kMaxSensorPeriodUs = 300'000'000;

// Each reads its record from the start of `bytes` (a reply from byte 6 on); bytes
// after the record are ignored. ResponseDecodeError when the bytes end too early.
wire::Result<ZRDeviceInfoData> read_device_info(std::span<const std::uint8_t> bytes);
wire::Result<StatusInfo> read_status_info(std::span<const std::uint8_t> bytes);
wire::Result<ZRSensorInfo> read_sensor_info(std::span<const std::uint8_t> bytes);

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
wire::zerezedi::ZRSensor sensor_from_info(const ZRSensorInfo& info);

}  // namespace vesk_core::sensors::zerezedi
