// The text of an operating-system error, as log files and clients show it.
#pragma once

#include <string>
#include <system_error>

namespace vesk_core::util {

// Its message and " (os error N)"; an error of another category keeps its own message.
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& error);

}  // namespace vesk_core::util
