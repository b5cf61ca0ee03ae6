// The diagnostics archive: every regular file below the given folders, each read
// whole and kept as a Deflate entry with its last-write time.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "util/clock.h"
#include "vesk/error.h"

namespace vesk_core::save_diagnostics {

// The whole content of one file.
using FileReader = std::function<vesk::Result<std::vector<char>>(const std::filesystem::path&)>;
vesk::Result<std::vector<char>> read_whole_file(const std::filesystem::path& file);

// Writes the archive to `output`, replacing what is there only on success. Folders
// that are missing or unreadable contribute nothing; `output` itself, should it lie
// below a folder, and files reached twice are archived at most once and never into
// themselves. A file that cannot be read fails the whole archive.
vesk::Result<void> write_diagnostics_archive(const std::filesystem::path& output,
                                             const std::vector<std::filesystem::path>& folders,
                                             const util::Clock& clock,
                                             const FileReader& read = read_whole_file);

}  // namespace vesk_core::save_diagnostics
