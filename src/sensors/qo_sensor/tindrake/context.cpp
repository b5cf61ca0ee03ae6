/*
 * Finds Qo sensors through libusb and runs each one under a device lock. A scan filters the USB
 * devices by vendor, product and serial prefix and replaces devices_ with the result; starting a
 * handler looks its sensor up there, so a scan has to come first. The opened transport moves into
 * the returned handler body, which takes the lock and the pipe, runs the sensor and then sends its
 * instance id through finished_. The next complete scan drains that channel and leaves those
 * sensors out of its list.
 */
#include "sensors/qo_sensor/tindrake/context.h"

#include <algorithm>

#include "backend/device_labels.h"
#include "device_lock/device_lock.h"
#include "device_lock/device_pipe.h"
#include "log/log.h"
#include "sensors/qo_sensor/libusb/context.h"
#include "sensors/qo_sensor/product_code.h"
#include "sensors/qo_sensor/tindrake/device_path.h"

namespace vesk_core::sensors::qo_sensor::tindrake {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::tindrake::context";
// Put into a sensor's id when the store yields no number; the sensor is listed all the same.
constexpr std::uint32_t kNoDeviceNumber = 0xFFFFFFFF;
}  // namespace

TindrakeUsbContext::TindrakeUsbContext(device_sync::UsbSofBarrier sof_barrier, libusb::UsbLibrary& library,
                                       sensors::qo_sensor::QoSensorRunner run_sensor, const util::Clock& clock)
    : clock_(clock), sof_barrier_(std::move(sof_barrier)), library_(library), run_sensor_(std::move(run_sensor)) {}

// Limits the message to one per instance id and interval, however often the start is tried. A
// successful open erases the entry, so a later refusal is reported at once.
void TindrakeUsbContext::report_unopenable(const std::string& instance_id) {
  const util::Instant now = clock_.now();
  const auto last = unopenable_reported_.find(instance_id);
  if (last != unopenable_reported_.end() && now - last->second < backend::kUnopenableReportInterval) return;
  // Stored only when the line is logged: refusals in between do not prolong the silence.
  unopenable_reported_[instance_id] = now;
  VLOG_ERROR("QoSensor({}) cannot be opened: this user has no permission for its USB device. The udev rules in "
             "packaging/udev/ grant it (scripts/install-deps installs them); plug the sensor in again afterwards",
             instance_id);
}

// Numbers hubs in the order they are first met. Entries are only appended, so a hub keeps its
// index from scan to scan and sensors on the same hub share it, as the barrier's per-hub targets
// require.
std::uint8_t TindrakeUsbContext::root_hub_index(const libusb::UsbDevice& device, std::uint8_t bus) {
  using wire::qo::kUnknownRootHub;
  // Without its place on the bus the device cannot be grouped with others.
  if (device.port_numbers().empty()) return kUnknownRootHub;
  const std::string text = root_hub_text(bus);
  auto found = std::find(root_hubs_.begin(), root_hubs_.end(), text);
  if (found == root_hubs_.end()) {
    VLOG_DEBUG("Found new USB root hub: {}", text);
    root_hubs_.push_back(text);
    // push_back may move the vector's storage, so the iterator is taken afresh.
    found = root_hubs_.end() - 1;
  }
  const auto index = static_cast<std::size_t>(found - root_hubs_.begin());
  // The unknown value, 255, cannot serve as an index. Hubs from the 256th on therefore count as
  // unknown; a bare cast would turn index 256 into 0 and mix that hub with the first.
  return index < kUnknownRootHub ? static_cast<std::uint8_t>(index) : kUnknownRootHub;
}

// Tries the serial the system already has before opening the device to read its descriptor. An
// empty result makes the scan skip the device.
std::optional<std::string> TindrakeUsbContext::serial_of(libusb::UsbDevice& device,
                                                         const libusb::DeviceDescription& description) {
  if (auto kept = device.system_serial()) return kept;
  // In USB, index 0 means the device has no such string; string descriptor 0 holds the language
  // list, not a serial.
  if (description.serial_index == 0) {
    VLOG_ERROR("Error getting device path: '{}'", "no serial number string");
    return std::nullopt;
  }
  auto handle = device.open();
  if (!handle) {
    VLOG_ERROR("Error getting device path: '{}'", util::dbg(libusb::LibusbErrorCode{handle.error()}));
    return std::nullopt;
  }
  auto descriptor = (*handle)->string_descriptor(description.serial_index, kSerialLanguageId);
  if (!descriptor) {
    VLOG_ERROR("Error getting device path: '{}'", util::dbg(libusb::LibusbErrorCode{descriptor.error()}));
    return std::nullopt;
  }
  return serial_from_string_descriptor(*descriptor);
}

