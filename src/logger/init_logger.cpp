/*
 * Start-up gathers the outputs that are possible (log file, clients, console), installs them as
 * the process-wide logging configuration and returns a handle holding the same list. The handle is
 * the way back: releasing it compares its list with the installed one, ends logging if they match,
 * then flushes and drops the outputs. An empty list marks a handle that owns nothing.
 */
#include "logger/init_logger.h"

#include <system_error>
#include <utility>

#include "logger/console_sink.h"
#include "logger/log_files.h"
#include "platform/private_file.h"
#include "platform/storage_paths.h"
#include "util/os_error.h"

namespace vesk_core::logger {

namespace {
constexpr std::string_view log_target = "vesk_core::logger";
}  // namespace

LoggerEnvironment system_logger_environment() {
  LoggerEnvironment environment;
  environment.log_folder = log_dir();
  environment.file_stem = log_file_stem();
  return environment;
}

LoggerHandle::LoggerHandle(std::vector<std::shared_ptr<Sink>> sinks,
                           std::shared_ptr<LogFileSink> file_sink)
    : sinks_(std::move(sinks)), file_sink_(std::move(file_sink)) {}

LoggerHandle::LoggerHandle(LoggerHandle&& other) noexcept
    : sinks_(std::move(other.sinks_)), file_sink_(std::move(other.file_sink_)) {
  // With its list empty, the source's release() does nothing and cannot end the logging that has
  // just moved here.
  other.sinks_.clear();
}

LoggerHandle& LoggerHandle::operator=(LoggerHandle&& other) noexcept {
  if (this != &other) {
    // When the assigned handle comes from a newer init_logger(), its outputs are already
    // installed. The old list no longer matches them, so this release leaves the new logging
    // running.
    release();
    sinks_ = std::move(other.sinks_);
    file_sink_ = std::move(other.file_sink_);
    other.sinks_.clear();
  }
  return *this;
}

LoggerHandle::~LoggerHandle() { release(); }

void LoggerHandle::flush() const {
  for (const auto& sink : sinks_) sink->flush();
}

void LoggerHandle::release() {
  if (sinks_.empty()) return;
  // Stop logging only if this handle's outputs are still the installed ones.
  if (current_config().sinks == sinks_) install(LoggerConfig{});
  flush();
  sinks_.clear();
  file_sink_.reset();
}

util::Expected<LoggerHandle, LoggerError> init_logger(LevelSpec spec, std::size_t keep,
                                                      bool echo_to_console,
                                                      std::shared_ptr<SharedEventSender> events) {
  return init_logger(std::move(spec), keep, echo_to_console, std::move(events),
                     system_logger_environment());
}

util::Expected<LoggerHandle, LoggerError> init_logger(LevelSpec spec, std::size_t keep,
                                                      bool echo_to_console,
                                                      std::shared_ptr<SharedEventSender> events,
                                                      const LoggerEnvironment& environment) {
  std::optional<std::filesystem::path> folder = environment.log_folder;
  if (folder) {
    if (const std::error_code error = platform::make_private_folders(*folder)) {
      fmt::print(environment.console, "Failed to create log directory: {}. Error: {}\n",
                 folder->string(), util::os_error_text(error));
      std::fflush(environment.console);
      // Without a usable folder, logging goes on with the other outputs; a log file that cannot be
      // opened in a usable folder makes the whole start-up fail instead.
      folder.reset();
    }
  }

  std::vector<std::shared_ptr<Sink>> sinks;
  std::shared_ptr<LogFileSink> file_sink;
  std::shared_ptr<ClientLogSink> client_sink;
  // Created ahead of the file output because the loss callback below refers to it.
  if (events) client_sink = std::make_shared<ClientLogSink>(std::move(events));
  if (folder) {
    LogFileOptions options;
    options.folder = *folder;
    options.stem = environment.file_stem;
    options.keep = keep;
    options.clock = environment.clock;
    // Said where it can still be seen: standard error, and clients as a Warn.
    options.on_loss = [errors = environment.errors, clock = environment.clock,
                       weak_client = std::weak_ptr<ClientLogSink>(client_sink)](const std::string& text) {
      fmt::print(errors, "{}\n", text);
      std::fflush(errors);
      // The text goes straight to the client output and not through the installed logging, which
      // would send it to the failing file as well. The weak pointer keeps the file output from
      // prolonging the client output's life.
      if (auto client = weak_client.lock()) {
        client->write(clock->wall_now(), Record{Level::Warn, log_target, __FILE__, __LINE__, text});
      }
    };
    auto opened = LogFileSink::open(std::move(options), environment.clock->wall_now());
    if (!opened) return util::unexpected(LoggerError{std::move(opened).error()});
    file_sink = *opened;
    sinks.push_back(file_sink);
  }
  if (client_sink) sinks.push_back(client_sink);
  // With clients but no folder and no echo, records go to the clients alone.
  if (sinks.empty() || echo_to_console) {
    sinks.push_back(std::make_shared<ConsoleSink>(environment.console));
  }

  LoggerConfig config;
  config.spec = std::move(spec);
  // Copied, not moved: the handle needs the same pointers for the comparison in release().
  config.sinks = sinks;
  config.clock = environment.clock;
  install(std::move(config));
  if (folder) VLOG_DEBUG("Logging to directory: {}", folder->string());
  return LoggerHandle(std::move(sinks), std::move(file_sink));
}

}  // namespace vesk_core::logger
