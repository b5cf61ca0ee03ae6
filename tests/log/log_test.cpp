/*
 * Checks the logging macros and the level filter from the caller's side: what a record carries,
 * that a disabled record costs no formatting, which module level wins, and that a sink may log
 * while it writes. The first two tests read their records back through a LogCapture. The last one
 * installs its own configuration in the process-wide logger and puts the former one back.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

// The macros get the target from this name in the scope where they are used.
constexpr std::string_view log_target = "vesk_core::tests::logger";
using vesk_core::logger::Level;

struct CountsFormatting {
  int* count;
};

}  // namespace

template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<int> {
  template <class Ctx>
  auto format(const CountsFormatting& c, Ctx& ctx) const {
    // Counts when the argument is formatted, not when it is built, and prints the new count.
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace {

TEST(LogFacade, RecordsCarryTargetFileAndLine) {
  vesk_test::LogCapture logs;
  VLOG_WARN("value {}", 3);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, log_target);
  EXPECT_EQ(records[0].file, "tests/log/log_test.cpp");
  EXPECT_GT(records[0].line.value_or(0), 0u);
  EXPECT_EQ(records[0].message, "value 3");
}

TEST(LogFacade, DisabledRecordsAreNotFormatted) {
  vesk_test::LogCapture logs(Level::Info);
  int formatted = 0;
  // Had either disabled record been formatted, the Info line would read 2 or 3 instead of 1.
  VLOG_DEBUG("never {}", CountsFormatting{&formatted});
  VLOG_TRACE("never {}", CountsFormatting{&formatted});
  VLOG_INFO("once {}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO once 1"}));
}

TEST(LogFacade, ModuleLevelsUseTheLongestPrefix) {
  vesk_core::logger::LevelSpec spec;
  spec.default_level = Level::Info;
  spec.modules = {{"vesk_core::backend", Level::Trace}, {"vesk_core::sensors::qo_sensor::libusb", Level::Warn}};
  EXPECT_EQ(spec.level_for("vesk_core::backend"), Level::Trace);
  EXPECT_EQ(spec.level_for("vesk_core::backend::time_sync"), Level::Trace);
  EXPECT_EQ(spec.level_for("vesk_core::sensors::qo_sensor::libusb::hotplug"), Level::Warn);
  // Matches neither module, so the default applies.
  EXPECT_EQ(spec.level_for("vesk_core::vesky"), Level::Info);
  EXPECT_EQ(spec.max_level(), Level::Trace);
}

class Reentrant final : public vesk_core::logger::Sink {
 public:
  int writes = 0;
  void write(const vesk_core::util::WallTime&, const vesk_core::logger::Record&) override {
    ++writes;
    // Without a guard this record would come back here without end.
    VLOG_ERROR("from inside a sink");
  }
};

TEST(LogFacade, ASinkThatLogsDoesNotRecurse) {
  auto previous = vesk_core::logger::current_config();
  auto sink = std::make_shared<Reentrant>();
  vesk_core::logger::LoggerConfig config;
  config.sinks.push_back(sink);
  vesk_core::logger::install(config);
  VLOG_INFO("outer");
  // Restored before the check, so a failure leaves no test sink installed.
  vesk_core::logger::install(previous);
  EXPECT_EQ(sink->writes, 1);
}

}  // namespace
