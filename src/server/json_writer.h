// Moved to util/json_writer.h; this header stays for one transition.
#pragma once

#include "util/json_writer.h"

namespace vesk_core::server {
using util::JsonWriter;
}  // namespace vesk_core::server
