// The error kind of the Qo sensor family, carried by VeskError::QoSensorDeviceError.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/kind_error.h"

namespace vesk_core::wire::qo {

// Describes the Qo sensor errors as data for the shared KindError base: the kinds, their names and
// which of them carry text. QoSensorError adds one factory per kind on top, and its private
// constructor leaves those factories as the way to pair a kind with a text. A new kind therefore
// needs an enumerator, a name at the same position, a factory and, if it carries text, an entry in
// kWithText.
struct QoSensorErrorKinds {
  enum class Kind : std::uint8_t {
    ReadError,
    NoBytes,
    Timeout,
    SamplerStopped,
    Other,
    CommandResponse,
    InquiryResponse,
    BootLoaderResponse,
    FailedUpdate,
    FirmwareFormat,
    SendEventError,
    DeviceLocked,
  };
  // Position equals the enumerator's value. With the size fixed at 12, a surplus name fails to
  // compile, but a missing one leaves an empty name at the end.
  static constexpr std::array<std::string_view, 12> kNames = {
      "ReadError",       "NoBytes",            "Timeout",
      "SamplerStopped",  "Other",              "CommandResponse",
      "InquiryResponse", "BootLoaderResponse", "FailedUpdate",
      "FirmwareFormat",  "SendEventError",     "DeviceLocked",
  };
  // The size is deduced, so a kind left out here raises no compile error.
  static constexpr std::array kWithText = {Kind::ReadError,       Kind::SamplerStopped,  Kind::Other,
                                           Kind::CommandResponse, Kind::InquiryResponse, Kind::BootLoaderResponse};
};

class QoSensorError : public util::KindError<QoSensorErrorKinds> {
 public:
  static QoSensorError ReadError(std::string text) { return {Kind::ReadError, std::move(text)}; }
  // Kinds without text pass an empty string, so two errors of such a kind do not differ in text.
  static QoSensorError NoBytes() { return {Kind::NoBytes, {}}; }
  static QoSensorError Timeout() { return {Kind::Timeout, {}}; }
  static QoSensorError SamplerStopped(std::string text) { return {Kind::SamplerStopped, std::move(text)}; }
  static QoSensorError Other(std::string text) { return {Kind::Other, std::move(text)}; }
  static QoSensorError CommandResponse(std::string text) { return {Kind::CommandResponse, std::move(text)}; }
  static QoSensorError InquiryResponse(std::string text) { return {Kind::InquiryResponse, std::move(text)}; }
  static QoSensorError BootLoaderResponse(std::string text) { return {Kind::BootLoaderResponse, std::move(text)}; }
  static QoSensorError FailedUpdate() { return {Kind::FailedUpdate, {}}; }
  static QoSensorError FirmwareFormat() { return {Kind::FirmwareFormat, {}}; }
  static QoSensorError SendEventError() { return {Kind::SendEventError, {}}; }
  static QoSensorError DeviceLocked() { return {Kind::DeviceLocked, {}}; }

  bool operator==(const QoSensorError&) const = default;

 private:
  QoSensorError(Kind kind, std::string text) : KindError(kind, std::move(text)) {}
};

}  // namespace vesk_core::wire::qo
