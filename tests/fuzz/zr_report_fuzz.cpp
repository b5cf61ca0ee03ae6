// Fuzz target: arbitrary bytes from a Ze Rezedi sensor. The input is cut into input
// reports that the HID transport gathers into packets, which are then decoded as
// replies, records and measurement packets; the same reports also drive a whole open
// of the device. Nothing may read out of bounds, hang or crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/measurement_packet.h"
#include "sensors/zerezedi/util.h"
#include "sensors/zerezedi/zr_device.h"
#include "sensors/zerezedi/zr_device_records.h"
#include "vesk/usbhid/usb_hid_sensor_handle.h"

namespace {

namespace zz = vesk_core::sensors::zerezedi;
using vesk_core::util::Duration;
using vesk_core::util::Instant;

// Moves 20 ms each time it is asked, so every time-out runs out.
class TickingClock final : public vesk_core::util::Clock {
 public:
  Instant now() const override { return at_ += std::chrono::milliseconds(20); }
  vesk_core::util::WallTime wall_now() const override { return {}; }
  void sleep(Duration d) const override { at_ += d; }

 private:
  mutable Instant at_{};
};

// Reports from the input: a length byte (0..65, taken modulo 66), then that many bytes.
class InputReports final : public vesk_core::vesk::usbhid::HidDevice {
 public:
  explicit InputReports(std::span<const std::uint8_t> data) : data_(data) {}
  vesk_core::vesk::usbhid::HidResult<std::size_t> write(std::span<const std::uint8_t> report) override {
    return report.size();
  }
  vesk_core::vesk::usbhid::HidResult<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int) override {
    if (data_.empty()) return vesk_core::util::unexpected(vesk_core::vesk::usbhid::HidError{"unplugged"});
    std::size_t n = std::min<std::size_t>(data_[0] % 66, buffer.size());
    data_ = data_.subspan(1);
    n = std::min(n, data_.size());
    std::copy_n(data_.begin(), n, buffer.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
};

std::unique_ptr<vesk_core::vesk::usbhid::UsbHidSensorHandle> handle_over(std::span<const std::uint8_t> data,
                                                                         const TickingClock& clock) {
  auto id = vesk_core::vesk::SensorId::pending("fuzz", vesk_core::wire::SensorTransport::UsbHidApi, 0x08F7, 0x0010);
  auto handle =
      vesk_core::vesk::usbhid::UsbHidSensorHandle::create(std::move(id), std::make_unique<InputReports>(data), clock);
  return handle ? std::move(*handle) : nullptr;
}

void decode(std::span<const std::uint8_t> packet, const zz::MeasurementLayout& layout) {
  (void)zz::calc_checksum(packet);
  if (packet.size() >= zz::kReplyHeaderSize) {
    auto body = packet.subspan(zz::kReplyHeaderSize);
    if (auto info = zz::read_device_info(body)) (void)zz::device_name_text(*info);
    (void)zz::read_status_info(body);
    if (auto sensor = zz::read_sensor_info(body)) (void)zz::sensor_from_info(*sensor);
  }
  (void)zz::decode_float_packet(packet, layout, "fuzz");
  (void)zz::decode_int_packet(packet, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // Slots for the sensors a mask taken from the input names; some left out.
  std::vector<std::optional<vesk_core::wire::zerezedi::ZRSensor>> slots(zz::kSensorSlotCount);
  const std::uint32_t mask = size >= 4 ? (data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24) : 0;
  for (std::uint8_t n = 0; n < zz::kSensorSlotCount; n += 2) {
    slots[n] = vesk_core::wire::zerezedi::ZRSensor{.sensor_number = n, .min_measurement = -10.0, .max_measurement = 10.0};
  }
  const zz::MeasurementLayout layout{.enabled_sensor_mask = mask, .sensor_slots = slots};

  decode(input, layout);

  TickingClock clock;
  if (auto handle = handle_over(input, clock)) {
    for (int i = 0; i < 64; ++i) {
      auto packet = handle->read(std::nullopt);
      if (!packet) {
        if (packet.error().kind() == vesk_core::wire::VeskErrorKind::HidApiErrorString) break;
        continue;
      }
      decode(*packet, layout);
    }
  }
  if (auto handle = handle_over(input, clock)) {
    if (auto device = zz::ZRDevice::open(std::move(handle))) {
      (void)device->get_default_sensor_mask();
      (void)zz::read_samples_packet(device->handle());
    }
  }
  return 0;
}
