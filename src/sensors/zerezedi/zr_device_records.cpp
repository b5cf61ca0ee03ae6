#include "sensors/zerezedi/zr_device_records.h"

#include <algorithm>
#include <vector>

#include "log/log.h"
#include "util/c_string.h"
#include "util/le_reader.h"
#include "util/utf8.h"

namespace vesk_core::sensors::zerezedi {

namespace {

template <class Record>
vesk::Result<Record> checked(Record record, const util::LeReader& reader) {
  if (auto why = reader.finish()) return vesk::fail(vesk::from_decode_error(*why));
  return record;
}

template <std::size_t N>
std::optional<std::string> field_text(const std::array<std::uint8_t, N>& field) {
  return c_string_text(std::vector<std::uint8_t>(field.begin(), field.end()));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code_point = 0;
    const std::size_t length = util::decode_utf8_at(bytes, i, code_point);
    if (length == 0) {
      util::append_utf8(out, U'\uFFFD');
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

vesk::Result<ZRDeviceInfoData> read_device_info(std::span<const std::uint8_t> bytes) {
  util::LeReader r(bytes);
  ZRDeviceInfoData v;
  v.order_code = r.bytes<16>();
  v.serial_number = r.bytes<16>();
  v.device_name = r.bytes<32>();
  v.manufacturer_id = r.u16();
  v.manufactured_year = r.u16();
  v.manufactured_month = r.u8();
  v.major_version_primary_cpu = r.u8();
  v.manufactured_day = r.u8();
  v.minor_version_primary_cpu = r.u8();
  v.build_num_primary_cpu = r.u16();
  v.major_version_secondary_cpu = r.u8();
  v.minor_version_secondary_cpu = r.u8();
  v.build_num_secondary_cpu = r.u16();
  v.addr5 = r.u8();
  v.addr4 = r.u8();
  v.addr3 = r.u8();
  v.addr2 = r.u8();
  v.addr1 = r.u8();
  v.addr0 = r.u8();
  v.nvmem_size = r.u32();
  v.device_description = r.bytes<64>();
  return checked(v, r);
}

vesk::Result<StatusInfo> read_status_info(std::span<const std::uint8_t> bytes) {
  util::LeReader r(bytes);
  StatusInfo v;
  v.status = r.u8();
  v.spare = r.u8();
  v.major_version_primary_cpu = r.u8();
  v.minor_version_primary_cpu = r.u8();
  v.build_num_primary_cpu = r.u16();
  v.major_version_secondary_cpu = r.u8();
  v.minor_version_secondary_cpu = r.u8();
  v.build_num_secondary_cpu = r.u16();
  v.battery_level_percent = r.u8();
  v.charger_state = r.u8();
  return checked(v, r);
}

vesk::Result<ZRSensorInfo> read_sensor_info(std::span<const std::uint8_t> bytes) {
  util::LeReader r(bytes);
  ZRSensorInfo v;
  v.sensor_number = r.u8();
  v.spare = r.u8();
  v.sensor_id = r.u32();
  v.numeric_meas_type = r.u8();
  v.sampling_mode = r.u8();
  v.sensor_description = r.bytes<60>();
  v.sensor_unit = r.bytes<32>();
  v.measurement_uncertainty = r.f64();
  v.min_measurement = r.f64();
  v.max_measurement = r.f64();
  v.min_measurement_period = r.u32();
  v.max_measurement_period = r.u64();
  v.typ_measurement_period = r.u32();
  v.measurement_period_granularity = r.u32();
  v.mutual_exclusion_mask = r.u32();
  return checked(v, r);
}

std::optional<std::string> c_string_text(std::vector<std::uint8_t> bytes) {
  // The target these lines always had.
  constexpr std::string_view log_target = "vesk_core::util";
  auto text = util::extract_c_string(std::move(bytes));
  if (text) return std::move(*text);
  if (text.error().kind == util::CStringFault::Kind::NoCString) {
    VLOG_WARN("{}", text.error().text);
  } else {
    VLOG_ERROR("{}", text.error().text);
  }
  return std::nullopt;
}

std::string device_name_text(const ZRDeviceInfoData& info) {
  const auto& field = info.device_name;
  const auto begin = std::find_if(field.begin(), field.end(), [](std::uint8_t b) { return b != 0; });
  const auto end = std::find(begin, field.end(), std::uint8_t{0});
  return lossy_utf8(std::string(begin, end));
}

std::string sensor_description_text(const ZRSensorInfo& info) {
  return field_text(info.sensor_description).value_or("(none)");
}

std::string sensor_unit_text(const ZRSensorInfo& info) {
  return field_text(info.sensor_unit).value_or("(unknown)");
}

ZRSensor sensor_from_info(const ZRSensorInfo& info) {
  ZRSensor s;
  s.sensor_number = info.sensor_number;
  s.sensor_id = info.sensor_id;
  s.numeric_meas_type = info.numeric_meas_type;
  s.sampling_mode = info.sampling_mode;
  s.sensor_description = sensor_description_text(info);
  s.sensor_unit = sensor_unit_text(info);
  s.measurement_uncertainty = info.measurement_uncertainty;
  s.min_measurement = info.min_measurement;
  s.max_measurement = info.max_measurement;
  s.min_measurement_period = info.min_measurement_period;
  s.max_measurement_period = std::min(info.max_measurement_period, kMaxSensorPeriodUs);
  s.typ_measurement_period = info.typ_measurement_period;
  s.measurement_period_granularity = info.measurement_period_granularity;
  s.mutual_exclusion_mask = info.mutual_exclusion_mask;
  return s;
}

void fmt_debug(util::DebugWriter& w, const StatusInfo& v) {
  w.record("StatusInfo")
      .field("status", v.status)
      .field("spare", v.spare)
      .field("major_version_primary_cpu", v.major_version_primary_cpu)
      .field("minor_version_primary_cpu", v.minor_version_primary_cpu)
      .field("build_num_primary_cpu", v.build_num_primary_cpu)
      .field("major_version_secondary_cpu", v.major_version_secondary_cpu)
      .field("minor_version_secondary_cpu", v.minor_version_secondary_cpu)
      .field("build_num_secondary_cpu", v.build_num_secondary_cpu)
      .field("battery_level_percent", v.battery_level_percent)
      .field("charger_state", v.charger_state)
      .finish();
}

}  // namespace vesk_core::sensors::zerezedi
