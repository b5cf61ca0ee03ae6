// One sensor channel of a Ze Rezedi device as clients see it.
#pragma once

#include <cstdint>
#include <string>

#include "util/debug_text.h"

namespace vesk_core::util {
class JsonWriter;
}

namespace vesk_core::sensors::zerezedi {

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
  std::uint64_t max_measurement_period = 0;  // µs
  std::uint32_t typ_measurement_period = 0;  // µs
  std::uint32_t measurement_period_granularity = 0;  // µs
  std::uint32_t mutual_exclusion_mask = 0;  // one bit per sensor number

  bool operator==(const ZRSensor&) const = default;
};

void fmt_debug(util::DebugWriter& w, const ZRSensor& v);
void write_json(util::JsonWriter& json, const ZRSensor& v);

}  // namespace vesk_core::sensors::zerezedi
