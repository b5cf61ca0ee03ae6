/*
 * Turns an error kind of the Ze Rezedi family into debug text: the bare name, or the name with its
 * text for kinds that carry one.
 */
#include "wire/zerezedi/error.h"

namespace vesk_core::wire::zerezedi {

bool ZeRezediErrorKind::has_text(Kind kind) {
  switch (kind) {
    case Kind::DeviceClosed:
    case Kind::UsbConnection:
    case Kind::UnsupportedMode:
    case Kind::OtherError:
    case Kind::DeviceResponseError:
      return true;
    default:
      return false;
  }
}

// The enum value is the index, so the names must follow the order of Kind.
std::string_view kind_name(ZeRezediErrorKind::Kind kind) {
  static constexpr std::string_view names[] = {
      "InitialisationFailed", "DeviceClosed", "UsbConnection",       "UnsupportedMode",
      "DeviceNotSampling",    "OtherError",   "DeviceResponseError", "UnknownError",
  };
  return names[static_cast<std::size_t>(kind)];
}

void fmt_debug(util::DebugWriter& w, const ZeRezediErrorKind& error) {
  if (ZeRezediErrorKind::has_text(error.kind())) {
    w.tuple(kind_name(error.kind())).field(error.text()).finish();
  } else {
    w.raw(kind_name(error.kind()));
  }
}

}  // namespace vesk_core::wire::zerezedi
