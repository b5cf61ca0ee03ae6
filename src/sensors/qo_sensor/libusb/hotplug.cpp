/*
 * Turns the library's arrival and departure callbacks into events on a channel. register_hotplug
 * makes the channel, gives the sending end to a handler and registers that handler; the
 * registration it returns holds the receiving end, the handler and the context. The library keeps
 * a reference to the handler, so the callback has to be deregistered before the handler is freed.
 */
#include "sensors/qo_sensor/libusb/hotplug.h"

#include "log/log.h"

namespace vesk_core::sensors::qo_sensor::libusb {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::libusb::hotplug";
}  // namespace

std::string device_text(const UsbDevice& device) {
  const auto description = device.describe();
  if (!description) {
    return fmt::format("Can't read device descriptor {}", util::dbg(LibusbErrorCode{description.error()}));
  }
  return fmt::format("Bus {:03} Device {:03}: ID {:04x}:{:04x}", description->bus_number, description->address,
                     description->vendor_id, description->product_id);
}

HotPlugHandler::~HotPlugHandler() { VLOG_DEBUG("HotPlugHandler dropped"); }

void HotPlugHandler::device_arrived(UsbDevicePtr device) {
  // Built before the send, because the device is moved into the event and the error line still
  // needs its text.
  const std::string text = device_text(*device);
  VLOG_INFO("Sensor arrived ({})", text);
  if (auto sent = events_.send({HotPlugEvent::Kind::Arrived, std::move(device)}); !sent) {
    VLOG_ERROR("LibUSB hotplug handler cannot send new device ({}): {}", text, util::dbg(sent.error()));
  }
}

void HotPlugHandler::device_left(UsbDevicePtr device) {
  const std::string text = device_text(*device);
  VLOG_INFO("Sensor left {}", text);
  if (auto sent = events_.send({HotPlugEvent::Kind::Left, std::move(device)}); !sent) {
    VLOG_ERROR("LibUSB hotplug handler cannot send disconnect ({}): {}", text, util::dbg(sent.error()));
  }
}

HotPlugRegistration::~HotPlugRegistration() {
  // A move leaves the shared pointer null, so only the last owner deregisters the handle.
  if (!context_) return;  // moved from
  context_->deregister_hotplug(handle_);
  handler_.reset();
}

wire::Result<HotPlugRegistration> register_hotplug(const std::shared_ptr<UsbContext>& context,
                                                   std::uint16_t vendor_id, std::uint16_t product_id) {
  if (!context->has_hotplug()) {
    VLOG_INFO("Hotplug support for LibUSB not available");
    return wire::fail(wire::VeskError::BackendNotAvailable(wire::SensorTransport::UsbGeneric));
  }
  VLOG_INFO("Sensor detection (VID: 0x{:04x}, PID: 0x{:04x}) via LibUSB HOTPLUG", vendor_id, product_id);
  auto [sender, receiver] = util::channel<HotPlugEvent>();
  // On the heap, so that its address stays the same when the registration is moved.
  auto handler = std::make_unique<HotPlugHandler>(std::move(sender));
  // The channel must exist by now: events for devices already attached are sent during this call.
  auto handle = context->register_hotplug(vendor_id, product_id, *handler);
  if (!handle) {
    handler.reset();
    return wire::fail(from_libusb_error(handle.error()));
  }
  return HotPlugRegistration(context, std::move(receiver), std::move(handler), *handle);
}

}  // namespace vesk_core::sensors::qo_sensor::libusb
