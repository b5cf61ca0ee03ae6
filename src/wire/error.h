// VeskError: the one error type of the service. Foreign errors are converted where
// they arise and keep only their text; family errors travel as typed payloads.
// Its display text is its debug text, which reaches log files and clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "util/channel.h"
#include "util/clock.h"
#include "util/debug_text.h"
#include "util/expected.h"
#include "wire/qo/error.h"
#include "wire/sensor_transport.h"
#include "wire/zerezedi/error.h"

namespace vesk_core::wire {

enum class SensorOpenErrorKind : std::uint8_t {
  BootProtocol,
  NoFirmwareFile,
  InvalidFirmware,
  DeviceMissingFirmware,
  Crc,
  InvalidHeader,
};

// What a sensor sent cannot be taken as a whole report or packet: a first HID read
// shorter than a packet's start, or a report whose chunk length is more than a report
// holds. `expected`: the bytes such a start needs, or a report holds at most.
struct IncompleteRead {
  std::uint16_t expected;
  bool operator==(const IncompleteRead&) const = default;
};

enum class VeskErrorKind : std::uint8_t {
  WebsocketError,
  NotFound,
  WouldBlock,
  SensorNotSampling,
  InvalidParameters,
  WebsocketServerError,
  InvalidSensorBackend,
  SensorNotReadyToConnect,
  SensorHasDisconnected,    // text: the sensor's id
  SensorDataParseIntError,  // text
  SensorReadTimeout,        // optional duration
  IncompleteRead,           // IncompleteRead: a report or packet that cannot be whole
  Win,                      // text
  UsbAllocLayoutError,
  UsbLibusbError,           // text
  ResponseDecodeError,      // text
  HidApiErrorString,        // text
  BleSubsystemError,        // text
  BleSensorNotFound,
  QoSensorDeviceError,      // QoSensorError
  QoSensorSampleError,      // text
  QoSensorRebooting,
  ZeRezediError,            // ZeRezediErrorKind
  RozarorUraError,          // text
  RozarorUraNotCalibrated,
  SensorOpenError,          // SensorOpenErrorKind
  FailedUpdateDeviceChanged,
  FailedUpdateDeviceMissing,
  SensorStartTimeError,     // text
  BackendNotAvailable,      // SensorTransport
  BackendFailed,            // text
  VeskUiEventLoopError,     // text
  SystemIoError,            // text
  ThreadClosed,
  UnknownOrOther,           // text
  DeviceLockedByAnotherProcess,
  // A transfer failed on the link (a transaction error, babble) and its bytes are lost;
  // those before and after it are not. The reader resynchronises; no text shows it.
  TransferLost,
};

std::string_view kind_name(VeskErrorKind kind);
std::string_view kind_name(SensorOpenErrorKind kind);

class VeskError {
 public:
  using Payload = std::variant<std::monostate, std::string, wire::qo::QoSensorError, wire::zerezedi::ZeRezediErrorKind,
                               SensorOpenErrorKind, SensorTransport,
                               std::optional<util::Duration>, wire::IncompleteRead>;

