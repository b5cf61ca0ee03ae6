// Moved to util/json_reader.h; this header stays for one transition.
#pragma once

#include "util/json_reader.h"

namespace vesk_core::server {
using util::json_fault_text;
using util::json_position;
using util::JsonFault;
using util::JsonKind;
using util::JsonNumber;
using util::JsonPosition;
using util::JsonReader;
using util::JsonResult;
using util::JsonSpan;
}  // namespace vesk_core::server
