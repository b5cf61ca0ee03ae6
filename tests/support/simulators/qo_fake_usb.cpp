/*
 * Makes a simulated sensor look like a device of the USB library, in process and without real
 * waiting. Each scan set up by attach_buses polls the buses and lists one device object per sensor
 * arrival; its transfers go through SimulatedQoFunction to the sensor, and link statuses come back
 * as the library's error codes. A read that finds nothing moves the fake clock on and tries once
 * more. The devices keep a reference to the sensor and a pointer to the clock, so both must
 * outlive them.
 */
#include "support/simulators/qo_fake_usb.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace vesk_test::simulators {

using namespace vesk_core::sensors::qo_sensor::libusb;
using vesk_core::util::Expected;
using vesk_core::util::unexpected;

namespace {
// The library's code for what the link did to a transfer.
int error_of(UsbStatus status) {
  switch (status) {
    case UsbStatus::Ok: return 0;
    case UsbStatus::NoDevice: return usb_error::NoDevice;
    case UsbStatus::Stall: return usb_error::Pipe;
    case UsbStatus::TransferError: return usb_error::Io;
    case UsbStatus::Babble: return usb_error::Overflow;
  }
  return usb_error::Other;
}
}  // namespace

Expected<std::vector<std::uint8_t>, int> SimulatedQoFunction::string_descriptor(std::uint8_t index,
                                                                                std::uint16_t language) {
  if (!sensor_.connected()) return unexpected(usb_error::NoDevice);
  auto bytes = sensor_.string_descriptor(index, language);
  if (bytes.empty()) return unexpected(usb_error::Pipe);  // a stall
  if (bytes.size() > 255) bytes.resize(255);              // what one request can carry
  return bytes;
}

TransferResult SimulatedQoFunction::bulk_in(std::uint8_t, std::span<std::uint8_t> buffer, Timeout timeout) {
  auto result = sensor_.bulk_in(buffer.size());
  // With a time-out of 100 ms and a reply due in 30 ms, the clock moves 30 ms and the second read
  // fetches the reply. There is one retry only, so an event that brings no bytes ends the read as
  // a time-out before the 100 ms are over.
  if (result.status == UsbStatus::Ok && !result.zero_length_packet && result.bytes.empty() && clock_) {
    const auto now = clock_->now();
    auto until = now + timeout;
    // An overdue event counts as due now; otherwise the clock would be moved back.
    if (auto next = sensor_.next_event_at(); next && *next < until) until = std::max(*next, now);
    clock_->advance(until - now);
    result = sensor_.bulk_in(buffer.size());
  }
  // An empty packet is a completed transfer of 0 bytes, unlike the time-out reported below when
  // nothing came.
  if (result.zero_length_packet) return {0, 0};
  // A failed transfer reports the bytes it moved before it failed, as the library does.
  std::copy(result.bytes.begin(), result.bytes.end(), buffer.begin());
  if (result.status != UsbStatus::Ok) return {error_of(result.status), result.bytes.size()};
  return {result.bytes.empty() ? usb_error::Timeout : 0, result.bytes.size()};
}

TransferResult SimulatedQoFunction::bulk_out(std::uint8_t, std::span<const std::uint8_t> bytes, Timeout) {
  const auto result = sensor_.bulk_out(bytes);
  if (result.status != UsbStatus::Ok) return {error_of(result.status), result.written};
  // A short write ends as a time-out with its count, which tells the caller what is still to be
  // sent.
  return {result.written < bytes.size() ? usb_error::Timeout : 0, result.written};
}

Expected<void, int> SimulatedQoFunction::clear_halt(std::uint8_t endpoint) {
  if (!sensor_.connected()) return unexpected(usb_error::NoDevice);
  sensor_.clear_halt(endpoint);
  return {};
}

Expected<std::size_t, int> SimulatedQoFunction::control(std::uint8_t request_type, std::uint8_t request,
                                                        std::uint16_t, std::uint16_t,
                                                        std::span<std::uint8_t> data) {
  if (!sensor_.connected()) return unexpected(usb_error::NoDevice);
  if (request_type == 0x80 && request == 0x00 && data.size() >= 2) {  // GET_STATUS: self-powered 0
    data[0] = 0;
    data[1] = 0;
    return std::size_t{2};
  }
  return unexpected(usb_error::Pipe);
}

std::vector<std::uint8_t> port_numbers_of(const std::string& port_path) {
  std::vector<std::uint8_t> ports;
  std::size_t start = 0;
  // With `<=`, an empty text or one ending in a dot gets a last pass: substr at the very end is
  // valid and gives an empty piece, which is skipped. So "2." gives 2 alone.
  while (start <= port_path.size()) {
    const auto dot = port_path.find('.', start);
    const auto piece = port_path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!piece.empty()) ports.push_back(static_cast<std::uint8_t>(std::stoi(piece)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return ports;
}

std::shared_ptr<FakeUsbDevice> fake_usb_device(SimulatedQoSensor& sensor, FakeClock* clock) {
  const auto& config = sensor.config();
  std::optional<std::string> kept;
  if (!config.raw_serial_descriptor) kept = config.serial;
  auto device = FakeUsbLibrary::qo_device(sensor.bus_number(), port_numbers_of(sensor.port_path()), kept,
                                          sensor.device_address());
  device->function = std::make_shared<SimulatedQoFunction>(sensor, clock);
  return device;
}

void attach_buses(FakeUsbLibrary& library, std::vector<SimulatedUsbBus*> buses, FakeClock* clock) {
  using Key = std::pair<SimulatedQoSensor*, std::uint32_t>;
  auto known = std::make_shared<std::map<Key, std::shared_ptr<FakeUsbDevice>>>();
  library.list_devices = [buses = std::move(buses), known, clock] {
    std::vector<UsbDevicePtr> devices;
    for (auto* bus : buses) {
      bus->poll();
      for (auto* sensor : bus->sensors()) {
        if (!sensor->connected()) continue;
        // One arrival yields the same pointer at each scan. After a restart takes arrivals from 1
        // to 2, the key is new and its entry starts out null, while the old device stays in the
        // map.
        auto& device = (*known)[Key{sensor, sensor->arrivals()}];
        if (!device) device = fake_usb_device(*sensor, clock);
        devices.push_back(device);
      }
    }
    return devices;
  };
}

}  // namespace vesk_test::simulators
