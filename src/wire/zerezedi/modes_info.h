// The selectable modes of a Ze Rezedi device: sent as their own event and carried in
// the device's DeviceInfo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/field_table.h"
#include "wire/zerezedi/zr_sensor.h"

namespace vesk_core::wire::zerezedi {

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

constexpr auto field_table(std::type_identity<ZRMode>) {
  using R = ZRMode;
  return util::record_table("ZRMode", util::field("mode_name", &R::mode_name), util::field("current", &R::current),
                            util::field("default", &R::default_), util::field("sensors", &R::sensors));
}

constexpr auto field_table(std::type_identity<ZeRezediModesInfo>) {
  using R = ZeRezediModesInfo;
  using util::field;
  return util::record_table("ZeRezediModesInfo", field("device_instance_id", &R::device_instance_id),
                            field("serial_number", &R::serial_number), field("device_name", &R::device_name),
                            field("modes", &R::modes), field("sampling", &R::sampling), field("error", &R::error));
}

}  // namespace vesk_core::wire::zerezedi
