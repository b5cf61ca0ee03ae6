// The text of a caught exception, for logs and errors.
#pragma once

#include <exception>
#include <string>

namespace vesk_core::util {

// Its what(), or "unknown exception" for one that is not a std::exception.
std::string exception_text(std::exception_ptr error);

}  // namespace vesk_core::util
