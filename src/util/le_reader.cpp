/*
 * Turns the failure a reader has recorded into one line of text, or nothing if there is none.
 */
#include "util/le_reader.h"

#include <fmt/format.h>

namespace vesk_core::util {

std::optional<std::string> LeReader::finish() const {
  if (!failure_) return std::nullopt;
  return fmt::format("record ends at byte {}: a field at offset {} needs {} bytes", bytes_.size(),
                     failure_->offset, failure_->wanted);
}

}  // namespace vesk_core::util
