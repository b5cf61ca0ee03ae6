// The backend's view of Qo sensors on libusb: lists the attached sensors, switches
// that listing on and off, and turns a listed sensor into a handler body that runs
// on the sensor's own thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/transport_context.h"
#include "clocks/real_clock.h"
#include "device_sync/usb_sof_barrier.h"
#include "sensors/qo_sensor/launch.h"
#include "sensors/qo_sensor/libusb/usb_library.h"
#include "sensors/qo_sensor/tindrake/driver.h"
#include "util/channel.h"
#include "wire/qo/sync_time.h"

namespace vesk_core::sensors::qo_sensor::tindrake {

struct TindrakeDevice {
  backend::SensorId sensor_id;
  std::uint8_t root_hub_index = wire::qo::kUnknownRootHub;
  libusb::UsbDevicePtr device;
};

// What a handler body carries to the sensor thread.
struct TindrakeSensorHandler {
  util::Sender<std::string> finished_sender;
  std::string instance_id;
  std::unique_ptr<TindrakeDriverTransport> transport;
  device_sync::UsbSofBarrier sof_barrier;
  std::uint8_t root_hub_index = wire::qo::kUnknownRootHub;
};

// The sensor thread's body: takes the device lock and announces the device on its
// pipe, runs the sensor, and tells the context it has finished. A handler that
// cannot take the device closes the transport and sends nothing.
void run_sensor_handler(TindrakeSensorHandler handler, const sensors::qo_sensor::QoSensorRunner& run_sensor,
                        util::Receiver<backend::SensorMessage> sensor_commands, util::Sender<backend::SensorResponse> sensor_responses,
                        util::Sender<wire::ServerEvent> server_events);

class TindrakeUsbContext final : public backend::TransportContext {
 public:
  // Cannot fail: the library context is opened by the first scan (and again by later
  // ones while that fails).
  explicit TindrakeUsbContext(device_sync::UsbSofBarrier sof_barrier,
                              libusb::UsbLibrary& library = libusb::real_usb_library(),
                              sensors::qo_sensor::QoSensorRunner run_sensor = sensors::qo_sensor::run_qo_sensor,
                              const util::Clock& clock = clocks::real_clock());

  wire::SensorTransport transport() const override { return wire::SensorTransport::UsbTindrake; }
  // Its sensors are reached through the driver only.
  bool found_sensor_proves_driver() const override { return true; }
  // The attached 06ec:0001 devices whose serial begins "rdv-", "qo-" or "kv-" (in
  // lower case, as the instance id holds it), as UsbTindrake identities with the
  // device interface path as instance id, incomplete until the sensor is opened; none
  // while scanning is off. Error: the library's, when it cannot be opened or cannot
  // list devices.
  wire::Result<std::vector<backend::SensorId>> scan_devices() override;
  // Errors: InvalidSensorBackend (not a UsbTindrake identity), NotFound (no known
  // device has that instance id), SensorHasDisconnected (gone from the bus since the
  // scan), SensorNotReadyToConnect (this user may not open the device: said at most
  // once a minute per device, with the udev rules that allow it).
  wire::Result<backend::SensorHandlerBody> start_sensor_handler(backend::SensorId sensor) override;
  // Only stores the flag (true when built).
  wire::Result<void> set_scanning(bool on) override {
    enabled_ = on;
    return {};
  }
  bool scanning() const override { return enabled_; }

  const std::vector<TindrakeDevice>& devices() const { return devices_; }
  const std::vector<std::string>& root_hubs() const { return root_hubs_; }

 private:
  std::uint8_t root_hub_index(const libusb::UsbDevice& device, std::uint8_t bus);
  // The serial the system kept, else the device's serial string; none when neither
  // can be had (logged).
  std::optional<std::string> serial_of(libusb::UsbDevice& device, const libusb::DeviceDescription& description);

  // The Error on a device this user may not open, at most once a minute each.
  void report_unopenable(const std::string& instance_id);

  std::pair<util::Sender<std::string>, util::Receiver<std::string>> finished_ = util::channel<std::string>();
  const util::Clock& clock_;
  std::map<std::string, util::Instant> unopenable_reported_;
  std::vector<TindrakeDevice> devices_;
  std::vector<std::string> root_hubs_;
  device_sync::UsbSofBarrier sof_barrier_;
  bool enabled_ = true;
  libusb::UsbLibrary& library_;
  std::shared_ptr<libusb::UsbContext> usb_;
  sensors::qo_sensor::QoSensorRunner run_sensor_;
};

// Removes every device with that instance id, keeping the order of the others.
void retain_devices(std::vector<TindrakeDevice>& devices, std::string_view instance_id);

}  // namespace vesk_core::sensors::qo_sensor::tindrake
