#include "logger/client_log_sink.h"

#include "logger/log_time.h"

namespace vesk_core::logger {

wire::event::Log log_event(const util::WallTime& now, const Record& record) {
  return wire::event::Log{
      rfc3339_millis(now),
      std::string(level_name(record.level)),
      record.file != nullptr ? std::string(record.file) : std::string("<NoFile>"),
      std::to_string(record.line.value_or(0)),
      std::string(record.message),
  };
}

void ClientLogSink::write(const util::WallTime& now, const Record& record) {
  if (record.level > Level::Info) return;
  auto event = wire::ServerEvent::ok(log_event(now, record));
  // Events enter the channel in the order the writers take the lock. The facade
  // keeps anything logged during the send from coming back here.
  std::lock_guard lock(events_->mutex);
  (void)events_->sender.send(std::move(event));
}

}  // namespace vesk_core::logger
