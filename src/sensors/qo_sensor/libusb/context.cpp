/*
 * Opens the backend's own library context and switches its hot-plug watching on. The context made
 * by create is the one set_scanning later registers on, so both live and end together in one
 * object. A request to start a sensor is logged and refused.
 */
#include "sensors/qo_sensor/libusb/context.h"

#include "log/log.h"

namespace vesk_core::sensors::qo_sensor::libusb {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::libusb::context";
}  // namespace

wire::Result<LibusbContext> LibusbContext::create(device_sync::UsbSofBarrier sof_barrier, UsbLibrary& library) {
  // Both capability answers are only logged; neither stops the context from being created.
  if (!library.can_detach_kernel_driver()) {
    VLOG_INFO("Platform does not support the detaching of existing USB drivers");
  }
  if (library.has_hotplug()) VLOG_INFO("We have LibUSB HOTPLUG");
  auto context = library.open_context();
  if (!context) return wire::fail(from_libusb_error(context.error()));
  return LibusbContext(std::move(*context), std::move(sof_barrier));
}

wire::Result<void> LibusbContext::set_scanning(bool on) {
  if (on && !hotplug_) {
    // The registration has logged what it knows of a failure.
    if (auto registration = register_hotplug(context_, wire::qo::kQoVendorId, wire::qo::kQoProductId)) {
      hotplug_.emplace(std::move(*registration));
    }
  }
  // Set even when the registration failed, so scanning() can be true while hotplug() is still
  // empty.
  scanning_ = on;
  return {};
}

// Qo sensors open through the Tindrake context: this one opens none.
wire::Result<backend::SensorHandlerBody> LibusbContext::start_sensor_handler(backend::SensorId sensor) {
  if (sensor.transport == wire::SensorTransport::UsbGeneric) {
    VLOG_ERROR("Attempt to connect an QoSensor using 'libusb', instead of the Tindrake driver!");
  } else {
    VLOG_ERROR("Incorrect sensor id for libusb backend");
  }
  return wire::fail(wire::VeskError::InvalidSensorBackend());
}

}  // namespace vesk_core::sensors::qo_sensor::libusb
