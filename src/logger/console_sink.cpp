/*
 * Writes each record as one line and flushes it at once; the mutex keeps lines whole and guards
 * the reused buffer line_.
 */
#include "logger/console_sink.h"

#include "logger/log_line.h"

namespace vesk_core::logger {

void ConsoleSink::write(const util::WallTime& now, const Record& record) {
  std::lock_guard lock(mutex_);
  line_.clear();
  format_log_line(line_, now, record);
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), stream_);
  std::fflush(stream_);
}

void ConsoleSink::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(stream_);
}

}  // namespace vesk_core::logger
