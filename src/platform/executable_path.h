// The running program's own file.
#pragma once

#include <filesystem>
#include <optional>

namespace vesk_core::platform {

// The executable of this process; absent when the system does not tell.
std::optional<std::filesystem::path> current_executable();

}  // namespace vesk_core::platform
