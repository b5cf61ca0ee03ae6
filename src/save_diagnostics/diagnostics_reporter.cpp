/*
 * Lets the user save a diagnostics report. launch_diagnostics_reporter opens the save dialog, and
 * its callback either logs the cancel or hands the chosen path to write_report, which flushes the
 * log, writes the archive and then reveals the file. `desktop` and `clock` are captured by
 * reference, so both must live until the callback has run; `folders` is copied into it.
 */
#include "save_diagnostics/diagnostics_reporter.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "log/log.h"
#include "platform/storage_paths.h"
#include "save_diagnostics/diagnostics_archive.h"
#include "util/debug_text.h"

namespace vesk_core::save_diagnostics {

namespace {

constexpr std::string_view log_target = "vesk_core::save_diagnostics";

platform::SaveDialogOptions save_dialog_options(const util::WallTime& now) {
  platform::SaveDialogOptions options;
  options.default_name = default_diagnostics_file_name(now);
  options.filters = {{"Zip Files (*.zip)", "*.zip"}, {"All Files (*.*)", "*.*"}};
  options.default_extension = "zip";
  return options;
}

void write_report(platform::DesktopShell& desktop, const std::filesystem::path& chosen,
                  const std::vector<DiagnosticsFolder>& folders, const util::Clock& clock) {
  const std::string path = chosen.string();
  VLOG_INFO("Generating diagnostics report at: {}", path);

  // The archive holds every line logged so far.
  logger::flush();
  // The log gets the full error and the user a general message; nothing is revealed after a failed
  // write.
  if (auto written = write_diagnostics_archive(chosen, folders, clock); !written) {
    VLOG_ERROR("Failed to launch diagnostics reporter with error: {}", util::dbg(written.error()));
    desktop.show_error_box("Report Generation Failed", "This report couldn't be saved, please try again");
    return;
  }
  // The archive is already complete here, so a failed reveal is logged without an error box.
  if (auto revealed = desktop.reveal_file(chosen); !revealed) {
    VLOG_ERROR("Failed to execute explorer: {}", revealed.error());
    return;
  }
  VLOG_INFO("Explorer opened at: {}", path);
}

}  // namespace

std::string default_diagnostics_file_name(const util::WallTime& now) {
  // The offset is added before formatting, so the name shows local time: noon UTC with an offset
  // of two hours ends in _140000.zip. Flooring to seconds keeps a fraction out of the name.
  const auto local = std::chrono::floor<std::chrono::seconds>(now.utc) + now.utc_offset;
  return fmt::format("qo_sampling_{:%Y%m%d_%H%M%S}.zip", local);
}

std::vector<DiagnosticsFolder> diagnostics_folders(const platform::UserFolders& user) {
  std::vector<DiagnosticsFolder> folders;
  // The prefix is the folder's path relative to its base, so logs in app/logs below the data
  // folder become entries under data/app/logs. A folder that is not known is left out of the list.
  if (auto logs = log_dir(user)) folders.push_back({*logs, "data" / logs->lexically_relative(*user.data_home())});
  if (auto cache = cache_dir(user)) folders.push_back({*cache, "cache" / cache->lexically_relative(*user.cache_home())});
  return folders;
}

void launch_diagnostics_reporter(platform::DesktopShell& desktop, const std::vector<DiagnosticsFolder>& folders,
                                 const util::Clock& clock) {
  VLOG_INFO("Launching diagnostics reporter");
  // The time is taken when the dialog opens, so the suggested name carries that moment and not the
  // one at which the archive is written.
  desktop.choose_save_path(save_dialog_options(clock.wall_now()),
                           [&desktop, folders, &clock](std::optional<std::filesystem::path> chosen) {
                             if (!chosen) {
                               VLOG_INFO("Diagnostics reporter cancelled by user");
                               return;
                             }
                             write_report(desktop, *chosen, folders, clock);
                           });
}

}  // namespace vesk_core::save_diagnostics
