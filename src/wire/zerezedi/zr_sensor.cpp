/*
 * Writes one sensor channel as debug text and as JSON, with the same fourteen field names in the
 * same order in both. The JSON form is a complete object, which is what lets a mode's writer call
 * it once for each element of its sensors array.
 */
#include "wire/zerezedi/zr_sensor.h"

#include "util/json_writer.h"

namespace vesk_core::sensors::zerezedi {

// The record is chained from the opening name to finish(), and its order matches the field table
// in the header, so the debug text and the table list a sensor alike.
void fmt_debug(util::DebugWriter& w, const ZRSensor& v) {
  w.record("ZRSensor")
      .field("sensor_number", v.sensor_number)
      .field("sensor_id", v.sensor_id)
      .field("numeric_meas_type", v.numeric_meas_type)
      .field("sampling_mode", v.sampling_mode)
      .field("sensor_description", v.sensor_description)
      .field("sensor_unit", v.sensor_unit)
      .field("measurement_uncertainty", v.measurement_uncertainty)
      .field("min_measurement", v.min_measurement)
      .field("max_measurement", v.max_measurement)
      .field("min_measurement_period", v.min_measurement_period)
      .field("max_measurement_period", v.max_measurement_period)
      .field("typ_measurement_period", v.typ_measurement_period)
      .field("measurement_period_granularity", v.measurement_period_granularity)
      .field("mutual_exclusion_mask", v.mutual_exclusion_mask)
      .finish();
}

// begin_object and end_object must stay paired around the fields, because the caller may be in the
// middle of an array when it calls this.
void write_json(util::JsonWriter& json, const ZRSensor& v) {
  json.begin_object();
  json.field("sensor_number", v.sensor_number);
  json.field("sensor_id", v.sensor_id);
  json.field("numeric_meas_type", v.numeric_meas_type);
  json.field("sampling_mode", v.sampling_mode);
  json.field("sensor_description", v.sensor_description);
  json.field("sensor_unit", v.sensor_unit);
  json.field("measurement_uncertainty", v.measurement_uncertainty);
  json.field("min_measurement", v.min_measurement);
  json.field("max_measurement", v.max_measurement);
  json.field("min_measurement_period", v.min_measurement_period);
  json.field("max_measurement_period", v.max_measurement_period);
  json.field("typ_measurement_period", v.typ_measurement_period);
  json.field("measurement_period_granularity", v.measurement_period_granularity);
  json.field("mutual_exclusion_mask", v.mutual_exclusion_mask);
  json.end_object();
}

}  // namespace vesk_core::sensors::zerezedi
