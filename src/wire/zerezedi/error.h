// The error kind of the Ze Rezedi family, carried by VeskError::ZeRezediError.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/kind_error.h"

namespace vesk_core::wire::zerezedi {

// The description of this family that KindError is instantiated with: the kinds, their names and
// which of them carry a text.
struct ZeRezediErrorKinds {
  enum class Kind : std::uint8_t {
    InitialisationFailed,
    DeviceClosed,
    UsbConnection,
    UnsupportedMode,
    DeviceNotSampling,
    OtherError,
    DeviceResponseError,
    UnknownError,
  };
  // Listed in the order of Kind. The size is fixed at 8, so a forgotten name would leave an empty
  // entry at the end without a compile error.
  static constexpr std::array<std::string_view, 8> kNames = {
      "InitialisationFailed", "DeviceClosed", "UsbConnection",       "UnsupportedMode",
      "DeviceNotSampling",    "OtherError",   "DeviceResponseError", "UnknownError",
  };
  // The same five kinds whose factories below take a text; a new kind with a text belongs in both
  // places.
  static constexpr std::array kWithText = {Kind::DeviceClosed, Kind::UsbConnection, Kind::UnsupportedMode,
                                           Kind::OtherError, Kind::DeviceResponseError};
};

// New values come from the named factories, as the constructor is private. This ties each kind to
// its shape: those without a text get an empty string.
class ZeRezediErrorKind : public util::KindError<ZeRezediErrorKinds> {
 public:
  static ZeRezediErrorKind InitialisationFailed() { return {Kind::InitialisationFailed, {}}; }
  static ZeRezediErrorKind DeviceClosed(std::string text) { return {Kind::DeviceClosed, std::move(text)}; }
  static ZeRezediErrorKind UsbConnection(std::string text) { return {Kind::UsbConnection, std::move(text)}; }
  static ZeRezediErrorKind UnsupportedMode(std::string text) { return {Kind::UnsupportedMode, std::move(text)}; }
  static ZeRezediErrorKind DeviceNotSampling() { return {Kind::DeviceNotSampling, {}}; }
  static ZeRezediErrorKind OtherError(std::string text) { return {Kind::OtherError, std::move(text)}; }
  static ZeRezediErrorKind DeviceResponseError(std::string text) { return {Kind::DeviceResponseError, std::move(text)}; }
  static ZeRezediErrorKind UnknownError() { return {Kind::UnknownError, {}}; }

  // The class adds no members, so this is the comparison of the KindError base.
  bool operator==(const ZeRezediErrorKind&) const = default;

 private:
  ZeRezediErrorKind(Kind kind, std::string text) : KindError(kind, std::move(text)) {}
};

}  // namespace vesk_core::wire::zerezedi
