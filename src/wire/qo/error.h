// The error kind of the Qo sensor family, carried by VeskError::QoSensorDeviceError.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/debug_text.h"

namespace vesk_core::wire::qo {

class QoSensorError {
 public:
  enum class Kind : std::uint8_t {
    ReadError,           // text
    NoBytes,
    Timeout,
    SamplerStopped,      // text
    Other,               // text
    CommandResponse,     // text
    InquiryResponse,     // text
    BootLoaderResponse,  // text
    FailedUpdate,
    FirmwareFormat,
    SendEventError,
    DeviceLocked,
  };

  static QoSensorError ReadError(std::string text) { return {Kind::ReadError, std::move(text)}; }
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

  Kind kind() const { return kind_; }
  // The text of a text-carrying kind; empty otherwise.
  const std::string& text() const { return text_; }
  static bool has_text(Kind kind);

  bool operator==(const QoSensorError&) const = default;

 private:
  QoSensorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

std::string_view kind_name(QoSensorError::Kind kind);
void fmt_debug(util::DebugWriter& w, const QoSensorError& error);

}  // namespace vesk_core::wire::qo
