#include "platform/file_rename.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace vesk_core::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

}  // namespace

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (!unsupported(errno)) return last_error();
  // File systems without the flag: a hard link also refuses an existing target.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) == 0) return {};
    const std::error_code error = last_error();
    ::unlink(to.c_str());
    return error;
  }
  if (!unsupported(errno)) return last_error();
  // Neither is available: check first (not atomic, but no worse than nothing).
  std::error_code error;
  if (std::filesystem::exists(to, error)) return std::make_error_code(std::errc::file_exists);
  if (error) return error;
  std::filesystem::rename(from, to, error);
  return error;
}

}  // namespace vesk_core::platform
