// The backend's libusb context. It only learns of Qo sensors arriving and leaving
// (through a hot-plug registration made when scanning is first switched on) and never
// talks to a sensor: it lists none and opens none, the Tindrake context does both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "backend/sensor.h"
#include "backend/transport_context.h"
#include "device_sync/usb_sof_barrier.h"
#include "sensors/qo_sensor/libusb/hotplug.h"
#include "sensors/qo_sensor/libusb/usb_library.h"
#include "util/channel.h"
#include "wire/error.h"
#include "wire/qo/usb_ids.h"

namespace vesk_core::sensors::qo_sensor::libusb {


class LibusbContext final : public backend::TransportContext {
 public:
  // Queries the library's capabilities and opens a library context of its own; keeps
  // a reference to the backend's barrier.
  static wire::Result<LibusbContext> create(device_sync::UsbSofBarrier sof_barrier,
                                            UsbLibrary& library = real_usb_library());

  LibusbContext(LibusbContext&&) noexcept = default;

  wire::SensorTransport transport() const override { return wire::SensorTransport::UsbGeneric; }
  // Always none.
  wire::Result<std::vector<backend::SensorId>> scan_devices() override { return std::vector<backend::SensorId>{}; }
  // Always InvalidSensorBackend (logged).
  wire::Result<backend::SensorHandlerBody> start_sensor_handler(backend::SensorId sensor) override;

  // False when built. On the first successful switch-on the Qo sensors' hot-plug
  // registration is made and kept; switching off only clears the flag. A failed
  // registration is dropped (it has logged) and tried again next time; never fails.
  wire::Result<void> set_scanning(bool on) override;

  bool scanning() const override { return scanning_; }
  const std::optional<HotPlugRegistration>& hotplug() const { return hotplug_; }
  std::optional<HotPlugRegistration>& hotplug() { return hotplug_; }
  const device_sync::UsbSofBarrier& sof_barrier() const { return sof_barrier_; }

 private:
  LibusbContext(std::shared_ptr<UsbContext> context, device_sync::UsbSofBarrier sof_barrier)
      : context_(std::move(context)), sof_barrier_(std::move(sof_barrier)) {}

  std::shared_ptr<UsbContext> context_;  // first: released last, after the registration
  // Kept as the record always had it; nothing sends or reads on it.
  std::pair<util::Sender<HotPlugEvent>, util::Receiver<HotPlugEvent>> spare_channel_ =
      util::channel<HotPlugEvent>();
  std::optional<HotPlugRegistration> hotplug_;
  bool scanning_ = false;
  device_sync::UsbSofBarrier sof_barrier_;
};

}  // namespace vesk_core::sensors::qo_sensor::libusb
