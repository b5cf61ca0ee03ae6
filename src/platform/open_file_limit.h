// The process's limit of open descriptors.
#pragma once

#include <cstdint>

#include "util/expected.h"

namespace vesk_core::platform {

struct OpenFileLimit {
  std::uint64_t soft;
  std::uint64_t hard;
};

// Raises the soft limit to the hard one (a server with many clients needs more than
// the usual 1024); the limits afterwards, or the system error number.
util::Expected<OpenFileLimit, int> raise_open_file_limit();

}  // namespace vesk_core::platform
