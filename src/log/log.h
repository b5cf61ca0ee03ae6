// The logging facade: every record of the service goes through here.
//
// Each source file names its module path once,
//   namespace { constexpr std::string_view log_target = "vesk_core::backend"; }
// and logs with VLOG_INFO("Sensor {} DISCONNECTED", id). A record whose level the
// installed levels do not admit costs one comparison: its arguments are
// neither formatted nor evaluated.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "clocks/real_clock.h"
#include "util/clock.h"

namespace vesk_core::logger {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string_view target;  // module path; empty when the record has none
  const char* file;         // source file as built; null when the record has none
  std::optional<std::uint32_t> line;
  std::string_view message;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const util::WallTime& now, const Record& record) = 0;
  virtual void flush() {}
  // The process is ending: what is buffered goes out, and what could not be written is told.
  virtual void flush_for_exit() { flush(); }
};

// Which records are admitted: a level for every module, with overrides for module
// paths (the longest matching prefix wins).
struct LevelSpec {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> modules;

  Level level_for(std::string_view target) const;
  Level max_level() const;
};

struct LoggerConfig {
  LevelSpec spec;
  std::vector<std::shared_ptr<Sink>> sinks;
  const util::Clock* clock = &clocks::real_clock();
};

// Replaces the process's logger. Before the first install records go nowhere.
void install(LoggerConfig config);
LoggerConfig current_config();
// Flushes every sink.
void flush();
// Flushes every sink for the end of the process.
void flush_for_exit();

namespace detail {
extern std::atomic<std::uint8_t> max_level;
bool admitted(Level level, std::string_view target);
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed) &&
         detail::admitted(level, target);
}

template <class... Args>
void log(Level level, std::string_view target, const char* file, std::uint32_t line,
         fmt::format_string<Args...> format, Args&&... args) {
  detail::write(level, target, file, line, format, fmt::make_format_args(args...));
}

}  // namespace vesk_core::logger

#define VESK_LOG_AT(target, level, ...)                                         \
  do {                                                                          \
    if (::vesk_core::logger::enabled(level, target))                            \
      ::vesk_core::logger::log(level, target, __FILE__, __LINE__, __VA_ARGS__); \
  } while (false)

#define VLOG_ERROR(...) VESK_LOG_AT(log_target, ::vesk_core::logger::Level::Error, __VA_ARGS__)
#define VLOG_WARN(...) VESK_LOG_AT(log_target, ::vesk_core::logger::Level::Warn, __VA_ARGS__)
#define VLOG_INFO(...) VESK_LOG_AT(log_target, ::vesk_core::logger::Level::Info, __VA_ARGS__)
#define VLOG_DEBUG(...) VESK_LOG_AT(log_target, ::vesk_core::logger::Level::Debug, __VA_ARGS__)
#define VLOG_TRACE(...) VESK_LOG_AT(log_target, ::vesk_core::logger::Level::Trace, __VA_ARGS__)

// The same with a module path other than the file's own.
#define VLOG_ERROR_TO(target, ...) VESK_LOG_AT(target, ::vesk_core::logger::Level::Error, __VA_ARGS__)
#define VLOG_WARN_TO(target, ...) VESK_LOG_AT(target, ::vesk_core::logger::Level::Warn, __VA_ARGS__)
#define VLOG_INFO_TO(target, ...) VESK_LOG_AT(target, ::vesk_core::logger::Level::Info, __VA_ARGS__)
#define VLOG_DEBUG_TO(target, ...) VESK_LOG_AT(target, ::vesk_core::logger::Level::Debug, __VA_ARGS__)
#define VLOG_TRACE_TO(target, ...) VESK_LOG_AT(target, ::vesk_core::logger::Level::Trace, __VA_ARGS__)

// Whether Trace records of this file's module are admitted (for work done only for them).
#define VLOG_TRACE_ENABLED() ::vesk_core::logger::enabled(::vesk_core::logger::Level::Trace, log_target)