// Each early return leaves devices_ as the last complete scan set it. A device that cannot be
// described or gives no serial is passed over without ending the scan.
wire::Result<std::vector<backend::SensorId>> TindrakeUsbContext::scan_devices() {
  if (!enabled_) {
    VLOG_INFO("Tindrake USB backend not currently enabled");
    return std::vector<backend::SensorId>{};
  }
  // The context is opened once and kept for later scans; after a failure usb_ stays empty, so the
  // next scan tries again.
  if (!usb_) {
    auto opened = library_.open_context();
    if (!opened) return wire::fail(libusb::from_libusb_error(opened.error()));
    usb_ = std::move(*opened);
  }
  auto listed = usb_->device_list();
  if (!listed) return wire::fail(libusb::from_libusb_error(listed.error()));

  std::vector<TindrakeDevice> found;
  std::size_t paths_read = 0;
  for (const auto& device : *listed) {
    auto description = device->describe();
    if (!description) {
      VLOG_ERROR("Error getting device path: '{}'", util::dbg(libusb::LibusbErrorCode{description.error()}));
      continue;
    }
    // Checked before serial_of, which may open the device: other makers' devices are never opened
    // here.
    if (description->vendor_id != wire::qo::kQoVendorId || description->product_id != wire::qo::kQoProductId) continue;
    const std::uint8_t hub = root_hub_index(*device, description->bus_number);
    auto serial = serial_of(*device, *description);
    if (!serial) continue;
    // Counted before the prefix check, so the number traced at the end can exceed the length of
    // the list.
    ++paths_read;

    const auto ports = device->port_numbers();
    std::string instance_id = instance_id_for(*serial, description->bus_number, ports);
    VLOG_TRACE("USB Tindrake: sensor instance id: '{}'", instance_id);
    const auto part = serial_part_of(instance_id);
    if (!part || !has_qo_serial_prefix(*part)) continue;

    backend::SensorId id = backend::SensorId::pending(instance_id, wire::SensorTransport::UsbTindrake, wire::qo::kQoVendorId,
                                    wire::qo::kQoProductId);
    // Product code and device number are both looked up with the upper-case serial. The instance
    // id keeps the form built above, which starting and finishing compare exactly.
    id.serial_number = ascii_upper(*part);
    id.product_name = sensors::qo_sensor::product_code_from_serial(id.serial_number);
    // The store logs its own failures.
    id.device_number = backend::get_device_number(id.product_name, id.serial_number).value_or(kNoDeviceNumber);
    found.push_back(TindrakeDevice{std::move(id), hub, device});
  }

  devices_ = std::move(found);
  // A sensor whose handler has just finished waits for the next scan, unlisted: it is
  // leaving the bus (a restart, a jump to or from its boot loader), and an attempt to
  // start it now would only fail.
  while (auto finished = finished_.second.try_recv()) retain_devices(devices_, *finished);
  std::vector<backend::SensorId> result;
  result.reserve(devices_.size());
  for (const auto& device : devices_) result.push_back(device.sensor_id);
  VLOG_TRACE("Tindrakes (num = {}): {}", paths_read, util::dbg(result));
  return result;
}

