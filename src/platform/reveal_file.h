// Showing a file in the desktop's file manager: the file manager's D-Bus interface
// selects it; without one, the folder is opened with xdg-open.
#pragma once

#include <filesystem>
#include <string>

#include "util/expected.h"

namespace vesk_core::platform {

// Does not wait for the file manager; the error is the system's text.
util::Expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file);

}  // namespace vesk_core::platform
