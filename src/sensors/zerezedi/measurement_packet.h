// Reading and decoding the measurement packets a sampling Ze Rezedi device streams.
//
// Every offset is checked against the packet: a packet too short for its header or
// for the values its count announces gives no values, and a sensor number without one
// of the device's slots is left out like a missing sensor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sensors/zerezedi/zr_measurement.h"
#include "util/clock.h"
#include "vesk/sensor.h"
#include "wire/error.h"
#include "wire/zerezedi/zr_sensor.h"

namespace vesk_core::sensors::zerezedi {

// The most packets one read_samples call decodes.
inline constexpr int kMaxPacketsPerRead = 3;

// What decoding needs of the device: its enabled sensors and the slots of its sensors.
struct MeasurementLayout {
  std::uint32_t enabled_sensor_mask = 0;
  std::span<const std::optional<ZRSensor>> sensor_slots;  // indexed by sensor number
};

using Packet = std::vector<std::uint8_t>;

// One whole measurement packet; nothing when nothing usable arrived. StartTime packets
// are skipped. Errors: the transport's, IncompleteRead (a 1-4 byte start),
// DeviceResponseError (more bytes than the packet's length), SensorReadTimeout (the
// rest of a packet did not come).
vesk::Result<std::optional<Packet>> read_samples_packet(vesk::SensorHandle& handle);

// The clamped float blocks of a float packet, in sensor order; nothing for a packet
// that carries no float values. Error: InvalidParameters (a mask other than the
// enabled one).
vesk::Result<std::optional<std::vector<ZeRezediFloatValues>>> decode_float_packet(std::span<const std::uint8_t> packet,
                                                                                 const MeasurementLayout& layout,
                                                                                 std::string_view instance_id);
// The values of an integer packet; nothing for any other packet.
std::optional<ZeRezediIntValues> decode_int_packet(std::span<const std::uint8_t> packet, std::string_view instance_id);

// The samples a Dropped packet (sensor number at 6, samples lost at 7) says were lost;
// nothing for any other packet. A Dropped packet too short for its header loses none.
std::optional<std::uint32_t> samples_lost_in(std::span<const std::uint8_t> packet, std::string_view instance_id);

// One packet read and decoded. A Dropped packet gives no values (an empty list, or a
// block without values) and adds what it lost to `samples_lost` when given.
vesk::Result<std::optional<std::vector<ZeRezediFloatValues>>> read_float_samples(
    vesk::SensorHandle& handle, const MeasurementLayout& layout, std::uint32_t* samples_lost = nullptr);
vesk::Result<std::optional<ZeRezediIntValues>> read_int_samples(vesk::SensorHandle& handle,
                                                                std::uint32_t* samples_lost = nullptr);

// Up to kMaxPacketsPerRead float packets gathered into one read; stops early when
// nothing more waits, or once the transport's time-out has passed with values in hand.
// Dropped packets are counted in `samples_lost` and reading goes on past them.
vesk::Result<ZeRezediSamples> read_samples(vesk::SensorHandle& handle, const MeasurementLayout& layout,
                                           const util::Clock& clock);

}  // namespace vesk_core::sensors::zerezedi
