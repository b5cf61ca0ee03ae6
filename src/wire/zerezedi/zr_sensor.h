// One sensor channel of a Ze Rezedi device as clients see it.
#pragma once

#include <cstdint>
#include <string>

#include "util/field_table.h"

namespace vesk_core::wire::zerezedi {

// Plain values with zero or empty defaults, so a default-constructed sensor compares equal to
// another one.
struct ZRSensor {
  std::uint8_t sensor_number = 0;
  std::uint32_t sensor_id = 0;
  std::uint8_t numeric_meas_type = 0;
  std::uint8_t sampling_mode = 0;
  std::string sensor_description;
  std::string sensor_unit;
  double measurement_uncertainty = 0.0;
  double min_measurement = 0.0;
  double max_measurement = 0.0;
  std::uint32_t min_measurement_period = 0;  // µs
  // This period is 64 bits wide while the others are 32: 4294967295 µs is only about 71.6 minutes,
  // and a longer maximum fits here alone.
  std::uint64_t max_measurement_period = 0;  // µs
  std::uint32_t typ_measurement_period = 0;  // µs
  std::uint32_t measurement_period_granularity = 0;  // µs
  std::uint32_t mutual_exclusion_mask = 0;  // one bit per sensor number

  // Compares member by member, the doubles exactly: a NaN in any of them makes a sensor unequal
  // even to its own copy.
  bool operator==(const ZRSensor&) const = default;
};

// The type_identity parameter only selects the overload for ZRSensor, so the table can be had at
// compile time without an instance. Each entry pairs a name with a member pointer.
constexpr auto field_table(std::type_identity<ZRSensor>) {
  using R = ZRSensor;
  using util::field;
  return util::record_table(
      "ZRSensor", field("sensor_number", &R::sensor_number), field("sensor_id", &R::sensor_id),
      field("numeric_meas_type", &R::numeric_meas_type), field("sampling_mode", &R::sampling_mode),
      field("sensor_description", &R::sensor_description), field("sensor_unit", &R::sensor_unit),
      field("measurement_uncertainty", &R::measurement_uncertainty),
      field("min_measurement", &R::min_measurement), field("max_measurement", &R::max_measurement),
      field("min_measurement_period", &R::min_measurement_period),
      field("max_measurement_period", &R::max_measurement_period),
      field("typ_measurement_period", &R::typ_measurement_period),
      field("measurement_period_granularity", &R::measurement_period_granularity),
      field("mutual_exclusion_mask", &R::mutual_exclusion_mask));
}

}  // namespace vesk_core::wire::zerezedi
