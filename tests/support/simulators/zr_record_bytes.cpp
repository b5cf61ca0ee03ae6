/*
 * Turns sensor records into the bytes that go on the wire, one field after another into a growing
 * vector. Numbers pass through the little-endian appenders and arrays are copied at their full
 * width, so neither struct padding nor the host's byte order has an effect. The order of the calls
 * is the layout: moving one shifts the fields behind it.
 */
#include "support/simulators/zr_record_bytes.h"

#include <bit>

namespace vesk_test::zr {

namespace zz = vesk_core::sensors::zerezedi;

// 0x1234 goes out as 0x34, 0x12; the cast keeps the low byte.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int s = 0; s < 64; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
// Sends the bit pattern of the float, not a converted number: 1.0f is 0x3F800000 and goes out as
// 00 00 80 3F.
void put_f32(std::vector<std::uint8_t>& out, float v) { put_u32(out, std::bit_cast<std::uint32_t>(v)); }
void put_f64(std::vector<std::uint8_t>& out, double v) { put_u64(out, std::bit_cast<std::uint64_t>(v)); }

namespace {
// The width comes from the array type and padding is copied too, which keeps later fields at fixed
// offsets.
template <std::size_t N>
void put_bytes(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& field) {
  out.insert(out.end(), field.begin(), field.end());
}
}  // namespace

// The record is 152 bytes long.
std::vector<std::uint8_t> device_info_bytes(const zz::ZRDeviceInfoData& v) {
  std::vector<std::uint8_t> out;
  put_bytes(out, v.order_code);
  put_bytes(out, v.serial_number);
  put_bytes(out, v.device_name);
  put_u16(out, v.manufacturer_id);
  put_u16(out, v.manufactured_year);
  // Month and day are interleaved with the two version bytes.
  out.push_back(v.manufactured_month);
  out.push_back(v.major_version_primary_cpu);
  out.push_back(v.manufactured_day);
  out.push_back(v.minor_version_primary_cpu);
  put_u16(out, v.build_num_primary_cpu);
  out.push_back(v.major_version_secondary_cpu);
  out.push_back(v.minor_version_secondary_cpu);
  put_u16(out, v.build_num_secondary_cpu);
  // The address goes out from addr5 down to addr0.
  for (std::uint8_t b : {v.addr5, v.addr4, v.addr3, v.addr2, v.addr1, v.addr0}) out.push_back(b);
  put_u32(out, v.nvmem_size);
  put_bytes(out, v.device_description);
  return out;
}

// The record is 12 bytes long.
std::vector<std::uint8_t> status_info_bytes(const zz::StatusInfo& v) {
  std::vector<std::uint8_t> out = {v.status, v.spare, v.major_version_primary_cpu, v.minor_version_primary_cpu};
  put_u16(out, v.build_num_primary_cpu);
  out.push_back(v.major_version_secondary_cpu);
  out.push_back(v.minor_version_secondary_cpu);
  put_u16(out, v.build_num_secondary_cpu);
  out.push_back(v.battery_level_percent);
  out.push_back(v.charger_state);
  return out;
}

// The record is 148 bytes long.
std::vector<std::uint8_t> sensor_info_bytes(const zz::ZRSensorInfo& v) {
  std::vector<std::uint8_t> out = {v.sensor_number, v.spare};
  put_u32(out, v.sensor_id);
  out.push_back(v.numeric_meas_type);
  out.push_back(v.sampling_mode);
  put_bytes(out, v.sensor_description);
  put_bytes(out, v.sensor_unit);
  put_f64(out, v.measurement_uncertainty);
  put_f64(out, v.min_measurement);
  put_f64(out, v.max_measurement);
  put_u32(out, v.min_measurement_period);
  // The longest period takes 8 bytes, the other periods 4.
  put_u64(out, v.max_measurement_period);
  put_u32(out, v.typ_measurement_period);
  put_u32(out, v.measurement_period_granularity);
  put_u32(out, v.mutual_exclusion_mask);
  return out;
}

}  // namespace vesk_test::zr
