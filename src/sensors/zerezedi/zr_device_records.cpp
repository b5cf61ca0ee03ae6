/*
 * Turns the raw bytes of three device replies into typed records, and their text fields into
 * strings that are valid UTF-8. The three readers share one template, which walks the record's
 * field table, so the table alone decides offsets and order. Text takes two paths: sensor fields
 * go through the strict c_string_text and fall back to a placeholder, while the device name is
 * repaired byte by byte. sensor_from_info joins these steps into the description that is kept.
 */
#include "sensors/zerezedi/zr_device_records.h"

#include <algorithm>
#include <vector>

#include "log/log.h"
#include "util/c_string.h"
#include "util/le_record.h"
#include "util/utf8.h"

namespace vesk_core::sensors::zerezedi {

namespace {

// The record from the start of the bytes, by its table.
template <class Record>
wire::Result<Record> read_record(std::span<const std::uint8_t> bytes) {
  // A field added to a struct but left out of its table, or a wrong width, stops the build here
  // instead of shifting the later fields.
  static_assert(util::le_record_size<Record>() == Record::kSize, "the table is the whole record");
  util::LeReader reader(bytes);
  Record record = util::read_le_record<Record>(reader);
  // Running out of bytes is asked about once, after the whole record; until then the values in it
  // must not be used.
  if (auto why = reader.finish()) return wire::fail(wire::from_decode_error(*why));
  return record;
}

template <std::size_t N>
std::optional<std::string> field_text(const std::array<std::uint8_t, N>& field) {
  return c_string_text(std::vector<std::uint8_t>(field.begin(), field.end()));
}

// Each byte that starts no valid sequence becomes its own U+FFFD and the scan moves on by one: 41
// FF 42 gives A, U+FFFD, B.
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

wire::Result<ZRDeviceInfoData> read_device_info(std::span<const std::uint8_t> bytes) {
  return read_record<ZRDeviceInfoData>(bytes);
}

wire::Result<StatusInfo> read_status_info(std::span<const std::uint8_t> bytes) {
  return read_record<StatusInfo>(bytes);
}

wire::Result<ZRSensorInfo> read_sensor_info(std::span<const std::uint8_t> bytes) {
  return read_record<ZRSensorInfo>(bytes);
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
  // Bytes 00 00 5A 52 00 41 give "ZR". In an all-NUL field both searches stop at the end, which
  // leaves an empty name.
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

wire::zerezedi::ZRSensor sensor_from_info(const ZRSensorInfo& info) {
  wire::zerezedi::ZRSensor s;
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
  // A reported 600'000'000 µs is kept as 300'000'000; smaller values pass unchanged.
  s.max_measurement_period = std::min(info.max_measurement_period, kMaxSensorPeriodUs);
  s.typ_measurement_period = info.typ_measurement_period;
  s.measurement_period_granularity = info.measurement_period_granularity;
  s.mutual_exclusion_mask = info.mutual_exclusion_mask;
  return s;
}

}  // namespace vesk_core::sensors::zerezedi
