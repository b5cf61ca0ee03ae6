/*
 * Gives Qo sensor errors their debug text: the bare kind name, or the name with the text in
 * parentheses for kinds that carry one.
 */
#include "wire/qo/error.h"

namespace vesk_core::wire::qo {

bool QoSensorError::has_text(Kind kind) {
  switch (kind) {
    case Kind::ReadError:
    case Kind::SamplerStopped:
    case Kind::Other:
    case Kind::CommandResponse:
    case Kind::InquiryResponse:
    case Kind::BootLoaderResponse:
      return true;
    default:
      return false;
  }
}

std::string_view kind_name(QoSensorError::Kind kind) {
  // Indexed by the enumerator's value, so the order must follow Kind: Timeout is 2 and reads
  // names[2]. A kind appended without a name would read past the end.
  static constexpr std::string_view names[] = {
      "ReadError",       "NoBytes",         "Timeout",
      "SamplerStopped",  "Other",           "CommandResponse",
      "InquiryResponse", "BootLoaderResponse", "FailedUpdate",
      "FirmwareFormat",  "SendEventError",  "DeviceLocked",
  };
  return names[static_cast<std::size_t>(kind)];
}

void fmt_debug(util::DebugWriter& w, const QoSensorError& error) {
  if (QoSensorError::has_text(error.kind())) {
    w.tuple(kind_name(error.kind())).field(error.text()).finish();
  } else {
    w.raw(kind_name(error.kind()));
  }
}

}  // namespace vesk_core::wire::qo
