// Renaming a file without replacing one that already carries the new name
// (a plain rename on Linux silently replaces its target).
#pragma once

#include <filesystem>
#include <system_error>

namespace vesk_core::platform {

// Empty on success; std::errc::file_exists when `to` exists (nothing is changed then).
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace vesk_core::platform
