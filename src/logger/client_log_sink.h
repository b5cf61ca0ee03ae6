// The logger's second output: every record of level Info or above becomes a Log
// event on server_events, so every client receives a copy of the log.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "log/log.h"
#include "util/channel.h"
#include "wire/events.h"

namespace vesk_core::logger {

// The sending end of server_events that the logger shares, guarded by its mutex.
struct SharedEventSender {
  explicit SharedEventSender(util::Sender<wire::ServerEvent> sender) : sender(std::move(sender)) {}
  std::mutex mutex;
  util::Sender<wire::ServerEvent> sender;
};

inline std::shared_ptr<SharedEventSender> share_event_sender(
    util::Sender<wire::ServerEvent> sender) {
  return std::make_shared<SharedEventSender>(std::move(sender));
}

// The Log event of one record: RFC 3339 local time, level name, file or "<NoFile>",
// line or "0", message.
wire::event::Log log_event(const util::WallTime& now, const Record& record);

class ClientLogSink final : public Sink {
 public:
  explicit ClientLogSink(std::shared_ptr<SharedEventSender> events) : events_(std::move(events)) {}
  // Debug and Trace records are dropped; a closed channel drops the event silently.
  void write(const util::WallTime& now, const Record& record) override;

 private:
  std::shared_ptr<SharedEventSender> events_;
};

}  // namespace vesk_core::logger
