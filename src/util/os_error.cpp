/*
 * Formats system and generic errors alike, as the system category's message with the number;
 * errors of other categories give their message without a number.
 */
#include "util/os_error.h"

#include <fmt/format.h>

namespace vesk_core::util {

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace vesk_core::util
