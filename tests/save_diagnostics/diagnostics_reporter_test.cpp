/*
 * Drives launch_diagnostics_reporter from the save dialog to its outcome, with fakes for the
 * desktop, clock and log. A test sets how the fake desktop will answer, launches, then reads back
 * the dialogs, revealed paths, error boxes and log lines. The archive itself is written to a real
 * temporary folder, so its presence is checked on disk. The answer has to be set before the
 * launch, because the fake replies at once unless answer_later is set.
 */
#include <gtest/gtest.h>

#include "save_diagnostics/diagnostics_reporter.h"
#include "support/fake_clock.h"
#include "support/fake_desktop_shell.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace vesk_core;
using logger::Level;
using save_diagnostics::launch_diagnostics_reporter;

class DiagnosticsReporter : public ::testing::Test {
 protected:
  DiagnosticsReporter() {
    folder_.write_file("logs/a.log", "a");
    // The wall time is 14:45:02 UTC with an offset of one hour, so a name built from local time
    // carries 154502, while one built from UTC would carry 144502.
    clock_.set_wall(sys_days{2024y / 1 / 31} + 14h + 45min + 2s, 1h);
  }
  std::vector<save_diagnostics::DiagnosticsFolder> folders() const { return {{folder_.path() / "logs", "logs"}}; }

  vesk_test::TempFolder folder_;
  vesk_test::FakeClock clock_;
  vesk_test::FakeDesktopShell desktop_;
  vesk_test::LogCapture log_;
};

TEST_F(DiagnosticsReporter, TheDialogOffersALocalTimeNameAndZipFilters) {
  launch_diagnostics_reporter(desktop_, folders(), clock_);
  // Fatal, because the next line indexes the first dialog.
  ASSERT_EQ(desktop_.dialogs.size(), 1u);
  const auto& dialog = desktop_.dialogs[0];
  EXPECT_EQ(dialog.default_name, "qo_sampling_20240131_154502.zip");
  ASSERT_EQ(dialog.filters.size(), 2u);
  EXPECT_EQ(dialog.filters[0].name, "Zip Files (*.zip)");
  EXPECT_EQ(dialog.filters[0].pattern, "*.zip");
  EXPECT_EQ(dialog.filters[1].name, "All Files (*.*)");
  EXPECT_EQ(dialog.filters[1].pattern, "*.*");
  EXPECT_EQ(dialog.default_extension, "zip");
}

// No chosen_path is set, which the fake desktop reports as a cancelled dialog. That is an ordinary
// ending: it is logged as Info, with no error box.
TEST_F(DiagnosticsReporter, CancelledWritesNothing) {
  launch_diagnostics_reporter(desktop_, folders(), clock_);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"INFO Launching diagnostics reporter",
                                                     "INFO Diagnostics reporter cancelled by user"}));
  EXPECT_TRUE(desktop_.revealed.empty());
  EXPECT_TRUE(desktop_.error_boxes.empty());
}

TEST_F(DiagnosticsReporter, SavedArchiveIsShownInTheFileManager) {
  const fs::path chosen = folder_.path() / "a.zip";
  desktop_.chosen_path = chosen;
  launch_diagnostics_reporter(desktop_, folders(), clock_);
  EXPECT_TRUE(fs::is_regular_file(chosen));
  EXPECT_EQ(desktop_.revealed, std::vector<fs::path>{chosen});
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"INFO Launching diagnostics reporter",
                                                     "INFO Generating diagnostics report at: " + chosen.string(),
                                                     "INFO Explorer opened at: " + chosen.string()}));

  // The second launch saves to the same path again, but now only revealing it fails. The archive
  // has been saved by then, so the failure is logged and the user sees no error box.
  desktop_.reveal_error = "no file manager";
  log_.clear();
  launch_diagnostics_reporter(desktop_, folders(), clock_);
  EXPECT_EQ(log_.messages(Level::Error), std::vector<std::string>{"Failed to execute explorer: no file manager"});
  EXPECT_TRUE(desktop_.error_boxes.empty());
}

// The tray's event handler calls it: it must not wait for the user.
TEST_F(DiagnosticsReporter, ReturnsWhileTheDialogIsOpenAndWritesOnceTheUserHasChosen) {
  const fs::path chosen = folder_.path() / "a.zip";
  desktop_.chosen_path = chosen;
  desktop_.answer_later = true;
  launch_diagnostics_reporter(desktop_, folders(), clock_);
  EXPECT_EQ(desktop_.dialogs.size(), 1u);
  // The dialog is open but unanswered, so neither the file nor the "Generating" line may exist
  // yet; both depend on answer() below.
  EXPECT_FALSE(fs::exists(chosen));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO Launching diagnostics reporter"});
  desktop_.answer();
  EXPECT_TRUE(fs::is_regular_file(chosen));
  EXPECT_EQ(desktop_.revealed, std::vector<fs::path>{chosen});
}

TEST_F(DiagnosticsReporter, FailureIsLoggedAndShownInAnErrorBox) {
  // The parent folder does not exist, so the archive cannot be created there. Only the start of
  // the logged error is compared.
  desktop_.chosen_path = folder_.path() / "missing-folder" / "a.zip";
  launch_diagnostics_reporter(desktop_, folders(), clock_);
  const auto errors = log_.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to launch diagnostics reporter with error: SystemIoError(\"")) << errors[0];
  EXPECT_EQ(desktop_.error_boxes, (std::vector<std::pair<std::string, std::string>>{
                                      {"Report Generation Failed", "This report couldn't be saved, please try again"}}));
  EXPECT_TRUE(desktop_.revealed.empty());
}

}  // namespace
