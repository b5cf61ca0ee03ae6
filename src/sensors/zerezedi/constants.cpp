/*
 * Builds the command payloads that take an argument, each with its command code first and without
 * the packet header, which frame_command adds.
 */
#include "sensors/zerezedi/constants.h"

namespace vesk_core::sensors::zerezedi {

namespace {

void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Lowest byte first, the cast dropping the higher bits: 10000 (0x2710) is appended as 10 27 00
  // 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::vector<std::uint8_t> get_sensor_info_payload(std::uint8_t sensor_number) {
  return {static_cast<std::uint8_t>(CommandCode::GetSensorInfo), sensor_number};
}

std::vector<std::uint8_t> set_measurement_period_payload(std::uint32_t period_us) {
  std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(CommandCode::SetMeasurementPeriod), 0xFF, 0x00};
  append_u32_le(payload, period_us);
  // Zeros fill the payload up to 3 + 4 + 4 = 11 bytes.
  payload.insert(payload.end(), 4, 0x00);
  return payload;
}

std::vector<std::uint8_t> start_measurements_payload(std::uint32_t sensor_mask) {
  std::vector<std::uint8_t> payload = {static_cast<std::uint8_t>(CommandCode::StartMeasurements), 0xFF, 0x01};
  append_u32_le(payload, sensor_mask);
  // Eight zeros here, for 15 bytes in all.
  payload.insert(payload.end(), 8, 0x00);
  return payload;
}

}  // namespace vesk_core::sensors::zerezedi
