// The USB HID backend of the sensor backend: finds the Ze Rezedi sensors among the
// HID devices, keeps the list of those it knows, and opens one when the backend lets
// it connect, handing back the handler that drives it on its own thread.
//
// hidraw node names are handed out again after an unplug, so a known device is the
// pair of its path and its serial number: another sensor on the same path is new.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backend/sensor.h"
#include "backend/transport_context.h"
#include "clocks/real_clock.h"
#include "sensors/zerezedi/reopen_pace.h"
#include "sensors/zerezedi/usbhid/hid_library.h"
#include "util/clock.h"
#include "wire/error.h"

namespace vesk_core::sensors::zerezedi::usbhid {

// Product name of every new entry, and serial number of a device that gives none.
inline constexpr std::string_view kUnknownText = "unknown";
// Stands for the path in the instance id when the path gives no text.
inline constexpr std::string_view kPathFallbackText = "ZRX";

// "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw3".
std::string hid_instance_id(const HidDeviceInfo& info);

class HidContext final : public backend::TransportContext {
 public:
  // Initialises the library (HidApiErrorString with its text when it cannot). Both
  // `library` and `clock` must outlive the context and the handlers it makes.
  static wire::Result<std::unique_ptr<HidContext>> create(HidLibrary& library,
                                                    const util::Clock& clock = clocks::real_clock());

  wire::SensorTransport transport() const override { return wire::SensorTransport::UsbHidApi; }
  // The known Ze Rezedi devices after a fresh enumeration (new ones are added only
  // while scanning), with their identities refreshed: transport UsbHidApi. Error:
  // HidApiErrorString.
  wire::Result<std::vector<backend::SensorId>> scan_devices() override;
  // Errors: InvalidSensorBackend (not a UsbHidApi identity), SensorHasDisconnected
  // (unknown device), UnknownOrOther (the device cannot be opened).
  wire::Result<backend::SensorHandlerBody> start_sensor_handler(backend::SensorId sensor) override;
  // Stores the flag (true when built) and logs the switch.
  wire::Result<void> set_scanning(bool on) override;
  bool scanning() const override { return scanning_; }

 private:
  struct KnownDevice {
    backend::SensorId sensor_id;
    HidDeviceInfo device_info;
    // Its open tries, kept while it stays plugged in; one back again is tried at once.
    std::shared_ptr<sensors::zerezedi::ReopenPace> pace = std::make_shared<sensors::zerezedi::ReopenPace>();
  };

  HidContext(HidLibrary& library, const util::Clock& clock) : library_(library), clock_(clock) {}

  HidLibrary& library_;
  const util::Clock& clock_;
  std::vector<KnownDevice> devices_;  // in the order first seen
  bool scanning_ = true;
};

}  // namespace vesk_core::sensors::zerezedi::usbhid
