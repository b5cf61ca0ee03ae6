/*
 * Rethrows the stored exception to reach its message; `error` must not be null.
 */
#include "util/exception_text.h"

namespace vesk_core::util {

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace vesk_core::util
