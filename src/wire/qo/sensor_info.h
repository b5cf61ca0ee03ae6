// What a Qo sensor tells clients about itself, inside its DeviceInfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/debug_text.h"
#include "wire/qo/fw_version.h"

namespace vesk_core::sensors::qo_sensor {

struct AnalogOutChannelStatus {
  std::uint8_t channel = 0;
  std::optional<std::string> gain_list;
  std::optional<std::int32_t> gain_id;
  std::optional<std::string> label;
  std::optional<std::uint16_t> flags;

  bool operator==(const AnalogOutChannelStatus&) const = default;
};

// The stimulator's output channels.
struct AnalogOutStatus {
  std::uint32_t num_channels = 0;
  std::vector<AnalogOutChannelStatus> channels;

  bool operator==(const AnalogOutStatus&) const = default;
};

struct AnalogOutSamplerChannelStatus {
  std::uint8_t channel = 0;
  std::optional<bool> is_enabled;

  bool operator==(const AnalogOutSamplerChannelStatus&) const = default;
};

// The stimulator's output sampler.
struct AnalogOutSamplerStatus {
  std::optional<std::uint32_t> sampler_interval;
  std::optional<std::string> sampler_interval_list;
  std::optional<std::uint32_t> sampler_buffer_size;
  std::vector<AnalogOutSamplerChannelStatus> channels;

  bool operator==(const AnalogOutSamplerStatus&) const = default;
};

// Filled by the device type once the application runs.
struct DeviceStaticInfo {
  std::optional<std::uint32_t> offset_time;
  std::optional<AnalogOutStatus> out_analog_status;
  std::optional<AnalogOutSamplerStatus> out_analog_sampler_status;

  bool operator==(const DeviceStaticInfo&) const = default;
};

// A fresh record: zero versions, variant 0, no static information.
struct QoSensorInfo {
  FWVersion firmware_version;
  FWVersion bootloader_version;
  std::uint8_t hardware_variant = 0;
  std::optional<DeviceStaticInfo> device_static_info;

  bool operator==(const QoSensorInfo&) const = default;
};

void fmt_debug(util::DebugWriter& w, const AnalogOutChannelStatus& v);
void fmt_debug(util::DebugWriter& w, const AnalogOutStatus& v);
void fmt_debug(util::DebugWriter& w, const AnalogOutSamplerChannelStatus& v);
void fmt_debug(util::DebugWriter& w, const AnalogOutSamplerStatus& v);
void fmt_debug(util::DebugWriter& w, const DeviceStaticInfo& v);
void fmt_debug(util::DebugWriter& w, const QoSensorInfo& v);

void write_json(util::JsonWriter& json, const AnalogOutChannelStatus& v);
void write_json(util::JsonWriter& json, const AnalogOutStatus& v);
void write_json(util::JsonWriter& json, const AnalogOutSamplerChannelStatus& v);
void write_json(util::JsonWriter& json, const AnalogOutSamplerStatus& v);
void write_json(util::JsonWriter& json, const DeviceStaticInfo& v);
void write_json(util::JsonWriter& json, const QoSensorInfo& v);

}  // namespace vesk_core::sensors::qo_sensor