  static VeskError WebsocketError() { return VeskError(VeskErrorKind::WebsocketError); }
  static VeskError NotFound() { return VeskError(VeskErrorKind::NotFound); }
  static VeskError WouldBlock() { return VeskError(VeskErrorKind::WouldBlock); }
  static VeskError SensorNotSampling() { return VeskError(VeskErrorKind::SensorNotSampling); }
  static VeskError InvalidParameters() { return VeskError(VeskErrorKind::InvalidParameters); }
  static VeskError WebsocketServerError() { return VeskError(VeskErrorKind::WebsocketServerError); }
  static VeskError InvalidSensorBackend() { return VeskError(VeskErrorKind::InvalidSensorBackend); }
  static VeskError SensorNotReadyToConnect() { return VeskError(VeskErrorKind::SensorNotReadyToConnect); }
  static VeskError SensorHasDisconnected(std::string id) { return {VeskErrorKind::SensorHasDisconnected, std::move(id)}; }
  static VeskError SensorDataParseIntError(std::string text) { return {VeskErrorKind::SensorDataParseIntError, std::move(text)}; }
  static VeskError SensorReadTimeout(std::optional<util::Duration> timeout) { return {VeskErrorKind::SensorReadTimeout, timeout}; }
  static VeskError IncompleteRead(std::uint16_t expected) { return {VeskErrorKind::IncompleteRead, wire::IncompleteRead{expected}}; }
  static VeskError Win(std::string text) { return {VeskErrorKind::Win, std::move(text)}; }
  static VeskError UsbAllocLayoutError() { return VeskError(VeskErrorKind::UsbAllocLayoutError); }
  static VeskError UsbLibusbError(std::string text) { return {VeskErrorKind::UsbLibusbError, std::move(text)}; }
  static VeskError ResponseDecodeError(std::string text) { return {VeskErrorKind::ResponseDecodeError, std::move(text)}; }
  static VeskError HidApiErrorString(std::string text) { return {VeskErrorKind::HidApiErrorString, std::move(text)}; }
  static VeskError BleSubsystemError(std::string text) { return {VeskErrorKind::BleSubsystemError, std::move(text)}; }
  static VeskError BleSensorNotFound() { return VeskError(VeskErrorKind::BleSensorNotFound); }
  static VeskError QoSensorDeviceError(wire::qo::QoSensorError error) { return {VeskErrorKind::QoSensorDeviceError, std::move(error)}; }
  static VeskError QoSensorSampleError(std::string text) { return {VeskErrorKind::QoSensorSampleError, std::move(text)}; }
  static VeskError QoSensorRebooting() { return VeskError(VeskErrorKind::QoSensorRebooting); }
  static VeskError ZeRezediError(wire::zerezedi::ZeRezediErrorKind error) { return {VeskErrorKind::ZeRezediError, std::move(error)}; }
  static VeskError RozarorUraError(std::string text) { return {VeskErrorKind::RozarorUraError, std::move(text)}; }
  static VeskError RozarorUraNotCalibrated() { return VeskError(VeskErrorKind::RozarorUraNotCalibrated); }
  static VeskError SensorOpenError(SensorOpenErrorKind kind) { return {VeskErrorKind::SensorOpenError, kind}; }
  static VeskError FailedUpdateDeviceChanged() { return VeskError(VeskErrorKind::FailedUpdateDeviceChanged); }
  static VeskError FailedUpdateDeviceMissing() { return VeskError(VeskErrorKind::FailedUpdateDeviceMissing); }
  static VeskError SensorStartTimeError(std::string text) { return {VeskErrorKind::SensorStartTimeError, std::move(text)}; }
  static VeskError BackendNotAvailable(SensorTransport transport) { return {VeskErrorKind::BackendNotAvailable, transport}; }
  static VeskError BackendFailed(std::string text) { return {VeskErrorKind::BackendFailed, std::move(text)}; }
  static VeskError VeskUiEventLoopError(std::string text) { return {VeskErrorKind::VeskUiEventLoopError, std::move(text)}; }
  static VeskError SystemIoError(std::string text) { return {VeskErrorKind::SystemIoError, std::move(text)}; }
  static VeskError ThreadClosed() { return VeskError(VeskErrorKind::ThreadClosed); }
  static VeskError UnknownOrOther(std::string text) { return {VeskErrorKind::UnknownOrOther, std::move(text)}; }
  static VeskError DeviceLockedByAnotherProcess() { return VeskError(VeskErrorKind::DeviceLockedByAnotherProcess); }
  static VeskError TransferLost() { return VeskError(VeskErrorKind::TransferLost); }

  VeskErrorKind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }
  // The text payload; empty for variants without one.
  const std::string& text() const;

  bool operator==(const VeskError&) const = default;

 private:
  explicit VeskError(VeskErrorKind kind) : kind_(kind) {}
  VeskError(VeskErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  VeskErrorKind kind_;
  Payload payload_;
};

template <class T>
using Result = util::Expected<T, VeskError>;

inline util::Unexpected<VeskError> fail(VeskError error) {
  return util::Unexpected<VeskError>(std::move(error));
}

void fmt_debug(util::DebugWriter& w, const VeskError& error);
void fmt_debug(util::DebugWriter& w, SensorOpenErrorKind kind);
std::string error_to_debug_string(VeskError error);

// Conversions of foreign errors; each keeps only the foreign error's text.
VeskError from_io_error(const std::error_code& error);
VeskError from_io_error(std::string_view text);
// An operating-system call failed (errno): Win with its text.
VeskError from_os_error(int errnum);
VeskError from_hid_error(std::string_view text);
VeskError from_decode_error(std::string_view text);

// A failed send of a backend command or response.
template <class T>
VeskError from_send_error(const util::SendError<T>&) {
  return VeskError::BackendFailed(std::string(util::kSendErrorText));
}
// A failed send of a sensor id on sensor_disconnects.
VeskError from_string_send_error(const util::SendError<std::string>&);

}  // namespace vesk_core::wire

template <>
struct fmt::formatter<vesk_core::wire::VeskError>
    : vesk_core::util::DisplayAsDebug<vesk_core::wire::VeskError> {};
