/*
 * Renders a Qo sensor's self-description as debug text and as JSON. In the JSON form each record
 * writes its own plain fields and hands nested records to their own overloads, so a call for
 * QoSensorInfo descends through DeviceStaticInfo to the single channels. Two small helpers keep a
 * key in the output even when its value is absent or its list is empty. The field names are
 * literals repeated in both forms, so a new or renamed field has to be entered in each.
 */
#include "wire/qo/sensor_info.h"

#include "util/json_writer.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

// An absent value becomes an explicit null, so the object has the key either way. T needs a
// write_json overload that can be found through the argument's type, because the ones below are
// declared after this template.
template <class T>
void write_optional(util::JsonWriter& json, std::string_view name, const std::optional<T>& v) {
  // The key has to come first, since both branches write a bare value.
  json.key(name);
  if (v) {
    write_json(json, *v);
  } else {
    json.null();
  }
}

// An empty vector gives an empty array, not null, so absent and empty stay apart in the output.
template <class T>
void write_list(util::JsonWriter& json, std::string_view name, const std::vector<T>& list) {
  json.key(name);
  json.begin_array();
  for (const T& e : list) write_json(json, e);
  json.end_array();
}

}  // namespace

void fmt_debug(util::DebugWriter& w, const AnalogOutChannelStatus& v) {
  w.record("AnalogOutChannelStatus")
      .field("channel", v.channel)
      .field("gain_list", v.gain_list)
      .field("gain_id", v.gain_id)
      .field("label", v.label)
      .field("flags", v.flags)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const AnalogOutStatus& v) {
  w.record("AnalogOutStatus").field("num_channels", v.num_channels).field("channels", v.channels).finish();
}

void fmt_debug(util::DebugWriter& w, const AnalogOutSamplerChannelStatus& v) {
  w.record("AnalogOutSamplerChannelStatus")
      .field("channel", v.channel)
      .field("is_enabled", v.is_enabled)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const AnalogOutSamplerStatus& v) {
  w.record("AnalogOutSamplerStatus")
      .field("sampler_interval", v.sampler_interval)
      .field("sampler_interval_list", v.sampler_interval_list)
      .field("sampler_buffer_size", v.sampler_buffer_size)
      .field("channels", v.channels)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const DeviceStaticInfo& v) {
  w.record("DeviceStaticInfo")
      .field("offset_time", v.offset_time)
      .field("out_analog_status", v.out_analog_status)
      .field("out_analog_sampler_status", v.out_analog_sampler_status)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const QoSensorInfo& v) {
  w.record("QoSensorInfo")
      .field("firmware_version", v.firmware_version)
      .field("bootloader_version", v.bootloader_version)
      .field("hardware_variant", v.hardware_variant)
      .field("device_static_info", v.device_static_info)
      .finish();
}

void write_json(util::JsonWriter& json, const AnalogOutChannelStatus& v) {
  json.begin_object();
  json.field("channel", v.channel);
  json.field("gain_list", v.gain_list);
  json.field("gain_id", v.gain_id);
  json.field("label", v.label);
  json.field("flags", v.flags);
  json.end_object();
}

// The count is written as stored and not taken from the list: num_channels 2 with no entries gives
// 2 beside an empty array.
void write_json(util::JsonWriter& json, const AnalogOutStatus& v) {
  json.begin_object();
  json.field("num_channels", v.num_channels);
  write_list(json, "channels", v.channels);
  json.end_object();
}

void write_json(util::JsonWriter& json, const AnalogOutSamplerChannelStatus& v) {
  json.begin_object();
  json.field("channel", v.channel);
  json.field("is_enabled", v.is_enabled);
  json.end_object();
}

void write_json(util::JsonWriter& json, const AnalogOutSamplerStatus& v) {
  json.begin_object();
  json.field("sampler_interval", v.sampler_interval);
  json.field("sampler_interval_list", v.sampler_interval_list);
  json.field("sampler_buffer_size", v.sampler_buffer_size);
  write_list(json, "channels", v.channels);
  json.end_object();
}

void write_json(util::JsonWriter& json, const DeviceStaticInfo& v) {
  json.begin_object();
  json.field("offset_time", v.offset_time);
  write_optional(json, "out_analog_status", v.out_analog_status);
  write_optional(json, "out_analog_sampler_status", v.out_analog_sampler_status);
  json.end_object();
}

// Both versions are written even for a fresh record, as zeros; device_static_info is null until it
// is set.
void write_json(util::JsonWriter& json, const QoSensorInfo& v) {
  json.begin_object();
  json.key("firmware_version");
  write_json(json, v.firmware_version);
  json.key("bootloader_version");
  write_json(json, v.bootloader_version);
  json.field("hardware_variant", v.hardware_variant);
  write_optional(json, "device_static_info", v.device_static_info);
  json.end_object();
}

}  // namespace vesk_core::sensors::qo_sensor
