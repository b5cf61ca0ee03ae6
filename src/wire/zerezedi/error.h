// The error kind of the Ze Rezedi family, carried by VeskError::ZeRezediError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/debug_text.h"

namespace vesk_core::wire::zerezedi {

class ZeRezediErrorKind {
 public:
  enum class Kind : std::uint8_t {
    InitialisationFailed,
    DeviceClosed,         // text
    UsbConnection,        // text
    UnsupportedMode,      // text
    DeviceNotSampling,
    OtherError,           // text
    DeviceResponseError,  // text
    UnknownError,
  };

  static ZeRezediErrorKind InitialisationFailed() { return {Kind::InitialisationFailed, {}}; }
  static ZeRezediErrorKind DeviceClosed(std::string text) { return {Kind::DeviceClosed, std::move(text)}; }
  static ZeRezediErrorKind UsbConnection(std::string text) { return {Kind::UsbConnection, std::move(text)}; }
  static ZeRezediErrorKind UnsupportedMode(std::string text) { return {Kind::UnsupportedMode, std::move(text)}; }
  static ZeRezediErrorKind DeviceNotSampling() { return {Kind::DeviceNotSampling, {}}; }
  static ZeRezediErrorKind OtherError(std::string text) { return {Kind::OtherError, std::move(text)}; }
  static ZeRezediErrorKind DeviceResponseError(std::string text) { return {Kind::DeviceResponseError, std::move(text)}; }
  static ZeRezediErrorKind UnknownError() { return {Kind::UnknownError, {}}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  static bool has_text(Kind kind);

  bool operator==(const ZeRezediErrorKind&) const = default;

 private:
  ZeRezediErrorKind(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

std::string_view kind_name(ZeRezediErrorKind::Kind kind);
void fmt_debug(util::DebugWriter& w, const ZeRezediErrorKind& error);

}  // namespace vesk_core::wire::zerezedi
