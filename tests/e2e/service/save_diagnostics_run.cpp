// Save Diagnostics... as the tray runs it, with the save dialog answered by the given
// path: the archive of the log and cache folders of the user the environment names.
// Prints the log records and what the desktop was asked to show; exits 0 when the
// archive was written and shown.
//
// usage: save_diagnostics_run OUTPUT_ZIP
#include <cstdio>

#include <fmt/format.h>

#include "log/log.h"
#include "save_diagnostics/diagnostics_reporter.h"
#include "support/fake_desktop_shell.h"

namespace {

using namespace vesk_core;

class StdoutSink final : public logger::Sink {
 public:
  void write(const util::WallTime&, const logger::Record& record) override {
    fmt::print("{} {}: {}\n", logger::level_name(record.level), record.target, record.message);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_ZIP\n", argv[0]);
    return 2;
  }
  logger::LoggerConfig log_config;
  log_config.sinks.push_back(std::make_shared<StdoutSink>());
  logger::install(std::move(log_config));

  vesk_test::FakeDesktopShell desktop;
  desktop.chosen_path = argv[1];
  save_diagnostics::launch_diagnostics_reporter(desktop);

  for (const auto& [caption, text] : desktop.error_boxes) fmt::print("ERROR BOX {}: {}\n", caption, text);
  for (const auto& file : desktop.revealed) fmt::print("REVEALED {}\n", file.string());
  return desktop.error_boxes.empty() && desktop.revealed.size() == 1 ? 0 : 1;
}
