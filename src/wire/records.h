// What clients see of the devices and of the service: plain values that producers fill
// and put on server_events inside a ServerEvent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/boxed.h"
#include "util/field_table.h"
#include "wire/qo/sensor_info.h"
#include "wire/zerezedi/modes_info.h"

namespace vesk_core::wire {

// One device as its sensor thread reports it.
struct DeviceInfo {
  std::string device_instance_id;  // SensorId::instance_id
  std::string serial_number;
  std::string device_name;  // SensorId::product_name
  std::uint32_t device_number = 0;
  bool sampling = false;
  std::optional<std::uint32_t> sample_period_us;
  std::optional<std::string> error;
  bool firmware_updating = false;
  bool firmware_update_required = false;
  std::optional<std::uint8_t> usb_root_hub;
  // Set by Qo sensor threads and by Ze Rezedi device tasks; each in its own allocation.
  util::Boxed<wire::qo::QoSensorInfo> qosensor_info;
  util::Boxed<wire::zerezedi::ZeRezediModesInfo> zerezedi_modes;

  bool operator==(const DeviceInfo&) const = default;
};

// The two boxed records have no JSON key when absent.
constexpr auto field_table(std::type_identity<DeviceInfo>) {
  using R = DeviceInfo;
  using util::field;
  return util::record_table(
      "DeviceInfo", field("device_instance_id", &R::device_instance_id),
      field("serial_number", &R::serial_number), field("device_name", &R::device_name),
      field("device_number", &R::device_number), field("sampling", &R::sampling),
      field("sample_period_us", &R::sample_period_us), field("error", &R::error),
      field("firmware_updating", &R::firmware_updating),
      field("firmware_update_required", &R::firmware_update_required),
      field("usb_root_hub", &R::usb_root_hub),
      field<util::kOmittedWhenAbsent>("qosensor_info", &R::qosensor_info),
      field<util::kOmittedWhenAbsent>("zerezedi_modes", &R::zerezedi_modes));
}

// The service's counters. The dispatcher leaves events_transmitted, sample_bytes_sent
// and clients_connected at 0; the event hub fills them just before encoding.
struct VeskStatus {
  std::string vesk_version;
  std::uint32_t commands_received = 0;
  std::uint32_t events_transmitted = 0;
  std::uint64_t sample_bytes_sent = 0;
  std::uint32_t clients_connected = 0;
  std::uint64_t vesk_uptime_seconds = 0;
  std::uint32_t devices_connected = 0;
  std::uint32_t device_disconnects = 0;
  std::uint32_t device_restarts = 0;

  bool operator==(const VeskStatus&) const = default;
};

constexpr auto field_table(std::type_identity<VeskStatus>) {
  using R = VeskStatus;
  using util::field;
  return util::record_table(
      "VeskStatus", field("vesk_version", &R::vesk_version), field("commands_received", &R::commands_received),
      field("events_transmitted", &R::events_transmitted), field("sample_bytes_sent", &R::sample_bytes_sent),
      field("clients_connected", &R::clients_connected), field("vesk_uptime_seconds", &R::vesk_uptime_seconds),
      field("devices_connected", &R::devices_connected), field("device_disconnects", &R::device_disconnects),
      field("device_restarts", &R::device_restarts));
}

// Whether the Tindrake USB driver is present.
enum class DriverInstallState : std::uint8_t { Installed, NotInstalled, NotChecked, NotRequired };

// One block of sample values of one channel, as the sensor family writes them.
struct Samples {
  std::int8_t channel = 0;
  std::vector<std::uint8_t> values;

  bool operator==(const Samples&) const = default;
};

constexpr auto field_table(std::type_identity<Samples>) {
  return util::record_table("Samples", util::field("channel", &Samples::channel),
                            util::field("values", &Samples::values));
}

// One block of 16-bit samples of one channel, two bytes each as the sensor sent them.
struct I16Samples {
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const I16Samples&) const = default;
};

constexpr auto field_table(std::type_identity<I16Samples>) {
  return util::record_table("I16Samples", util::field("channel", &I16Samples::channel),
                            util::field("bytes", &I16Samples::bytes));
}

std::string_view state_name(DriverInstallState state);

// How one sensor's samples relate in time to the others of a synchronised start.
struct TimeOffset {
  std::string sensor_id;
  std::uint64_t offset_us = 0;      // from the earliest start to this sensor's start
  std::uint32_t samples_n = 0;      // periods this sensor started before the reference
  std::uint32_t pad_samples_n = 0;  // periods this sensor started after the reference

  bool operator==(const TimeOffset&) const = default;
};

constexpr auto field_table(std::type_identity<TimeOffset>) {
  using R = TimeOffset;
  return util::record_table("TimeOffset", util::field("sensor_id", &R::sensor_id),
                            util::field("offset_us", &R::offset_us), util::field("samples_n", &R::samples_n),
                            util::field("pad_samples_n", &R::pad_samples_n));
}

// The state's name; in JSON an object {"type": name}.
void fmt_debug(util::DebugWriter& w, DriverInstallState v);
void write_json(util::JsonWriter& json, DriverInstallState v);

}  // namespace vesk_core::wire
