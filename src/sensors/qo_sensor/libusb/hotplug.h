// Hot-plug notifications of the USB library: a handler that puts each arrival and
// departure on a channel, and the registration that owns handler and channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sensors/qo_sensor/libusb/usb_library.h"
#include "util/channel.h"
#include "wire/error.h"

namespace vesk_core::sensors::qo_sensor::libusb {

struct HotPlugEvent {
  enum class Kind : std::uint8_t { Arrived, Left };
  Kind kind;
  UsbDevicePtr device;
};

// "Bus 001 Device 005: ID 06ec:0001", or "Can't read device descriptor " and the
// library error when the descriptor cannot be read.
std::string device_text(const UsbDevice& device);

// The callbacks handed to the library; sends every event on its channel.
class HotPlugHandler final : public HotplugCallbacks {
 public:
  explicit HotPlugHandler(util::Sender<HotPlugEvent> events) : events_(std::move(events)) {}
  ~HotPlugHandler() override;

  void device_arrived(UsbDevicePtr device) override;
  void device_left(UsbDevicePtr device) override;

 private:
  util::Sender<HotPlugEvent> events_;
};

// A registered handler. Ending it removes the callback from the library first, then
// releases the handler and the channel, and the context reference last.
class HotPlugRegistration {
 public:
  HotPlugRegistration(std::shared_ptr<UsbContext> context, util::Receiver<HotPlugEvent> events,
                      std::unique_ptr<HotPlugHandler> handler, HotplugHandle handle)
      : context_(std::move(context)), events_(std::move(events)), handler_(std::move(handler)), handle_(handle) {}
  HotPlugRegistration(HotPlugRegistration&&) noexcept = default;
  HotPlugRegistration& operator=(HotPlugRegistration&&) = delete;
  ~HotPlugRegistration();

  // Every event the library has delivered; nothing in the service takes them out.
  util::Receiver<HotPlugEvent>& events() { return events_; }

 private:
  std::shared_ptr<UsbContext> context_;  // first: released last
  util::Receiver<HotPlugEvent> events_;
  std::unique_ptr<HotPlugHandler> handler_;
  HotplugHandle handle_;
};

// Registers a handler for arrival and departure of vendor:product devices (any class,
// with enumeration, so attached devices arrive during the call).
wire::Result<HotPlugRegistration> register_hotplug(const std::shared_ptr<UsbContext>& context,
                                                   std::uint16_t vendor_id, std::uint16_t product_id);

}  // namespace vesk_core::sensors::qo_sensor::libusb
