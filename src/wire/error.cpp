/*
 * Names the error kinds, writes errors as debug text and builds VeskError values from failures of
 * the system, HID, decoding and channels. A kind's name comes from a table indexed by its enum
 * value, and fmt_debug lets the payload's type decide what follows that name. The from_ functions
 * each settle on one kind and keep the cause as text of their own.
 */
#include "wire/error.h"

#include <cstring>

#include "util/os_error.h"

namespace vesk_core::wire {

std::string_view kind_name(VeskErrorKind kind) {
  // Must follow the order of VeskErrorKind, as the enum value is the index.
  static constexpr std::string_view names[] = {
      "WebsocketError",
      "NotFound",
      "WouldBlock",
      "SensorNotSampling",
      "InvalidParameters",
      "WebsocketServerError",
      "InvalidSensorBackend",
      "SensorNotReadyToConnect",
      "SensorHasDisconnected",
      "SensorDataParseIntError",
      "SensorReadTimeout",
      "IncompleteRead",
      "Win",
      "UsbAllocLayoutError",
      "UsbLibusbError",
      "ResponseDecodeError",
      "HidApiErrorString",
      "BleSubsystemError",
      "BleSensorNotFound",
      "QoSensorDeviceError",
      "QoSensorSampleError",
      "QoSensorRebooting",
      "ZeRezediError",
      "RozarorUraError",
      "RozarorUraNotCalibrated",
      "SensorOpenError",
      "FailedUpdateDeviceChanged",
      "FailedUpdateDeviceMissing",
      "SensorStartTimeError",
      "BackendNotAvailable",
      "BackendFailed",
      "VeskUiEventLoopError",
      "SystemIoError",
      "ThreadClosed",
      "UnknownOrOther",
      "DeviceLockedByAnotherProcess",
      "TransferLost",
  };
  // Checks the count, not the order, and relies on TransferLost being the last enumerator: a kind
  // added after it would escape the check.
  static_assert(std::size(names) == static_cast<std::size_t>(VeskErrorKind::TransferLost) + 1);
  return names[static_cast<std::size_t>(kind)];
}

std::string_view kind_name(SensorOpenErrorKind kind) {
  static constexpr std::string_view names[] = {
      "BootProtocol", "NoFirmwareFile", "InvalidFirmware", "DeviceMissingFirmware", "Crc",
      "InvalidHeader",
  };
  // A new kind needs its name at the position of its enum value.
  return names[static_cast<std::size_t>(kind)];
}

const std::string& VeskError::text() const {
  // Gives errors without a text payload something to refer to that outlives the call. Otherwise
  // the reference points into the error itself and is valid only as long as its payload.
  static const std::string none;
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : none;
}

void fmt_debug(util::DebugWriter& w, SensorOpenErrorKind kind) { w.raw(kind_name(kind)); }

void fmt_debug(util::DebugWriter& w, const VeskError& error) {
  const std::string_view name = kind_name(error.kind());
  std::visit(
      [&](const auto& payload) {
        using P = std::decay_t<decltype(payload)>;
        // No payload gives the bare name and IncompleteRead a named field; other payloads are
        // written as a single unnamed value.
        if constexpr (std::is_same_v<P, std::monostate>) {
          w.raw(name);
        } else if constexpr (std::is_same_v<P, IncompleteRead>) {
          w.record(name).field("expected", payload.expected).finish();
        } else {
          w.tuple(name).field(payload).finish();
        }
      },
      error.payload());
}

std::string error_to_debug_string(VeskError error) { return util::debug_string(error); }

VeskError from_io_error(const std::error_code& error) {
  return VeskError::SystemIoError(util::os_error_text(error));
}

VeskError from_io_error(std::string_view text) { return VeskError::SystemIoError(std::string(text)); }

// A bare errno becomes Win, whereas a std::error_code becomes SystemIoError.
VeskError from_os_error(int errnum) { return VeskError::Win(util::os_error_text(errnum)); }

VeskError from_hid_error(std::string_view text) {
  return VeskError::HidApiErrorString(std::string(text));
}

VeskError from_decode_error(std::string_view text) {
  return VeskError::ResponseDecodeError(std::string(text));
}

// The string that couldn't be sent is dropped; the error carries only the fixed text.
VeskError from_string_send_error(const util::SendError<std::string>&) {
  return VeskError::UnknownOrOther(std::string(util::kSendErrorText));
}

}  // namespace vesk_core::wire
