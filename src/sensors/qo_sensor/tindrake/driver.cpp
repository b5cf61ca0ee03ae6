/*
 * Opens one sensor and moves bytes over its bulk endpoints. Opening picks the interface from the
 * descriptors, claims it, reads the serial that completes the sensor's identity, and only then
 * builds the transport, whose destructor gives the claim back. Reads and writes share one stall
 * recovery, which runs the transfer through a callback that takes a byte offset, so a second
 * attempt can go on behind the bytes already moved. Both treat a time-out as a normal outcome and
 * return what was transferred.
 */
#include "sensors/qo_sensor/tindrake/driver.h"

#include <algorithm>

#include "backend/device_labels.h"
#include "log/log.h"
#include "sensors/qo_sensor/libusb/context.h"
#include "sensors/qo_sensor/product_code.h"
#include "util/try.h"
#include "util/utf16.h"

namespace vesk_core::sensors::qo_sensor::tindrake {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::tindrake::driver";

using libusb::LibusbErrorCode;

// Standard GET_STATUS of the device: two bytes from endpoint 0.
constexpr std::uint8_t kGetStatusRequestType = 0x80;
constexpr std::uint8_t kGetStatusRequest = 0x00;

// Rounds toward zero: 50.9 ms becomes 50, and anything under one millisecond becomes 0.
std::chrono::milliseconds whole_ms(util::Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

// Releases the interface it claimed when it ends, unless it was handed on.
struct ClaimGuard {
  libusb::UsbDeviceHandle* handle = nullptr;
  std::uint8_t interface_number = 0;
  ~ClaimGuard() {
    // A null handle means the claim now belongs to the transport. The result is dropped, as a
    // destructor cannot return it.
    if (handle) (void)handle->release_interface(interface_number);
  }
};

}  // namespace

std::string serial_from_string_descriptor(std::span<const std::uint8_t> descriptor) {
  // The first two bytes are the descriptor's length and type: 04 03 41 00 gives "A". With nothing
  // behind them the serial is empty.
  if (descriptor.size() <= 2) return {};
  std::string serial = util::utf16le_to_utf8_lossy(descriptor.subspan(2));
  while (!serial.empty() && serial.back() == '\0') serial.pop_back();
  return serial;
}

std::optional<BulkPipe> find_bulk_pipe(const libusb::ConfigDescription& config) {
  for (const auto& interface : config.interfaces) {
    // Setting 0 is the one in force once a device is configured, and open() selects no other.
    if (interface.alternate_setting != 0) continue;
    const libusb::EndpointDescription* in = nullptr;
    const libusb::EndpointDescription* out = nullptr;
    int ins = 0;
    int outs = 0;
    for (const auto& endpoint : interface.endpoints) {
      if (!endpoint.is_bulk()) continue;
      if (endpoint.is_in()) {
        in = &endpoint;
        ++ins;
      } else {
        out = &endpoint;
        ++outs;
      }
    }
    // The counts make the choice unambiguous: with two bulk IN endpoints `in` would merely hold
    // the last one listed. A count of one also proves that both pointers are set.
    if (ins == 1 && outs == 1) {
      return BulkPipe{interface.number, in->address, out->address, in->max_packet_size};
    }
  }
  return std::nullopt;
}

std::size_t read_request_size(std::uint16_t max_packet_size) {
  // Without a packet size there is nothing to round to, and the division below would be by zero.
  if (max_packet_size == 0) return kReadBufferSize;
  // A request of whole packets leaves no room for a full packet to overrun its end. Packets of 64
  // bytes give 33 * 64 = 2112, packets of 512 give 4 * 512 = 2048, and for 4096 the quotient 0 is
  // raised to one packet.
  const std::size_t packets = std::max<std::size_t>(1, kReadBufferSize / max_packet_size);
  return packets * max_packet_size;
}

TindrakeDriverTransport::TindrakeDriverTransport(backend::SensorId sensor_id, std::unique_ptr<libusb::UsbDeviceHandle> handle,
                                                 BulkPipe pipe, std::optional<std::string> product_string)
    : sensor_id_(std::move(sensor_id)),
      handle_(std::move(handle)),
      pipe_(pipe),
      read_size_(read_request_size(pipe.in_max_packet)),
      product_string_(std::move(product_string)) {}

wire::Result<std::unique_ptr<TindrakeDriverTransport>> TindrakeDriverTransport::open(const libusb::UsbDevicePtr& device,
                                                                               backend::SensorId sensor_id) {
  const std::string& instance_id = sensor_id.instance_id;
  auto description = device->describe();
  if (!description) return wire::fail(libusb::from_libusb_error(description.error()));
  auto config = device->active_config();
  if (!config) return wire::fail(libusb::from_libusb_error(config.error()));
  // Chosen before the device is opened, so a device without a suitable interface is turned down
  // with nothing to undo.
  const auto pipe = find_bulk_pipe(*config);
  if (!pipe) {
    VLOG_ERROR("No bulk IN and OUT endpoints on QoSensor ({})", instance_id);
    return wire::fail(libusb::from_libusb_error(libusb::usb_error::NotFound));
  }

  auto handle = device->open();
  if (!handle) {
    // Gone since the scan listed it: not a failure of the sensor.
    if (handle.error() == libusb::usb_error::NoDevice) return wire::fail(wire::VeskError::SensorHasDisconnected(instance_id));
    return wire::fail(libusb::from_libusb_error(handle.error()));
  }
  auto& usb = **handle;
  // A driver may be bound where the system binds one; none is the usual case.
  if (auto bound = usb.kernel_driver_active(pipe->interface_number); bound && *bound) {
    // Reached only when the query succeeded and found a driver. When the query itself fails,
    // opening goes on and the claim below decides.
    if (auto detached = usb.detach_kernel_driver(pipe->interface_number); !detached) {
      VLOG_ERROR("Failed to detach the kernel driver of QoSensor ({}): {}", instance_id,
                 util::dbg(LibusbErrorCode{detached.error()}));
      return wire::fail(libusb::from_libusb_error(detached.error()));
    }
  }
  if (auto claimed = usb.claim_interface(pipe->interface_number); !claimed) {
    if (claimed.error() == libusb::usb_error::Busy) {
      VLOG_ERROR("QoSensor ({}) is in use by another program", instance_id);
      return wire::fail(wire::VeskError::DeviceLockedByAnotherProcess());
    }
    VLOG_ERROR("Failed to claim QoSensor ({}) interface {}: {}", instance_id, pipe->interface_number,
               util::dbg(LibusbErrorCode{claimed.error()}));
    return wire::fail(libusb::from_libusb_error(claimed.error()));
  }
  // Declared after `handle` and so destroyed before it: each early return below releases the
  // interface while the device is still open.
  ClaimGuard claim{&usb, pipe->interface_number};
  VLOG_INFO("Opened handle: interface {} (in 0x{:02x}, out 0x{:02x}). Path: {}", pipe->interface_number,
            pipe->in_endpoint, pipe->out_endpoint, instance_id);

  auto descriptor = usb.string_descriptor(description->serial_index, kSerialLanguageId);
  if (!descriptor) {
    VLOG_ERROR("Device IO control failed: {}", util::dbg(LibusbErrorCode{descriptor.error()}));
    return wire::fail(libusb::from_libusb_error(descriptor.error()));
  }
  std::string serial = serial_from_string_descriptor(*descriptor);
  std::string product = sensors::qo_sensor::product_code_from_serial(serial);
  // Both strings are needed here, before they are moved into `complete`.
  VESK_TRY_BIND(auto device_number, backend::get_device_number(product, serial));

  backend::SensorId complete;
  complete.instance_id = instance_id;
  complete.transport = wire::SensorTransport::UsbTindrake;
  complete.product_name = std::move(product);
  complete.device_number = device_number;
  complete.serial_number = std::move(serial);
  complete.vendor_id = wire::qo::kQoVendorId;
  complete.product_id = wire::qo::kQoProductId;
  // Done only once the serial and the device number are known, so a failure above leaves the
  // identity incomplete. No later step returns an error.
  sensor_id.set_sensor_info(complete);

  // Only the firmware update asks for it (which images a sensor may get); a device
  // that does not give it is opened all the same.
  std::optional<std::string> product_string;
  // Index 0 is USB's way of saying that the device has no such string.
  if (description->product_index != 0) {
    if (auto text = usb.string_descriptor(description->product_index, kSerialLanguageId)) {
      product_string = serial_from_string_descriptor(*text);
    } else {
      VLOG_WARN("No product string from QoSensor ({}): {}", instance_id, util::dbg(LibusbErrorCode{text.error()}));
    }
  }

  claim.handle = nullptr;  // the transport releases it
  // The constructor is private, so std::make_unique could not call it. Moving the handle leaves
  // the device object itself where it is.
  return std::unique_ptr<TindrakeDriverTransport>(
      new TindrakeDriverTransport(std::move(sensor_id), std::move(*handle), *pipe, std::move(product_string)));
}

TindrakeDriverTransport::~TindrakeDriverTransport() {
  // Members are destroyed after this body, so the interface is released before handle_ closes the
  // device.
  if (auto released = handle_->release_interface(pipe_.interface_number); !released) {
    VLOG_WARN("Failed to release QoSensor interface. Err: {}", util::dbg(LibusbErrorCode{released.error()}));
  }
}

template <class Transfer>
libusb::TransferResult TindrakeDriverTransport::clearing_a_stall(std::uint8_t endpoint, bool retry_after_bytes,
                                                                 Transfer&& transfer) {
  const auto result = transfer(std::size_t{0});
  // Only a stall is recovered from; success, a time-out and other errors go back to the caller
  // unchanged.
  if (result.error != libusb::usb_error::Pipe) return result;
  // A halted endpoint stays halted until the host clears it; once cleared the device
  // carries on with the bytes it holds.
  if (auto cleared = handle_->clear_halt(endpoint); !cleared) {
    if (cleared.error() != libusb::usb_error::NoDevice) {
      VLOG_ERROR("Failed to clear the halt of QoSensor ({}) endpoint 0x{:02x}: {}", sensor_id_.instance_id, endpoint,
                 util::dbg(LibusbErrorCode{cleared.error()}));
    }
    // Clearing's own error replaces the stall, so an unplug noticed only here still reaches read()
    // and write() as NoDevice.
    return {cleared.error(), result.transferred};
  }
  VLOG_WARN("QoSensor ({}) endpoint 0x{:02x} stalled; its halt was cleared", sensor_id_.instance_id, endpoint);
  // For a read the bytes already received count as success, and the next read uses the cleared
  // endpoint.
  if (result.transferred > 0 && !retry_after_bytes) return {0, result.transferred};
  // If a write of 100 bytes stalls after 64, the second transfer starts at offset 64, and the 36
  // bytes it moves are reported as 100 in total. A second stall is not cleared but returned as it
  // is.
  auto rest = transfer(result.transferred);
  rest.transferred += result.transferred;
  return rest;
}

wire::Result<std::vector<std::uint8_t>> TindrakeDriverTransport::read(std::optional<util::Duration> timeout) {
  std::vector<std::uint8_t> buffer(read_size_, 0);
  // With `false` a retry happens only when the stalled transfer brought nothing, so it fills the
  // buffer from offset 0 again.
  const auto result = clearing_a_stall(pipe_.in_endpoint, false, [&](std::size_t from) {
    return handle_->bulk_in(pipe_.in_endpoint, std::span(buffer).subspan(from),
                            whole_ms(timeout.value_or(io_timeout())));
  });
  // Gone from the bus: said so, for the sensor to close at once; not an Error per call.
  if (result.error == libusb::usb_error::NoDevice) return wire::fail(wire::VeskError::SensorHasDisconnected(sensor_id_.instance_id));
  if (result.error == libusb::usb_error::Io || result.error == libusb::usb_error::Overflow) {
    // A flaky link: this transfer's bytes are lost, those before and after it are not.
    VLOG_DEBUG("Read failed. QoSensor ({}). Err: {}; the bytes of that transfer are lost", sensor_id_.instance_id,
              util::dbg(LibusbErrorCode{result.error}));
    return wire::fail(wire::VeskError::TransferLost());
  }
  // A time-out passes through: bytes that came before it are returned, and an empty result means
  // nothing arrived in time.
  if (result.error != 0 && result.error != libusb::usb_error::Timeout) {
    std::string text = fmt::format("Read failed. QoSensor ({}). Err: {}", sensor_id_.instance_id,
                                   util::dbg(LibusbErrorCode{result.error}));
    VLOG_ERROR("{}", text);
    return wire::fail(wire::VeskError::UnknownOrOther(std::move(text)));
  }
  // Cuts the zero-filled rest off, so 70 bytes received give a vector of 70. The minimum keeps the
  // resize from ever growing the buffer.
  buffer.resize(std::min(result.transferred, buffer.size()));
  return buffer;
}

wire::Result<std::uint64_t> TindrakeDriverTransport::write(std::span<const std::uint8_t> bytes) {
  const auto result = clearing_a_stall(pipe_.out_endpoint, true, [&](std::size_t from) {
    // The minimum keeps the offset inside `bytes`, as subspan() is undefined beyond the end; at
    // the end the span is empty.
    return handle_->bulk_out(pipe_.out_endpoint, bytes.subspan(std::min(from, bytes.size())), kWriteTimeout);
  });
  if (result.error == libusb::usb_error::NoDevice) return wire::fail(wire::VeskError::SensorHasDisconnected(sensor_id_.instance_id));
  // A time-out reports what the device took, possibly nothing: the caller decides.
  if (result.error != 0 && result.error != libusb::usb_error::Timeout) {
    VLOG_ERROR("Write failed. QoSensor ({}). Err: {}", sensor_id_.instance_id,
               util::dbg(LibusbErrorCode{result.error}));
    return wire::fail(libusb::from_libusb_error(result.error));
  }
  return static_cast<std::uint64_t>(result.transferred);
}

wire::Result<void> TindrakeDriverTransport::refresh_sensor_info(backend::SensorId id) {
  // Replaces the whole identity, so later log lines and disconnect errors carry the new instance
  // id.
  sensor_id_ = std::move(id);
  return {};
}

bool TindrakeDriverTransport::is_connected() {
  std::uint8_t status[2] = {};
  // The status bytes are not examined: the device counts as connected when the request succeeds,
  // whatever it answers.
  auto answered = handle_->control(kGetStatusRequestType, kGetStatusRequest, 0, 0, status, kStatusRequestTimeout);
  if (!answered) {
    VLOG_ERROR("Device IO control failed: {}", util::dbg(LibusbErrorCode{answered.error()}));
    return false;
  }
  return true;
}

}  // namespace vesk_core::sensors::qo_sensor::tindrake
