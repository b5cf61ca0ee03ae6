// The diagnostics archive: every regular file below the given folders, each kept as a
// Deflate entry with its last-write time. Files are read one at a time, in chunks,
// while the archive is written, so memory does not grow with the files' sizes.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/unique_fd.h"
#include "util/clock.h"
#include "wire/error.h"

namespace vesk_core::save_diagnostics {

// One file opened for reading.
using FileOpener = std::function<wire::Result<platform::UniqueFd>(const std::filesystem::path&)>;
// Opens without following a link, and only a regular file with one name: a link or a
// second name planted in the folders cannot bring another file into the archive.
wire::Result<platform::UniqueFd> open_for_reading(const std::filesystem::path& file);

// A folder to archive; its files' entries are named `entry_prefix` and their path below
// it, so no entry names the user's home or the user.
struct DiagnosticsFolder {
  std::filesystem::path folder;
  std::filesystem::path entry_prefix;
};

// Writes the archive to `output`, replacing what is there only on success. Folders
// that are missing or unreadable contribute nothing; `output` itself, should it lie
// below a folder, and files reached twice are archived at most once and never into
// themselves. Symbolic links, and files with more than one name, are left out. An
// entry the walk cannot list or enter is skipped and the walk goes on. A file that
// cannot be opened or read fails the whole archive.
wire::Result<void> write_diagnostics_archive(const std::filesystem::path& output,
                                             const std::vector<DiagnosticsFolder>& folders,
                                             const util::Clock& clock,
                                             const FileOpener& open = open_for_reading);

}  // namespace vesk_core::save_diagnostics
