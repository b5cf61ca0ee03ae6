// The bytes of Ze Rezedi records as a device sends them, for the simulated sensor and
// for tests that build replies by hand.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sensors/zerezedi/zr_device_records.h"

namespace vesk_test::zr {

std::vector<std::uint8_t> device_info_bytes(const vesk_core::sensors::zerezedi::ZRDeviceInfoData& v);
std::vector<std::uint8_t> status_info_bytes(const vesk_core::sensors::zerezedi::StatusInfo& v);
std::vector<std::uint8_t> sensor_info_bytes(const vesk_core::sensors::zerezedi::ZRSensorInfo& v);

// A fixed-width text field: the text, then NULs (cut to the width).
template <std::size_t N>
std::array<std::uint8_t, N> text_field(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < text.size() && i < N; ++i) out[i] = static_cast<std::uint8_t>(text[i]);
  return out;
}

// Little-endian appenders.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_f32(std::vector<std::uint8_t>& out, float v);
void put_f64(std::vector<std::uint8_t>& out, double v);

}  // namespace vesk_test::zr
