// Measurement values of a Ze Rezedi device: value blocks per sensor, range clamping,
// and the texts the device task puts into TimeSeriesData.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/field_table.h"

namespace vesk_core::sensors::zerezedi {

// One sensor's float values (already clamped), from one or more packets.
struct ZeRezediFloatValues {
  std::uint8_t sensor_number = 0;
  std::vector<float> values;
  bool operator==(const ZeRezediFloatValues&) const = default;
};

constexpr auto field_table(std::type_identity<ZeRezediFloatValues>) {
  using R = ZeRezediFloatValues;
  return util::record_table("ZeRezediFloatValues", util::field("sensor_number", &R::sensor_number),
                            util::field("values", &R::values));
}

// One sensor's integer values from one packet; not clamped.
struct ZeRezediIntValues {
  std::uint8_t sensor_number = 0;
  std::vector<std::int32_t> values;
  bool operator==(const ZeRezediIntValues&) const = default;
};

constexpr auto field_table(std::type_identity<ZeRezediIntValues>) {
  using R = ZeRezediIntValues;
  return util::record_table("ZeRezediIntValues", util::field("sensor_number", &R::sensor_number),
                            util::field("values", &R::values));
}

// The result of one sample read.
struct ZeRezediSamples {
  std::string serial_number;
  std::string device_name;  // the product name
  std::optional<std::vector<ZeRezediFloatValues>> float_values;
  std::optional<std::vector<ZeRezediIntValues>> int_values;
  // Samples the sensor said it lost (Dropped packets) during the read.
  std::uint32_t samples_lost = 0;
  // Packets of sensors other than the enabled ones (sent before a mode switch took
  // effect), dropped.
  std::uint32_t foreign_packets = 0;
  bool operator==(const ZeRezediSamples&) const = default;
};

// samples_lost and foreign_packets are not in its debug text: they reach clients as
// log records of their own.
constexpr auto field_table(std::type_identity<ZeRezediSamples>) {
  using R = ZeRezediSamples;
  using util::field;
  return util::record_table("ZeRezediSamples", field("serial_number", &R::serial_number),
                            field("device_name", &R::device_name), field("float_values", &R::float_values),
                            field("int_values", &R::int_values));
}

inline constexpr int kDefaultDecimals = 3;
// More digits than a 32-bit float carries say nothing.
inline constexpr int kMaxDecimals = 9;

// Forces every value into [lower, upper], with a Warn per changed value. A NaN bound
// does not limit; a NaN value becomes the lower bound (or the upper, or 0).
ZeRezediFloatValues clamp_values(const std::vector<float>& values, std::uint8_t sensor_number, float lower,
                                 float upper);

// A range bound of a sensor as a 32-bit float; beyond the float range it is infinite.
float float_bound(double bound);

// Appends `more` to the blocks of `into`, sensor by sensor; a sensor `into` lacks
// gets a block of its own at the end.
void merge_float_values(std::vector<ZeRezediFloatValues>& into, std::vector<ZeRezediFloatValues> more);
void merge_int_values(std::vector<ZeRezediIntValues>& into, ZeRezediIntValues more);

// The largest number of values in any block; 0 without blocks.
std::size_t sample_count(const ZeRezediSamples& samples);

// Decimals that match a sensor's measurement uncertainty: kDefaultDecimals without a
// usable one (absent, zero, negative, subnormal, not finite), at most kMaxDecimals.
int decimals_for_uncertainty(std::optional<double> uncertainty);

// "3,-12,0".
std::string format_int_values(const std::vector<std::int32_t>& values);
// "1.50,2.25" with 2 decimals; no point with 0 decimals.
std::string format_float_values(const std::vector<float>& values, int decimals);

}  // namespace vesk_core::sensors::zerezedi
