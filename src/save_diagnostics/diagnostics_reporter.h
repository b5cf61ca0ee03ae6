// Save Diagnostics...: asks where to save, writes the archive of the log and cache
// folders there, then shows it in the file manager, or tells the user it failed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/desktop_shell.h"
#include "platform/user_folders.h"
#include "save_diagnostics/diagnostics_archive.h"
#include "clocks/real_clock.h"
#include "util/clock.h"

namespace vesk_core::save_diagnostics {

// "qo_sampling_" + local time as %Y%m%d_%H%M%S + ".zip".
std::string default_diagnostics_file_name(const util::WallTime& now);

// log_dir and cache_dir, each when it can be determined; their entries are named by the
// path below the data home ("data/...") and the cache home ("cache/...").
std::vector<DiagnosticsFolder> diagnostics_folders(
    const platform::UserFolders& folders = platform::system_user_folders());

// On the UI thread: opens the save dialog and returns at once; the archive is written
// once the user has chosen. `desktop` and `clock` outlive the dialog.
void launch_diagnostics_reporter(platform::DesktopShell& desktop,
                                 const std::vector<DiagnosticsFolder>& folders = diagnostics_folders(),
                                 const util::Clock& clock = clocks::real_clock());

}  // namespace vesk_core::save_diagnostics
