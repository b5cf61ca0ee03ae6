// Captures every log record while it lives (all levels admitted), then restores the
// logger that was installed before.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"

namespace vesk_test {

struct CapturedRecord {
  vesk_core::logger::Level level;
  std::string target;
  std::string file;
  std::optional<std::uint32_t> line;
  std::string message;
};

class LogCapture {
 public:
  explicit LogCapture(vesk_core::logger::Level level = vesk_core::logger::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Messages of the given level, in order.
  std::vector<std::string> messages(vesk_core::logger::Level level) const;
  // Every message, in order, as "LEVEL message".
  std::vector<std::string> lines() const;
  bool contains(vesk_core::logger::Level level, const std::string& message) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  vesk_core::logger::LoggerConfig previous_;
};

}  // namespace vesk_test
