// The Ze Rezedi wire vocabulary: USB ids, packet markers and sizes, and the payloads
// of the commands the service sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire/zerezedi/usb_ids.h"

namespace vesk_core::sensors::zerezedi {

// Byte 0 of every command packet.
inline constexpr std::uint8_t kCommandPacketStart = 0x58;
// Start byte, length, sequence number and checksum before the payload.
inline constexpr std::size_t kCommandHeaderSize = 4;
// Byte 0 of a measurement packet.
inline constexpr std::uint8_t kMeasurementPacketStart = 0x20;
// Replies carry their record or value from this byte on.
inline constexpr std::size_t kReplyHeaderSize = 6;
// Byte 0 of the device's replies; an INIT reply with another needs flushing.
inline constexpr std::uint8_t kReplyPacketStart = 0xB8;
inline constexpr std::uint8_t kInitReplyStart = kReplyPacketStart;
// A whole GET_DEVICE_INFO reply: header and the 152-byte record.
inline constexpr std::size_t kDeviceInfoReplySize = 158;

// Command codes: the first payload byte.
enum class CommandCode : std::uint8_t {
  Init = 0x1A,
  GetStatus = 0x10,
  GetDeviceInfo = 0x55,
  GetAvailableSensorMask = 0x51,
  GetSensorInfo = 0x50,
  GetDefaultSensorMask = 0x56,
  SetMeasurementPeriod = 0x1B,
  StartMeasurements = 0x18,
  StopMeasurements = 0x19,
  Disconnect = 0x54,
};

inline constexpr std::array<std::uint8_t, 21> kInitPayload = {
    0x1A, 0xA5, 0x4A, 0x06, 0x49, 0x07, 0x48, 0x08, 0x47, 0x09, 0x46,
    0x0A, 0x45, 0x0B, 0x44, 0x0C, 0x43, 0x0D, 0x42, 0x0E, 0x41};
inline constexpr std::array<std::uint8_t, 1> kGetStatusPayload = {0x10};
inline constexpr std::array<std::uint8_t, 1> kGetDeviceInfoPayload = {0x55};
inline constexpr std::array<std::uint8_t, 1> kGetAvailableSensorMaskPayload = {0x51};
inline constexpr std::array<std::uint8_t, 1> kGetDefaultSensorMaskPayload = {0x56};
inline constexpr std::array<std::uint8_t, 7> kStopMeasurementsPayload = {0x19, 0xFF, 0x00, 0xFF,
                                                                          0xFF, 0xFF, 0xFF};
inline constexpr std::array<std::uint8_t, 1> kDisconnectPayload = {0x54};

std::vector<std::uint8_t> get_sensor_info_payload(std::uint8_t sensor_number);
std::vector<std::uint8_t> set_measurement_period_payload(std::uint32_t period_us);
std::vector<std::uint8_t> start_measurements_payload(std::uint32_t sensor_mask);

}  // namespace vesk_core::sensors::zerezedi
