/*
 * Holds the process's logging configuration and passes admitted records to its sinks. A record is
 * first compared with max_level and then, if module overrides exist, with the level level_for
 * finds for its target; write formats it once and hands the same text to the sinks in order. An
 * install swaps in a whole new configuration under the mutex, and snapshot takes a shared_ptr
 * under that same mutex.
 */
#include "log/log.h"

#include <atomic>
#include <mutex>

namespace vesk_core::logger {

namespace {

// Never destroyed: threads still log while the process runs its exit handlers.
struct State {
  std::mutex mutex;
  std::shared_ptr<const LoggerConfig> config = std::make_shared<LoggerConfig>();
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

// Lets admitted skip the mutex when there are no overrides, since max_level then equals the
// default level and has already decided.
std::atomic<bool> has_module_levels{false};

std::shared_ptr<const LoggerConfig> snapshot() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.config;
}

// A sink that logs while writing (a channel send failing, say) must not recurse.
thread_local bool writing = false;

struct WritingGuard {
  WritingGuard() { writing = true; }
  ~WritingGuard() { writing = false; }
  WritingGuard(const WritingGuard&) = delete;
  WritingGuard& operator=(const WritingGuard&) = delete;
};

}  // namespace

namespace detail {
std::atomic<std::uint8_t> max_level{static_cast<std::uint8_t>(Level::Info)};

bool admitted(Level level, std::string_view target) {
  if (!has_module_levels.load(std::memory_order_relaxed)) return true;
  return level <= snapshot()->spec.level_for(target);
}

void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           fmt::string_view format, fmt::format_args args) {
  if (writing) return;
  const WritingGuard guard;
  // This reference keeps the sinks alive if install replaces the configuration meanwhile. The
  // mutex is not held while they write, so threads can be in the same sink at once.
  const auto config = snapshot();
  if (!config->sinks.empty()) {
    const std::string message = fmt::vformat(format, args);
    const Record record{level, target, file, line, message};
    const util::WallTime now = config->clock->wall_now();
    for (const auto& sink : config->sinks) sink->write(now, record);
  }
}
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

Level LevelSpec::level_for(std::string_view target) const {
  Level level = default_level;
  std::size_t best = 0;
  for (const auto& [prefix, module_level] : modules) {
    // A prefix matches only whole path segments: "a::b" covers "a::b" and "a::b::c" but not
    // "a::bc".
    const bool matches = target.substr(0, prefix.size()) == prefix &&
                         (target.size() == prefix.size() ||
                          target.substr(prefix.size(), 2) == "::");
    // With >=, the later of two equal prefixes wins.
    if (matches && prefix.size() >= best) {
      best = prefix.size();
      level = module_level;
    }
  }
  return level;
}

// The most verbose level anywhere, so the first check in enabled rejects nothing an override
// admits: default Info with one module at Debug gives Debug.
Level LevelSpec::max_level() const {
  Level level = default_level;
  for (const auto& entry : modules) {
    if (entry.second > level) level = entry.second;
  }
  return level;
}

void install(LoggerConfig config) {
  auto next = std::make_shared<const LoggerConfig>(std::move(config));
  std::shared_ptr<const LoggerConfig> previous;  // released outside the lock
  State& s = state();
  std::lock_guard lock(s.mutex);
  detail::max_level.store(static_cast<std::uint8_t>(next->spec.max_level()));
  has_module_levels.store(!next->spec.modules.empty());
  previous = std::exchange(s.config, std::move(next));
}

LoggerConfig current_config() { return *snapshot(); }

void flush() {
  for (const auto& sink : snapshot()->sinks) sink->flush();
}

void flush_for_exit() {
  for (const auto& sink : snapshot()->sinks) sink->flush_for_exit();
}

}  // namespace vesk_core::logger
