#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

#include "platform/unique_fd.h"
#include "util/os_error.h"

namespace vesk_core::platform {

namespace {

std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), util::os_error_text(errno));
}

}  // namespace

util::Expected<std::string, std::string> read_private_file(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return util::unexpected(errno_text("cannot open", path));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return util::unexpected(errno_text("cannot inspect", path));
  if (!S_ISREG(info.st_mode)) return util::unexpected(fmt::format("{} is not a regular file", path.string()));
  if (info.st_uid != ::geteuid()) {
    return util::unexpected(fmt::format("{} belongs to another user", path.string()));
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return util::unexpected(fmt::format("{} is accessible to other users (mode {:o}); it must be 600",
                                        path.string(), info.st_mode & 0777));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::unexpected(errno_text("cannot read", path));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

util::Expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                        const std::string& text, mode_t mode) {
  static std::atomic<unsigned> sequence{0};
  const std::filesystem::path temporary =
      path.string() + fmt::format(".tmp-{}-{}", ::getpid(), sequence.fetch_add(1));
  {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file.valid()) return util::unexpected(errno_text("cannot create", temporary));
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto error = errno_text("cannot write", temporary);
        ::unlink(temporary.c_str());
        return util::unexpected(error);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) {
      auto error = errno_text("cannot write", temporary);
      ::unlink(temporary.c_str());
      return util::unexpected(error);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    auto error = errno_text("cannot replace", path);
    ::unlink(temporary.c_str());
    return util::unexpected(error);
  }
  return {};
}

util::Expected<void, std::string> create_private_folder(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return util::unexpected(fmt::format("cannot create {}: {}", path.string(), util::os_error_text(error)));
  if (::chmod(path.c_str(), 0700) != 0) return util::unexpected(errno_text("cannot protect", path));
  return {};
}

}  // namespace vesk_core::platform
