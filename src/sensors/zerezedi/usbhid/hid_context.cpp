/*
 * Finds the sensors the HID library lists and opens them for their handlers. Each scan compares
 * the library's list with devices_, adds newcomers while scanning is on, drops the missing ones
 * and returns copies of the ids. start_sensor_handler looks the wanted id up in the same devices_,
 * so a sensor can be started only after a scan has added it and until one drops it.
 */
#include "sensors/zerezedi/usbhid/hid_context.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/usbhid/hid_sensor_handler.h"
#include "sensors/zerezedi/usbhid/usb_hid_sensor_handle.h"
#include "sensors/zerezedi/zr_device_records.h"
#include "util/try.h"

namespace vesk_core::sensors::zerezedi::usbhid {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::usbhid";

using wire::zerezedi::kZeRezediProductId;
using wire::zerezedi::kZeRezediVendorId;
using util::dbg;

// The same device as at an earlier scan: same path, same serial number.
bool same_device(const HidDeviceInfo& a, const HidDeviceInfo& b) {
  // Both must match: another serial number on the same path counts as a new device, and the old
  // entry goes in the same scan.
  return a.path == b.path && a.serial_number == b.serial_number;
}

// The id starts out pending, with the unknown text as product name; each scan that lists the
// device calls update_sensor_info on it.
backend::SensorId new_sensor_id(const HidDeviceInfo& info) {
  backend::SensorId id = backend::SensorId::pending(hid_instance_id(info), wire::SensorTransport::UsbHidApi, info.vendor_id, info.product_id);
  id.product_name = std::string(kUnknownText);
  id.device_number = 0xFFFFFFFF;
  id.serial_number = info.serial_number.value_or(std::string(kUnknownText));
  return id;
}
}  // namespace

std::string hid_instance_id(const HidDeviceInfo& info) {
  // The path is raw bytes, so a zero is appended to a copy to give the text conversion a
  // terminator even where the path has none.
  std::vector<std::uint8_t> field = info.path;
  field.push_back(0);
  const std::optional<std::string> path =
      info.path.empty() ? std::nullopt : sensors::zerezedi::c_string_text(std::move(field));
  // A path that is empty or gives no text still yields an id, with the fallback text in its place.
  return fmt::format("usbhid:if={}:vid={}:pid={}:path={}", info.interface_number, info.vendor_id, info.product_id,
                     path && !path->empty() ? *path : std::string(kPathFallbackText));
}

wire::Result<std::unique_ptr<HidContext>> HidContext::create(HidLibrary& library, const util::Clock& clock) {
  // The library is initialised before a context exists, so the other methods need not check for
  // it.
  if (auto initialised = library.init(); !initialised) return wire::fail(wire::from_hid_error(initialised.error().text));
  return std::unique_ptr<HidContext>(new HidContext(library, clock));
}

wire::Result<void> HidContext::set_scanning(bool on) {
  // Off stops only the adding of devices; scans still return the known ones and forget those that
  // are gone.
  scanning_ = on;
  if (on) {
    VLOG_INFO("HID API backend for sensors is now active");
  } else {
    VLOG_INFO("No longer searching for new HID API sensors");
  }
  return {};
}

wire::Result<std::vector<backend::SensorId>> HidContext::scan_devices() {
  VLOG_TRACE("HID get sensors");
  auto listed = library_.enumerate(kZeRezediVendorId, kZeRezediProductId);
  if (!listed) return wire::fail(wire::from_hid_error(listed.error().text));
  std::vector<HidDeviceInfo> present;
  // Compares the ids again, so the steps below do not depend on how the library matches them.
  std::copy_if(listed->begin(), listed->end(), std::back_inserter(present), [](const HidDeviceInfo& d) {
    return d.vendor_id == kZeRezediVendorId && d.product_id == kZeRezediProductId;
  });

  if (scanning_) {
    for (const HidDeviceInfo& device : present) {
      if (device.bus_type != HidBusType::Usb) {
        // Only a warning: the device is still added below.
        VLOG_WARN("HID unsupported bus-type ('{}') for device: {}", dbg(device.bus_type), dbg(device));
      }
      const bool known = std::any_of(devices_.begin(), devices_.end(),
                                     [&](const KnownDevice& k) { return same_device(k.device_info, device); });
      if (known) continue;
      VLOG_INFO("New HID sensor: {}", dbg(device));
      devices_.push_back(KnownDevice{new_sensor_id(device), device});
    }
  }
  // A device is forgotten at the first scan that misses it; back again, it is new.
  std::erase_if(devices_, [&](const KnownDevice& k) {
    return std::none_of(present.begin(), present.end(),
                        [&](const HidDeviceInfo& d) { return same_device(k.device_info, d); });
  });

  std::vector<backend::SensorId> out;
  out.reserve(devices_.size());
  for (KnownDevice& k : devices_) {
    // Updated in the stored entry before the copy is taken, so the kept id and the returned one
    // agree.
    k.sensor_id.update_sensor_info();
    out.push_back(k.sensor_id);
  }
  return out;
}

wire::Result<backend::SensorHandlerBody> HidContext::start_sensor_handler(backend::SensorId sensor) {
  if (sensor.transport != wire::SensorTransport::UsbHidApi) {
    VLOG_ERROR("Incorrect sensor id {} for USB HID backend", sensor.instance_id);
    return wire::fail(wire::VeskError::InvalidSensorBackend());
  }
  const auto known = std::find_if(devices_.begin(), devices_.end(),
                                  [&](const KnownDevice& k) { return k.sensor_id.instance_id == sensor.instance_id; });
  if (known == devices_.end()) return wire::fail(wire::VeskError::SensorHasDisconnected(sensor.instance_id));
  const HidDeviceInfo info = known->device_info;
  // The info and the shared pace are copied out of the entry, since a later scan may erase it
  // while the handler runs; handlers started from the same entry go on with one pace.
  std::shared_ptr<sensors::zerezedi::ReopenPace> pace = known->pace;

  auto device = library_.open_path(info.path);
  if (!device) {
    const std::string text =
        fmt::format("USB HID 'open_device()' ZeRezedi ({}) failed: {}", sensor.instance_id, device.error().text);
    VLOG_ERROR("{}", text);
    return wire::fail(wire::VeskError::UnknownOrOther(text));
  }
  // Kept apart because sensor is moved into the handle on the next line.
  std::string instance_id = sensor.instance_id;
  VESK_TRY_BIND(auto handle, UsbHidSensorHandle::create(std::move(sensor), std::move(*device), clock_));
  VLOG_INFO("Connecting ZeRezedi sensor: {}", dbg(info));

  // The body owns the handle and shares the pace but holds only a pointer to the clock, which must
  // outlive it. Running it moves the handle out, so it can run only once.
  return backend::make_sensor_handler([handle = std::move(handle), instance_id = std::move(instance_id), pace = std::move(pace),
                              clock = &clock_](util::Receiver<backend::SensorMessage> commands,
                                               util::Sender<backend::SensorResponse> responses,
                                               util::Sender<wire::ServerEvent> events) mutable {
    run_hid_sensor_handler(std::move(handle), instance_id, *pace, std::move(commands), std::move(responses),
                           std::move(events), *clock);
  });
}

}  // namespace vesk_core::sensors::zerezedi::usbhid
