// The open connection to one Ze Rezedi sensor over USB HID: Ze Rezedi packets (whose
// byte 1 is their own length) to and from 65-byte HID reports.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "backend/sensor.h"
#include "clocks/real_clock.h"
#include "sensors/zerezedi/usbhid/hid_library.h"
#include "sensors/zerezedi/usbhid/report_framing.h"
#include "util/clock.h"
#include "wire/error.h"

namespace vesk_core::sensors::zerezedi::usbhid {

// Every output report, and the buffer every input report is read into.
inline constexpr std::size_t kHidReportSize = 65;
// The most packet bytes one input report carries.
inline constexpr std::size_t kHidMaxChunk = 64;
// The longest packet one output report carries.
inline constexpr std::size_t kHidMaxPacket = kHidReportSize - 2;
inline constexpr util::Duration kHidIoTimeout = std::chrono::milliseconds(250);
// The least a first read must deliver to be taken as a report.
inline constexpr std::size_t kMinReportRead = 5;

class UsbHidSensorHandle final : public backend::SensorHandle {
 public:
  // Takes the device the HID library opened (HidLibrary::open_path, whose errors its
  // caller sees); InvalidSensorBackend (and the device closed) unless the identity is
  // UsbHidApi. `clock` must outlive the handle. Destroying it closes the device.
  // The HID link has no stall or lost transfer of its own: the kernel's HID driver
  // clears a stalled input endpoint and retries a failed input transfer itself, so
  // either only leaves reports missing (seen as a time-out below).
  static wire::Result<std::unique_ptr<UsbHidSensorHandle>> create(backend::SensorId sensor_id, HidDevicePtr device,
                                                            const util::Clock& clock = clocks::real_clock());

  // One whole packet gathered from its reports by its length byte; empty when nothing
  // arrived in time. Every report continues the packet being assembled unless the
  // packet's own structure rules it out (report_framing.h); a packet so shown to be
  // mis-assembled is dropped and told once as a lost report, and framing goes on from
  // the reports inside it. A packet begun and still short when the time is up:
  // SensorReadTimeout with the time waited (an Error line). A first report of 1 to 4
  // bytes, or a chunk length above 64: IncompleteRead. Unplugged, or any error of the
  // library: HidApiErrorString with its text.
  wire::Result<std::vector<std::uint8_t>> read(std::optional<util::Duration> timeout) override;
  // One report [0, L, packet…]; InvalidParameters for a packet longer than 63 bytes.
  // The library's count; its error (unplugged: the system's "No such device", a
  // stalled or timed-out output report: its error text) as HidApiErrorString.
  wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override;
  backend::SensorId get_sensor_id() const override { return sensor_id_; }
  wire::Result<void> refresh_sensor_info(backend::SensorId id) override;
  // Always true: the handle does not probe its device.
  bool is_connected() override { return true; }
  util::Duration io_timeout() const override { return kHidIoTimeout; }

 private:
  UsbHidSensorHandle(backend::SensorId sensor_id, HidDevicePtr device, const util::Clock& clock)
      : sensor_id_(std::move(sensor_id)), device_(std::move(device)), clock_(&clock) {}

  // Where a report of the packet being assembled began in it, and what its read delivered.
  struct Boundary {
    std::size_t offset = 0;
    std::size_t delivered = 0;
  };

  backend::SensorId sensor_id_;
  HidDevicePtr device_;
  const util::Clock* clock_;
  // Reports already read that a mis-assembled packet gave back, framed before any new one.
  std::deque<ReportChunk> pending_;
  std::vector<Boundary> boundaries_;  // kept between reads for its storage
};

}  // namespace vesk_core::sensors::zerezedi::usbhid
