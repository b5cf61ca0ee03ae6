// The identity of a found sensor, and the interface of an open sensor transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/debug_text.h"
#include "wire/error.h"
#include "wire/sensor_transport.h"

namespace vesk_core::wire {
struct DeviceInfo;
}  // namespace vesk_core::wire

namespace vesk_core::backend {

// What is learned of an identity from the device itself.
struct UniqueId {
  std::string product_name;
  std::uint32_t device_number = 0;
  std::string serial_number;

  bool operator==(const UniqueId&) const = default;
};

// The pending cell shared by every copy of an identity that is not yet complete:
// filled at most once, from any thread; reading never blocks.
class PendingIdentity {
 public:
  PendingIdentity() = default;
  PendingIdentity(const PendingIdentity&) = delete;
  PendingIdentity& operator=(const PendingIdentity&) = delete;
  ~PendingIdentity();

  // Stores `id` if the cell is empty; false when it already holds a value.
  bool try_store(UniqueId id);
  // The stored value, or null while the cell is empty.
  const UniqueId* get() const { return value_.load(std::memory_order_acquire); }
  // The sensor's thread holds the sensor while its device is opened again: it is
  // listed and answers before its facts are known.
  void hold() { held_.store(true, std::memory_order_release); }
  bool held() const { return held_.load(std::memory_order_acquire); }

 private:
  std::atomic<const UniqueId*> value_{nullptr};
  std::atomic<bool> held_{false};
};

void fmt_debug(util::DebugWriter& w, const UniqueId& id);
void fmt_debug(util::DebugWriter& w, const PendingIdentity& cell);

struct SensorId {
  std::string instance_id;
  wire::SensorTransport transport = wire::SensorTransport::UsbTindrake;
  std::string product_name;
  std::uint32_t device_number = 0;
  std::string serial_number;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  // Present while product name, device number and serial number are unknown; shared
  // by every copy of this identity.
  std::shared_ptr<PendingIdentity> incomplete;

  // An identity whose facts are learned later, once the device is open.
  static SensorId pending(std::string instance_id, wire::SensorTransport transport,
                          std::uint16_t vendor_id, std::uint16_t product_id);

  // Present cell that is still empty.
  bool is_incomplete() const { return incomplete && incomplete->get() == nullptr; }
  // Incomplete, and held by its thread (PendingIdentity::hold).
  bool is_held() const { return is_incomplete() && incomplete->held(); }
  // A pending cell filled since this copy was made: update_sensor_info completes it.
  bool has_learned() const { return incomplete && incomplete->get() != nullptr; }

  // Takes the facts from a filled pending cell and becomes complete.
  void update_sensor_info();
  // Publishes the facts of `other`, a complete identity of the same device.
  void set_sensor_info(const SensorId& other);
};

void fmt_debug(util::DebugWriter& w, const SensorId& id);

// A DeviceInfo naming the sensor (instance id, serial number, product name, device
// number); the rest is its family's to fill.
wire::DeviceInfo device_info_of(const SensorId& id);

// An open transport to one sensor, owned and used by that sensor's thread alone.
// Opening is each transport's factory and closing its destructor, which releases what
// the opening claimed and never fails (a failure is logged). What each member gives
// for the faults of a link, in every transport:
//   - a read's time-out is no error: it gives what arrived, possibly nothing (only a
//     HID packet begun and left short is SensorReadTimeout); a Qo write's gives the
//     count the device took, a HID write's is the library's error;
//   - a lost transfer (its bytes gone, those around it not) is TransferLost from read
//     (Qo; the kernel's HID driver retries its own, so a HID report is only missing);
//   - a stall is cleared below the seam (by the Qo transport, which keeps the bytes
//     the stalled transfer moved and then moves the rest; by the kernel's HID driver);
//   - an unplug is SensorHasDisconnected with the instance id (Qo), the HID library's
//     text in HidApiErrorString (Ze Rezedi);
// each transport's header gives the rest (tindrake/driver.h, usbhid/usb_hid_sensor_handle.h).
class SensorHandle {
 public:
  virtual ~SensorHandle() = default;
  // The bytes that arrived (possibly none); an absent time-out means io_timeout().
  virtual wire::Result<std::vector<std::uint8_t>> read(std::optional<util::Duration> timeout) = 0;
  // Sends the bytes as one unit; the number of bytes the transport accepted.
  virtual wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) = 0;
  virtual SensorId get_sensor_id() const = 0;
  virtual wire::Result<void> refresh_sensor_info(SensorId id) = 0;
  virtual bool is_connected() = 0;
  virtual util::Duration io_timeout() const = 0;
  // The product string the device reported over USB; none when it is not known.
  virtual std::optional<std::string> usb_product_string() const { return std::nullopt; }
};

}  // namespace vesk_core::backend