wire::Result<backend::SensorHandlerBody> TindrakeUsbContext::start_sensor_handler(backend::SensorId sensor) {
  if (sensor.transport != wire::SensorTransport::UsbTindrake) {
    VLOG_ERROR("Incorrect sensor id for Tindrake USB backend QoSensor({})", sensor.instance_id);
    return wire::fail(wire::VeskError::InvalidSensorBackend());
  }
  VLOG_DEBUG("START Qo Sensor ('{}') HANDLER using USB Tindrake driver", sensor.instance_id);
  // Only the latest list counts: a sensor that the scan dropped as just finished is answered with
  // NotFound until it is listed again.
  const auto entry = std::find_if(devices_.begin(), devices_.end(), [&](const TindrakeDevice& device) {
    return device.sensor_id.instance_id == sensor.instance_id;
  });
  if (entry == devices_.end()) {
    VLOG_ERROR("USB Tindrake-based sensor not found QoSensor({})", sensor.instance_id);
    return wire::fail(wire::VeskError::NotFound());
  }
  VLOG_DEBUG("Connecting QoSensor: {}", util::dbg(entry->sensor_id));

  // Built before the open, which moves sensor away; from here on the instance id is read from the
  // handler.
  TindrakeSensorHandler handler{finished_.first, sensor.instance_id, nullptr, sof_barrier_, entry->root_hub_index};
  auto transport = TindrakeDriverTransport::open(entry->device, std::move(sensor));
  if (!transport) {
    // A refused permission gets the rate-limited report and becomes SensorNotReadyToConnect; other
    // errors go back unchanged.
    if (transport.error() == libusb::from_libusb_error(libusb::usb_error::Access)) {
      report_unopenable(handler.instance_id);
      return wire::fail(wire::VeskError::SensorNotReadyToConnect());
    }
    return wire::fail(std::move(transport).error());
  }
  unopenable_reported_.erase(handler.instance_id);
  handler.transport = std::move(*transport);
  // The body owns its handler and a copy of the runner, so it does not refer back to this context.
  // It moves the handler out when called and can therefore run only once.
  return backend::make_sensor_handler([handler = std::move(handler), run = run_sensor_](
                                 util::Receiver<backend::SensorMessage> commands, util::Sender<backend::SensorResponse> responses,
                                 util::Sender<wire::ServerEvent> events) mutable {
    run_sensor_handler(std::move(handler), run, std::move(commands), std::move(responses), std::move(events));
  });
}

// Takes the lock first, then the pipe, then runs the sensor until it ends. After an early return
// no finished message is sent, so the next scan does not hold the sensor back.
void run_sensor_handler(TindrakeSensorHandler handler, const sensors::qo_sensor::QoSensorRunner& run_sensor,
                        util::Receiver<backend::SensorMessage> sensor_commands, util::Sender<backend::SensorResponse> sensor_responses,
                        util::Sender<wire::ServerEvent> server_events) {
  // Stays valid to the end: the transport and the barrier are moved out of the handler below, but
  // not its instance id.
  const std::string& id = handler.instance_id;
  // On each early return the transport closes with the handler, and nothing is sent.
  auto lock = device_lock::create_device_lock(id);
  if (!lock) {
    VLOG_ERROR("Failed to create device lock for QoSensor({}): {}", id, util::dbg(lock.error()));
    return;
  }
  if (auto acquired = device_lock::try_acquire_device_lock(*lock); !acquired) {
    VLOG_ERROR("Failed to lock device for QoSensor({}): {}", id, util::dbg(acquired.error()));
    return;
  }
  if (auto pipe = device_lock::request_device_pipe(id, true); !pipe) {
    VLOG_ERROR("Failed to create pipe holder for QoSensor({}): {}", id, util::dbg(pipe.error()));
    return;
  }
  device_lock::DevicePipeHolder pipe_holder{id};

  sensors::qo_sensor::QoSensorLaunch launch{std::move(handler.transport), handler.root_hub_index,
                                            std::move(handler.sof_barrier)};
  auto result = run_sensor(std::move(launch), std::move(sensor_commands), std::move(sensor_responses),
                           std::move(server_events));
  if (!result) VLOG_ERROR("QoSensor ({}) thread terminated with result: {}", id, util::dbg(result.error()));
  // The transport is closed by now; the pipe goes, then the lock.
  (void)handler.finished_sender.send(id);
}

// Removes the devices with this instance id and keeps the others in their order; an id not in the
// list changes nothing.
void retain_devices(std::vector<TindrakeDevice>& devices, std::string_view instance_id) {
  std::erase_if(devices, [&](const TindrakeDevice& device) { return device.sensor_id.instance_id == instance_id; });
}

}  // namespace vesk_core::sensors::qo_sensor::tindrake
