/*
 * Finds the running program's path by reading the /proc/self/exe link, turning a failure into no
 * value.
 */
#include "platform/executable_path.h"

#include <system_error>

namespace vesk_core::platform {

std::optional<std::filesystem::path> current_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace vesk_core::platform
