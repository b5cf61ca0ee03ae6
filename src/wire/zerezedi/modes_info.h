// The selectable modes of a Ze Rezedi device: sent as their own event and carried in
// the device's DeviceInfo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/debug_text.h"
#include "wire/zerezedi/zr_sensor.h"

namespace vesk_core::sensors::zerezedi {

struct ZRMode {
  std::string mode_name;
  bool current = false;
  bool default_ = false;  // the device's default mode ("default" in JSON and debug texts)
  std::vector<ZRSensor> sensors;

  bool operator==(const ZRMode&) const = default;
};

struct ZeRezediModesInfo {
  std::string device_instance_id;
  std::string serial_number;
  std::string device_name;  // the device type's name, not the product name
  std::vector<ZRMode> modes;
  bool sampling = false;
  std::optional<std::string> error;  // pending configuration error

  bool operator==(const ZeRezediModesInfo&) const = default;
};

void fmt_debug(util::DebugWriter& w, const ZRMode& v);
void fmt_debug(util::DebugWriter& w, const ZeRezediModesInfo& v);

void write_json(util::JsonWriter& json, const ZRMode& v);
// The record as a plain object (inside DeviceInfo).
void write_json(util::JsonWriter& json, const ZeRezediModesInfo& v);
// The record's keys into an object already open (the event puts "type" first).
void write_json_fields(util::JsonWriter& json, const ZeRezediModesInfo& v);

}  // namespace vesk_core::sensors::zerezedi
