// Start-up of logging: log files in the log folder and, when given, a copy of every
// record for the clients; standard output when neither is possible.
//
//   auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
//   auto logger = logger::init_logger(logger::LevelSpec{}, 30, false,
//                                     logger::share_event_sender(events_tx));
//   if (!logger) { fmt::print("Unable to configure logger. Exiting app. {}\n", logger.error()); ... }
//
// Keep the handle for as long as logging shall last: dropping it writes out what is
// buffered and stops logging. A process that exits without dropping it (exit(), a
// return from main with the handle elsewhere) still gets its buffered lines written.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "logger/client_log_sink.h"
#include "logger/file_sink.h"
#include "clocks/real_clock.h"
#include "util/clock.h"
#include "util/expected.h"

namespace vesk_core::logger {

// Why logging could not start; its display form is the text.
struct LoggerError {
  std::string text;
};

// What start-up takes from the system; tests substitute folders, clock and console.
struct LoggerEnvironment {
  std::optional<std::filesystem::path> log_folder;
  std::string file_stem;
  const util::Clock* clock = &clocks::real_clock();
  std::FILE* console = stdout;
  // Where the log file's losses are told beside the clients.
  std::FILE* errors = stderr;
};

// log_dir(), the executable's stem, the real clock, standard output.
LoggerEnvironment system_logger_environment();

class LoggerHandle {
 public:
  LoggerHandle(LoggerHandle&& other) noexcept;
  LoggerHandle& operator=(LoggerHandle&& other) noexcept;
  ~LoggerHandle();

  // Writes out whatever the outputs buffer.
  void flush() const;
  // The log-file output; null when logging runs without a folder.
  const std::shared_ptr<LogFileSink>& file_sink() const { return file_sink_; }

 private:
  friend util::Expected<LoggerHandle, LoggerError> init_logger(
      LevelSpec, std::size_t, bool, std::shared_ptr<SharedEventSender>, const LoggerEnvironment&);
  LoggerHandle(std::vector<std::shared_ptr<Sink>> sinks, std::shared_ptr<LogFileSink> file_sink);
  void release();

  std::vector<std::shared_ptr<Sink>> sinks_;
  std::shared_ptr<LogFileSink> file_sink_;
};

// `keep`: rotated log files kept. `echo_to_console`: also write every line to the
// console (false in the service). `events`: where clients' Log events go; none when null.
util::Expected<LoggerHandle, LoggerError> init_logger(LevelSpec spec, std::size_t keep,
                                                      bool echo_to_console,
                                                      std::shared_ptr<SharedEventSender> events);
util::Expected<LoggerHandle, LoggerError> init_logger(LevelSpec spec, std::size_t keep,
                                                      bool echo_to_console,
                                                      std::shared_ptr<SharedEventSender> events,
                                                      const LoggerEnvironment& environment);

}  // namespace vesk_core::logger

template <>
struct fmt::formatter<vesk_core::logger::LoggerError> : fmt::formatter<std::string_view> {
  auto format(const vesk_core::logger::LoggerError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text, ctx);
  }
};
