#include "wire/records.h"

#include "util/json_writer.h"

namespace vesk_core::server {

using util::JsonWriter;

namespace {

template <class T>
std::unique_ptr<T> copy_boxed(const std::unique_ptr<T>& p) {
  return p ? std::make_unique<T>(*p) : nullptr;
}

template <class T>
bool same_boxed(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
  return a && b ? *a == *b : a == b;
}

}  // namespace

DeviceInfo::DeviceInfo(const DeviceInfo& o)
    : device_instance_id(o.device_instance_id),
      serial_number(o.serial_number),
      device_name(o.device_name),
      device_number(o.device_number),
      sampling(o.sampling),
      sample_period_us(o.sample_period_us),
      error(o.error),
      firmware_updating(o.firmware_updating),
      firmware_update_required(o.firmware_update_required),
      usb_root_hub(o.usb_root_hub),
      qosensor_info(copy_boxed(o.qosensor_info)),
      zerezedi_modes(copy_boxed(o.zerezedi_modes)) {}

DeviceInfo& DeviceInfo::operator=(const DeviceInfo& other) {
  if (this != &other) *this = DeviceInfo(other);
  return *this;
}

bool DeviceInfo::operator==(const DeviceInfo& o) const {
  return device_instance_id == o.device_instance_id && serial_number == o.serial_number &&
         device_name == o.device_name && device_number == o.device_number &&
         sampling == o.sampling && sample_period_us == o.sample_period_us && error == o.error &&
         firmware_updating == o.firmware_updating &&
         firmware_update_required == o.firmware_update_required &&
         usb_root_hub == o.usb_root_hub && same_boxed(qosensor_info, o.qosensor_info) &&
         same_boxed(zerezedi_modes, o.zerezedi_modes);
}

std::string_view state_name(DriverInstallState state) {
  switch (state) {
    case DriverInstallState::Installed: return "Installed";
    case DriverInstallState::NotInstalled: return "NotInstalled";
    case DriverInstallState::NotChecked: return "NotChecked";
    case DriverInstallState::NotRequired: return "NotRequired";
  }
  return "NotChecked";
}

void fmt_debug(util::DebugWriter& w, const DeviceInfo& v) {
  w.record("DeviceInfo")
      .field("device_instance_id", v.device_instance_id)
      .field("serial_number", v.serial_number)
      .field("device_name", v.device_name)
      .field("device_number", v.device_number)
      .field("sampling", v.sampling)
      .field("sample_period_us", v.sample_period_us)
      .field("error", v.error)
      .field("firmware_updating", v.firmware_updating)
      .field("firmware_update_required", v.firmware_update_required)
      .field("usb_root_hub", v.usb_root_hub)
      .field("qosensor_info", v.qosensor_info)
      .field("zerezedi_modes", v.zerezedi_modes)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const VeskStatus& v) {
  w.record("VeskStatus")
      .field("vesk_version", v.vesk_version)
      .field("commands_received", v.commands_received)
      .field("events_transmitted", v.events_transmitted)
      .field("sample_bytes_sent", v.sample_bytes_sent)
      .field("clients_connected", v.clients_connected)
      .field("vesk_uptime_seconds", v.vesk_uptime_seconds)
      .field("devices_connected", v.devices_connected)
      .field("device_disconnects", v.device_disconnects)
      .field("device_restarts", v.device_restarts)
      .finish();
}

void fmt_debug(util::DebugWriter& w, DriverInstallState v) { w.raw(state_name(v)); }

void fmt_debug(util::DebugWriter& w, const Samples& v) {
  w.record("Samples").field("channel", v.channel).field("values", v.values).finish();
}

void fmt_debug(util::DebugWriter& w, const I16Samples& v) {
  w.record("I16Samples").field("channel", v.channel).field("bytes", v.bytes).finish();
}

void write_json_fields(JsonWriter& json, const DeviceInfo& v) {
  json.field("device_instance_id", v.device_instance_id);
  json.field("serial_number", v.serial_number);
  json.field("device_name", v.device_name);
  json.field("device_number", v.device_number);
  json.field("sampling", v.sampling);
  json.field("sample_period_us", v.sample_period_us);
  json.field("error", v.error);
  json.field("firmware_updating", v.firmware_updating);
  json.field("firmware_update_required", v.firmware_update_required);
  json.field("usb_root_hub", v.usb_root_hub);
  // The two boxed records are left out when absent.
  if (v.qosensor_info) {
    json.key("qosensor_info");
    write_json(json, *v.qosensor_info);
  }
  if (v.zerezedi_modes) {
    json.key("zerezedi_modes");
    write_json(json, *v.zerezedi_modes);
  }
}

void write_json_fields(JsonWriter& json, const VeskStatus& v) {
  json.field("vesk_version", v.vesk_version);
  json.field("commands_received", v.commands_received);
  json.field("events_transmitted", v.events_transmitted);
  json.field("sample_bytes_sent", v.sample_bytes_sent);
  json.field("clients_connected", v.clients_connected);
  json.field("vesk_uptime_seconds", v.vesk_uptime_seconds);
  json.field("devices_connected", v.devices_connected);
  json.field("device_disconnects", v.device_disconnects);
  json.field("device_restarts", v.device_restarts);
}

void write_json(JsonWriter& json, DriverInstallState v) {
  json.begin_object();
  json.field("type", state_name(v));
  json.end_object();
}

void write_json(JsonWriter& json, const Samples& v) {
  json.begin_object();
  json.field("channel", v.channel);
  json.key("values");
  json.byte_array(v.values);
  json.end_object();
}

void write_json(JsonWriter& json, const I16Samples& v) {
  json.begin_object();
  json.field("channel", v.channel);
  json.key("bytes");
  json.byte_array(v.bytes);
  json.end_object();
}

void fmt_debug(util::DebugWriter& w, const TimeOffset& v) {
  w.record("TimeOffset")
      .field("sensor_id", v.sensor_id)
      .field("offset_us", v.offset_us)
      .field("samples_n", v.samples_n)
      .field("pad_samples_n", v.pad_samples_n)
      .finish();
}

void write_json(JsonWriter& json, const TimeOffset& v) {
  json.begin_object();
  json.field("sensor_id", v.sensor_id);
  json.field("offset_us", v.offset_us);
  json.field("samples_n", v.samples_n);
  json.field("pad_samples_n", v.pad_samples_n);
  json.end_object();
}

}  // namespace vesk_core::server
