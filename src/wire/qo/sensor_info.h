// What a Qo sensor tells clients about itself, inside its DeviceInfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/field_table.h"
#include "wire/qo/firmware_version.h"

namespace vesk_core::wire::qo {

// One output channel. Apart from the channel number the fields are optional, so a value that was
// not set stays distinct from 0 or an empty text.
struct AnalogOutChannelStatus {
  std::uint8_t channel = 0;
  std::optional<std::string> gain_list;
  std::optional<std::int32_t> gain_id;
  std::optional<std::string> label;
  std::optional<std::uint16_t> flags;

  // Compares member by member; an absent gain_id is not equal to one that holds 0.
  bool operator==(const AnalogOutChannelStatus&) const = default;
};

// The stimulator's output channels.
struct AnalogOutStatus {
  // Held apart from channels.size(). Nothing in this record ties the two together, so whoever
  // fills it has to set both.
  std::uint32_t num_channels = 0;
  std::vector<AnalogOutChannelStatus> channels;

  bool operator==(const AnalogOutStatus&) const = default;
};

struct AnalogOutSamplerChannelStatus {
  std::uint8_t channel = 0;
  // Three states: not set, off and on. Testing the optional itself tells whether it is set, not
  // whether the channel is enabled.
  std::optional<bool> is_enabled;

  bool operator==(const AnalogOutSamplerChannelStatus&) const = default;
};

// The stimulator's output sampler.
struct AnalogOutSamplerStatus {
  std::optional<std::uint32_t> sampler_interval;
  std::optional<std::string> sampler_interval_list;
  std::optional<std::uint32_t> sampler_buffer_size;
  // Unlike the fields above this is a plain list, so "not reported" and "no channels" look the
  // same here: both are empty.
  std::vector<AnalogOutSamplerChannelStatus> channels;

  bool operator==(const AnalogOutSamplerStatus&) const = default;
};

// Filled by the device type once the application runs.
struct DeviceStaticInfo {
  std::optional<std::uint32_t> offset_time;
  // An absent status differs from a present one with zero channels: the two compare unequal and
  // give null and an object in JSON.
  std::optional<AnalogOutStatus> out_analog_status;
  std::optional<AnalogOutSamplerStatus> out_analog_sampler_status;

  bool operator==(const DeviceStaticInfo&) const = default;
};

// A fresh record: zero versions, variant 0, no static information.
struct QoSensorInfo {
  FirmwareVersion firmware_version;
  FirmwareVersion bootloader_version;
  std::uint8_t hardware_variant = 0;
  std::optional<DeviceStaticInfo> device_static_info;

  // FirmwareVersion's own comparison leaves out the pack time, so two records whose firmware
  // differs only in pack_time count as equal here. Code that reacts to a changed record will not
  // notice such a change.
  bool operator==(const QoSensorInfo&) const = default;
};

// The std::type_identity argument carries only the type, so the overload for a record is chosen
// without building one. Each entry pairs an output name with a member pointer; a member added to
// the struct does not show up in the table until it is listed here.
constexpr auto field_table(std::type_identity<AnalogOutChannelStatus>) {
  using R = AnalogOutChannelStatus;
  return util::record_table("AnalogOutChannelStatus", util::field("channel", &R::channel),
                            util::field("gain_list", &R::gain_list), util::field("gain_id", &R::gain_id),
                            util::field("label", &R::label), util::field("flags", &R::flags));
}

constexpr auto field_table(std::type_identity<AnalogOutStatus>) {
  using R = AnalogOutStatus;
  return util::record_table("AnalogOutStatus", util::field("num_channels", &R::num_channels),
                            util::field("channels", &R::channels));
}

constexpr auto field_table(std::type_identity<AnalogOutSamplerChannelStatus>) {
  using R = AnalogOutSamplerChannelStatus;
  return util::record_table("AnalogOutSamplerChannelStatus", util::field("channel", &R::channel),
                            util::field("is_enabled", &R::is_enabled));
}

constexpr auto field_table(std::type_identity<AnalogOutSamplerStatus>) {
  using R = AnalogOutSamplerStatus;
  return util::record_table("AnalogOutSamplerStatus", util::field("sampler_interval", &R::sampler_interval),
                            util::field("sampler_interval_list", &R::sampler_interval_list),
                            util::field("sampler_buffer_size", &R::sampler_buffer_size),
                            util::field("channels", &R::channels));
}

constexpr auto field_table(std::type_identity<DeviceStaticInfo>) {
  using R = DeviceStaticInfo;
  return util::record_table("DeviceStaticInfo", util::field("offset_time", &R::offset_time),
                            util::field("out_analog_status", &R::out_analog_status),
                            util::field("out_analog_sampler_status", &R::out_analog_sampler_status));
}

constexpr auto field_table(std::type_identity<QoSensorInfo>) {
  using R = QoSensorInfo;
  return util::record_table("QoSensorInfo", util::field("firmware_version", &R::firmware_version),
                            util::field("bootloader_version", &R::bootloader_version),
                            util::field("hardware_variant", &R::hardware_variant),
                            util::field("device_static_info", &R::device_static_info));
}

}  // namespace vesk_core::wire::qo
