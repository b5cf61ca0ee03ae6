// What clients see of the devices and of the service: plain values that producers fill
// and put on server_events inside a ServerEvent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/debug_text.h"
#include "wire/qo/sensor_info.h"
#include "wire/zerezedi/modes_info.h"

namespace vesk_core::util {
class JsonWriter;
}

namespace vesk_core::server {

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
  std::unique_ptr<sensors::qo_sensor::QoSensorInfo> qosensor_info;
  std::unique_ptr<sensors::zerezedi::ZeRezediModesInfo> zerezedi_modes;

  DeviceInfo() = default;
  // Copies take their own copies of the boxed records.
  DeviceInfo(const DeviceInfo& other);
  DeviceInfo& operator=(const DeviceInfo& other);
  DeviceInfo(DeviceInfo&&) noexcept = default;
  DeviceInfo& operator=(DeviceInfo&&) noexcept = default;

  // Compares the boxed records by value.
  bool operator==(const DeviceInfo& other) const;
};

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

// Whether the Tindrake USB driver is present.
enum class DriverInstallState : std::uint8_t { Installed, NotInstalled, NotChecked, NotRequired };

// One block of sample values of one channel, as the sensor family writes them.
struct Samples {
  std::int8_t channel = 0;
  std::vector<std::uint8_t> values;

  bool operator==(const Samples&) const = default;
};

// One block of 16-bit samples of one channel, two bytes each as the sensor sent them.
struct I16Samples {
  std::uint8_t channel = 0;
  std::vector<std::uint8_t> bytes;

  bool operator==(const I16Samples&) const = default;
};

std::string_view state_name(DriverInstallState state);

// How one sensor's samples relate in time to the others of a synchronised start.
struct TimeOffset {
  std::string sensor_id;
  std::uint32_t offset_us = 0;      // from the earliest start to this sensor's start
  std::uint32_t samples_n = 0;      // periods this sensor started before the reference
  std::uint32_t pad_samples_n = 0;  // periods this sensor started after the reference

  bool operator==(const TimeOffset&) const = default;
};

void fmt_debug(util::DebugWriter& w, const DeviceInfo& v);
void fmt_debug(util::DebugWriter& w, const VeskStatus& v);
void fmt_debug(util::DebugWriter& w, DriverInstallState v);
void fmt_debug(util::DebugWriter& w, const Samples& v);
void fmt_debug(util::DebugWriter& w, const I16Samples& v);
void fmt_debug(util::DebugWriter& w, const TimeOffset& v);

// JSON: a record's keys into an object already open (events put "type" first), or
// the record as its own object.
void write_json_fields(util::JsonWriter& json, const DeviceInfo& v);
void write_json_fields(util::JsonWriter& json, const VeskStatus& v);
void write_json(util::JsonWriter& json, DriverInstallState v);
void write_json(util::JsonWriter& json, const Samples& v);
void write_json(util::JsonWriter& json, const I16Samples& v);
void write_json(util::JsonWriter& json, const TimeOffset& v);

}  // namespace vesk_core::server
