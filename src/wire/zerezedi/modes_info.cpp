/*
 * Writes the two mode types as debug text and as JSON. Both forms use the same field names in the
 * same order, so a field added to a struct has to be added to both writers here or it is missing
 * from one of the outputs. Lists go outside in: the device writes its modes, and each mode hands
 * its sensors to the ZRSensor overload of write_json.
 */
#include "wire/zerezedi/modes_info.h"

#include "util/json_writer.h"

namespace vesk_core::sensors::zerezedi {

void fmt_debug(util::DebugWriter& w, const ZRMode& v) {
  w.record("ZRMode")
      .field("mode_name", v.mode_name)
      .field("current", v.current)
      .field("default", v.default_)
      .field("sensors", v.sensors)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const ZeRezediModesInfo& v) {
  w.record("ZeRezediModesInfo")
      .field("device_instance_id", v.device_instance_id)
      .field("serial_number", v.serial_number)
      .field("device_name", v.device_name)
      .field("modes", v.modes)
      .field("sampling", v.sampling)
      .field("error", v.error)
      .finish();
}

void write_json(util::JsonWriter& json, const ZRMode& v) {
  json.begin_object();
  json.field("mode_name", v.mode_name);
  json.field("current", v.current);
  json.field("default", v.default_);
  json.key("sensors");
  json.begin_array();
  for (const ZRSensor& s : v.sensors) write_json(json, s);
  json.end_array();
  json.end_object();
}

// Writes the fields without braces, so the caller must already have an object open; the overload
// below wraps them for a standalone object.
void write_json_fields(util::JsonWriter& json, const ZeRezediModesInfo& v) {
  json.field("device_instance_id", v.device_instance_id);
  json.field("serial_number", v.serial_number);
  json.field("device_name", v.device_name);
  json.key("modes");
  json.begin_array();
  for (const ZRMode& m : v.modes) write_json(json, m);
  json.end_array();
  json.field("sampling", v.sampling);
  json.field("error", v.error);
}

void write_json(util::JsonWriter& json, const ZeRezediModesInfo& v) {
  json.begin_object();
  write_json_fields(json, v);
  json.end_object();
}

}  // namespace vesk_core::sensors::zerezedi
