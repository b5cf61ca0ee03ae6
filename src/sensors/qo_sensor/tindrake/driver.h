// The byte pipe between one Qo sensor and the thread that drives it: the sensor's
// vendor interface, claimed through libusb, with its one bulk IN and one bulk OUT
// endpoint. Command lines and sample streams pass through unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/sensor.h"
#include "sensors/qo_sensor/libusb/usb_library.h"

namespace vesk_core::sensors::qo_sensor::tindrake {

inline constexpr std::size_t kReadBufferSize = 2112;
inline constexpr std::uint16_t kSerialLanguageId = 0x0409;
inline constexpr std::chrono::milliseconds kTindrakeIoTimeout{50};
// A write of one command line is given up after this.
inline constexpr std::chrono::milliseconds kWriteTimeout{1000};
// The liveness request of is_connected.
inline constexpr std::chrono::milliseconds kStatusRequestTimeout{500};

// The serial of a string descriptor as libusb returns it: its 2-byte header skipped,
// the rest read as UTF-16LE (ill-formed units become U+FFFD), trailing NULs removed.
std::string serial_from_string_descriptor(std::span<const std::uint8_t> descriptor);

// The interface and endpoints the transport uses.
struct BulkPipe {
  std::uint8_t interface_number = 0;
  std::uint8_t in_endpoint = 0;
  std::uint8_t out_endpoint = 0;
  std::uint16_t in_max_packet = 0;
};

// The first interface (alternate setting 0) holding exactly one bulk IN and one bulk
// OUT endpoint.
std::optional<BulkPipe> find_bulk_pipe(const libusb::ConfigDescription& config);

// Bytes asked for by one read: kReadBufferSize rounded down to whole packets of
// the IN endpoint (one packet at least).
std::size_t read_request_size(std::uint16_t max_packet_size);

class TindrakeDriverTransport final : public backend::SensorHandle {
 public:
  // Opens the device, claims its bulk interface (detaching a kernel driver first),
  // reads its serial number and completes `sensor_id` (and every copy sharing its
  // pending cell). A failure leaves nothing claimed or open. An interface held by
  // another program gives DeviceLockedByAnotherProcess: the sensor is in use. A device
  // gone before it opened gives SensorHasDisconnected; any other library error, the
  // string descriptor's too (a time-out or stall included), from_libusb_error's.
  static wire::Result<std::unique_ptr<TindrakeDriverTransport>> open(const libusb::UsbDevicePtr& device,
                                                               backend::SensorId sensor_id);
  // Releases the interface (a failure is a Warn, an unplugged device's too) and closes.
  ~TindrakeDriverTransport() override;
  TindrakeDriverTransport(const TindrakeDriverTransport&) = delete;
  TindrakeDriverTransport& operator=(const TindrakeDriverTransport&) = delete;

  // One bulk IN, bounded by the time-out (io_timeout() when absent): the bytes that
  // arrived, none when nothing did (a time-out gives the bytes it moved). A transfer
  // that failed on the link (Io, Overflow) lost its bytes: TransferLost, for the reader
  // to resynchronise (a Debug line). A stall (Pipe): the halt is cleared (a Warn); the
  // bytes the stalled transfer carried are returned, and when it carried none the
  // transfer is made once more; a halt that cannot be cleared gives what clearing
  // failed with, as a transfer's error. Unplugged (NoDevice): SensorHasDisconnected.
  // Any other error, a second stall too: UnknownOrOther with the Error line's text
  // "Read failed. QoSensor (<id>). Err: <code>".
  wire::Result<std::vector<std::uint8_t>> read(std::optional<util::Duration> timeout) override;
  // One bulk OUT of all the bytes, bounded by kWriteTimeout; the count the device took,
  // after a time-out too (possibly 0: the caller decides). A stall is cleared and the
  // bytes the device had not taken are sent once more. Unplugged: SensorHasDisconnected.
  // Any other error, a lost transfer or a second stall too: an Error line and
  // from_libusb_error's.
  wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override;
  backend::SensorId get_sensor_id() const override { return sensor_id_; }
  wire::Result<void> refresh_sensor_info(backend::SensorId id) override;
  // A GET_STATUS request to the device: false when it fails in any way (a time-out, a
  // stall, an unplug), with an Error line.
  bool is_connected() override;
  util::Duration io_timeout() const override { return kTindrakeIoTimeout; }
  // Read once at opening; none when the device has no product string or it failed.
  std::optional<std::string> usb_product_string() const override { return product_string_; }

  const BulkPipe& pipe() const { return pipe_; }

 private:
  TindrakeDriverTransport(backend::SensorId sensor_id, std::unique_ptr<libusb::UsbDeviceHandle> handle, BulkPipe pipe,
                          std::optional<std::string> product_string);
  // The transfer, and once more after clearing the endpoint's halt when it stalled.
  // `transfer(offset)` moves the bytes from `offset` on. A stall can end a transfer
  // after some bytes moved: they count, and the retry moves only the rest; a read that
  // got bytes is not retried (they are what it returns).
  template <class Transfer>
  libusb::TransferResult clearing_a_stall(std::uint8_t endpoint, bool retry_after_bytes, Transfer&& transfer);

  backend::SensorId sensor_id_;
  std::unique_ptr<libusb::UsbDeviceHandle> handle_;
  BulkPipe pipe_;
  std::size_t read_size_;
  std::optional<std::string> product_string_;
};

}  // namespace vesk_core::sensors::qo_sensor::tindrake
