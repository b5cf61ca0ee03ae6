// The simulated Qo sensor behind the fake USB library, in process: its descriptors,
// serial string and bulk endpoints answer through FakeUsbDevice, and a fake library
// lists the sensors attached to the given buses.
#pragma once

#include <memory>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_usb_library.h"
#include "support/simulators/qo_simulator.h"

namespace vesk_test::simulators {

// Transfers of one simulated sensor. A read with nothing ready moves `clock` (when
// given) on by the read's time-out, or less when something falls due sooner, and
// then ends with a time-out: the read waited without anybody waiting.
class SimulatedQoFunction final : public FakeUsbFunction {
 public:
  explicit SimulatedQoFunction(SimulatedQoSensor& sensor, FakeClock* clock = nullptr)
      : sensor_(sensor), clock_(clock) {}

  vesk_core::util::Expected<std::vector<std::uint8_t>, int> string_descriptor(std::uint8_t index,
                                                                              std::uint16_t language) override;
  vesk_core::sensors::qo_sensor::libusb::TransferResult bulk_in(std::uint8_t endpoint, std::span<std::uint8_t> buffer,
                                                  vesk_core::sensors::qo_sensor::libusb::Timeout timeout) override;
  vesk_core::sensors::qo_sensor::libusb::TransferResult bulk_out(std::uint8_t endpoint, std::span<const std::uint8_t> bytes,
                                                   vesk_core::sensors::qo_sensor::libusb::Timeout timeout) override;
  vesk_core::util::Expected<std::size_t, int> control(std::uint8_t request_type, std::uint8_t request,
                                                      std::uint16_t value, std::uint16_t index,
                                                      std::span<std::uint8_t> data) override;
  vesk_core::util::Expected<void, int> clear_halt(std::uint8_t endpoint) override;

 private:
  SimulatedQoSensor& sensor_;
  FakeClock* clock_;
};

// The sensor as the library lists it now: bus, port path, address, ids, the Qo
// configuration, and the serial the system keeps (none when the sensor answers a raw
// serial descriptor, so that the descriptor is read).
std::shared_ptr<FakeUsbDevice> fake_usb_device(SimulatedQoSensor& sensor, FakeClock* clock = nullptr);

// Port numbers of a port path text such as "2.3".
std::vector<std::uint8_t> port_numbers_of(const std::string& port_path);

// Makes `library` list the connected sensors of `buses` at every scan; one device
// per sensor arrival, so a re-enumerated sensor is a new device.
void attach_buses(FakeUsbLibrary& library, std::vector<SimulatedUsbBus*> buses, FakeClock* clock = nullptr);

}  // namespace vesk_test::simulators
