// Text from a fixed-size, NUL-terminated byte field of a device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/expected.h"

namespace vesk_core::util {

// Why a field held no text; `text` is the line a caller logs.
struct CStringFault {
  enum class Kind : std::uint8_t {
    NoCString,    // the field is empty or has no NUL
    InvalidUtf8,  // the bytes before the NUL are not UTF-8
  };
  Kind kind;
  std::string text;
};

// The bytes before the first NUL as UTF-8 text, or why there is none.
Expected<std::string, CStringFault> extract_c_string(std::vector<std::uint8_t> bytes);

}  // namespace vesk_core::util
