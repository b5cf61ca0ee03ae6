// The name under which a file is kept in the diagnostics archive: its full path
// without the root, so that unpacking stays inside the folder it is unpacked into.
#pragma once

#include <filesystem>
#include <string>

namespace vesk_core::save_diagnostics {

// "/home/u/.local/share/x/logs/a.log" becomes "home/u/.local/share/x/logs/a.log";
// "." and ".." parts are resolved or dropped, every ":" becomes "-drive".
std::string diagnostics_entry_name(const std::filesystem::path& file);

}  // namespace vesk_core::save_diagnostics
