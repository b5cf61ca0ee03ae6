/*
 * Installs a logger configuration with a sink of its own that copies each record it receives into
 * a vector, and puts the previous configuration back on destruction. Logging threads and the test
 * both reach that vector, so both sides take the sink's mutex. The filtering readers work on the
 * copy that records() returns, so they hold no lock while they search or format.
 */
#include "support/log_capture.h"

#include <algorithm>

namespace vesk_test {

using vesk_core::logger::Level;

class LogCapture::Sink final : public vesk_core::logger::Sink {
 public:
  void write(const vesk_core::util::WallTime&, const vesk_core::logger::Record& r) override {
    std::lock_guard lock(mutex);
    // A record without a file gets an empty name, since a string cannot be built from a null
    // pointer.
    records.push_back({r.level, std::string(r.target), r.file ? r.file : "", r.line,
                       std::string(r.message)});
  }
  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
};

LogCapture::LogCapture(Level level)
    : sink_(std::make_shared<Sink>()), previous_(vesk_core::logger::current_config()) {
  vesk_core::logger::LoggerConfig config;
  config.spec.default_level = level;
  config.sinks.push_back(sink_);
  vesk_core::logger::install(std::move(config));
}

// Nested captures must end in reverse order, or an outdated configuration is put back.
LogCapture::~LogCapture() { vesk_core::logger::install(previous_); }

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->records;
}

std::vector<std::string> LogCapture::messages(Level level) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (r.level == level) out.push_back(r.message);
  }
  return out;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    out.push_back(std::string(vesk_core::logger::level_name(r.level)) + " " + r.message);
  }
  return out;
}

bool LogCapture::contains(Level level, const std::string& message) const {
  const auto all = messages(level);
  return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->records.clear();
}

}  // namespace vesk_test
