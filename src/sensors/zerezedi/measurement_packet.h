// Reading and decoding the measurement packets a sampling Ze Rezedi device streams.
//
// Every offset is checked against the packet: a packet too short for its header or
// for the values its count announces gives no values, and a sensor number without one
// of the device's slots is left out like a missing sensor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend/sensor.h"
#include "sensors/zerezedi/zr_measurement.h"
#include "util/clock.h"
#include "wire/error.h"
#include "wire/zerezedi/zr_sensor.h"

namespace vesk_core::sensors::zerezedi {

// A sample read takes every packet waiting: it waits this long for the next one, and
// reads for at most kReadTimeBudget, so that a sensor sending faster than it can be
// read does not hold its task.
inline constexpr util::Duration kNextPacketWait = std::chrono::milliseconds(1);
inline constexpr util::Duration kReadTimeBudget = std::chrono::milliseconds(25);

// What a read passed over: the samples the sensor said it lost, and packets of sensors
// other than the enabled ones.
struct PacketTally {
  std::uint32_t samples_lost = 0;
  std::uint32_t foreign_packets = 0;
};

// What decoding needs of the device: its enabled sensors and the slots of its sensors.
struct MeasurementLayout {
  std::uint32_t enabled_sensor_mask = 0;
  std::span<const std::optional<wire::zerezedi::ZRSensor>> sensor_slots;  // indexed by sensor number
};

using Packet = std::vector<std::uint8_t>;

// One whole measurement packet; nothing when nothing usable arrived within `wait` (the
// transport's own time-out when absent). StartTime packets are skipped. Errors: the
// transport's, IncompleteRead (a 1-4 byte start), DeviceResponseError (more bytes than
// the packet's length), SensorReadTimeout (the rest of a packet did not come).
wire::Result<std::optional<Packet>> read_samples_packet(backend::SensorHandle& handle,
                                                        std::optional<util::Duration> wait = std::nullopt);

// The clamped float blocks of a float packet, in sensor order; nothing for a packet
// that carries no float values. A packet of sensors other than the enabled ones (a
// mask that differs, or one sensor not enabled) gives an empty list and is counted in
// `tally` when given.
wire::Result<std::optional<std::vector<ZeRezediFloatValues>>> decode_float_packet(std::span<const std::uint8_t> packet,
                                                                                 const MeasurementLayout& layout,
                                                                                 std::string_view instance_id,
                                                                                 PacketTally* tally = nullptr);
// The values of an integer packet; nothing for any other packet.
std::optional<ZeRezediIntValues> decode_int_packet(std::span<const std::uint8_t> packet, std::string_view instance_id);

// The samples a Dropped packet (sensor number at 6, samples lost at 7) says were lost;
// nothing for any other packet. A Dropped packet too short for its header loses none.
std::optional<std::uint32_t> samples_lost_in(std::span<const std::uint8_t> packet, std::string_view instance_id);

// The values a device streams: float packets for every type but the drop counter,
// whose packets carry integer counts. A packet of the other kind is passed over.
enum class SampleKind : std::uint8_t { Float, Int };

// One packet read and decoded. A Dropped packet gives no values (an empty list, or a
// block without values) and adds what it lost to the tally when given.
wire::Result<std::optional<std::vector<ZeRezediFloatValues>>> read_float_samples(
    backend::SensorHandle& handle, const MeasurementLayout& layout, PacketTally* tally = nullptr,
    std::optional<util::Duration> wait = std::nullopt);
wire::Result<std::optional<ZeRezediIntValues>> read_int_samples(backend::SensorHandle& handle,
                                                                std::uint32_t* samples_lost = nullptr,
                                                                std::optional<util::Duration> wait = std::nullopt);

// Every packet of `kind` waiting, gathered into one read: it stops when no packet comes
// within kNextPacketWait, or once kReadTimeBudget has passed. Dropped and foreign
// packets are counted and reading goes on past them, as past a packet without values.
// A packet cut short after others were read ends the read with what it had. Float
// reads give float_values (possibly empty); integer reads give int_values (possibly
// empty) when any packet came.
wire::Result<ZeRezediSamples> read_samples(backend::SensorHandle& handle, const MeasurementLayout& layout,
                                           const util::Clock& clock, SampleKind kind = SampleKind::Float);

}  // namespace vesk_core::sensors::zerezedi
