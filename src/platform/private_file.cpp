/*
 * Reads the user's files only when owner and mode show that no other user may write them, and
 * creates files and folders with exact permissions. foreign() holds the ownership rule;
 * not_the_users_own applies it to a path, read_users_file to an open descriptor. Replacing a file
 * goes through a temporary one and a rename, and PrivateCopy owns a fresh folder until its
 * destructor removes it. Where a failure is described from errno, the text is built before any
 * cleanup, since cleanup calls may change errno.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <vector>

#include "platform/unique_fd.h"
#include "util/os_error.h"

namespace vesk_core::platform {

namespace {

// Reads errno itself, so it has to run right after the failed call.
std::string errno_text(std::string_view what, const std::filesystem::path& path) {
  return fmt::format("{} {}: {}", what, path.string(), util::os_error_text(errno));
}

// Why another user may have changed what `info` describes; nothing when none can.
std::optional<std::string> foreign(const std::filesystem::path& path, const struct stat& info) {
  if (info.st_uid != ::geteuid()) {
    return fmt::format("{} belongs to uid {}, not to this user (uid {})", path.string(), info.st_uid, ::geteuid());
  }
  // The mask is 022: mode 0664 is refused for its group bit 020, while 0644 passes.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("{} may be written by group or others (mode {:o}); only its owner may write it",
                       path.string(), info.st_mode & 07777);
  }
  return std::nullopt;
}

// Every byte of `text` into `fd`; false with errno set when a write fails.
bool write_all(int fd, const std::string& text) {
  // write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at offset 4
  // and asks for 6. An empty text succeeds without a write.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> not_the_users_own(const std::filesystem::path& path, bool follow) {
  struct stat info {};
  // lstat describes a link itself, so the link test below can only hold when `follow` is false.
  if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
    return errno_text("cannot inspect", path);
  }
  // Tested before foreign(), because a link's own mode on Linux is 0777 and would be reported as
  // writable by others.
  if (S_ISLNK(info.st_mode)) return fmt::format("{} is a symbolic link", path.string());
  return foreign(path, info);
}

util::Expected<std::string, std::string> read_users_file(const std::filesystem::path& path, bool secret) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link. O_NONBLOCK keeps a FIFO
  // without a writer from blocking here, before the regular-file test can refuse it.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) return util::unexpected(errno_text("cannot open", path));
  struct stat info {};
  // Inspecting the descriptor, not the path, ties the checks to the very file that is read, even
  // if the path is renamed meanwhile.
  if (::fstat(file.get(), &info) != 0) return util::unexpected(errno_text("cannot inspect", path));
  if (!S_ISREG(info.st_mode)) return util::unexpected(fmt::format("{} is not a regular file", path.string()));
  if (auto refused = foreign(path, info)) return util::unexpected(std::move(*refused));
  if (secret && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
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

util::Expected<std::string, std::string> read_private_file(const std::filesystem::path& path) {
  return read_users_file(path, true);
}

util::Expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                        const std::string& text, mode_t mode) {
  static std::atomic<unsigned> sequence{0};
  // The process id separates processes and the counter separates calls within one, as in
  // "conf.tmp-1234-0". The file lies beside the target because rename works only within one file
  // system.
  const std::filesystem::path temporary =
      path.string() + fmt::format(".tmp-{}-{}", ::getpid(), sequence.fetch_add(1));
  {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file.valid()) return util::unexpected(errno_text("cannot create", temporary));
    // The mode asked for, whatever the umask.
    if (::fchmod(file.get(), mode) != 0) {
      auto error = errno_text("cannot protect", temporary);
      ::unlink(temporary.c_str());
      return util::unexpected(error);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on a
    // file with missing content.
    if (!write_all(file.get(), text) || ::fsync(file.get()) != 0) {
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

std::error_code make_private_folders(const std::filesystem::path& path) {
  auto failed = [] { return std::error_code(errno, std::system_category()); };
  // The missing folders, nearest to the root first.
  std::vector<std::filesystem::path> missing;
  // Walks up until a folder exists: for /a/b/c with only /a present, `missing` is c then b, and
  // the reversed loop below makes b before c.
  for (std::filesystem::path folder = path; !folder.empty(); folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return failed();
    missing.push_back(folder);
    // The root is its own parent, so without this the walk would not end there.
    if (folder == folder.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) return failed();
      continue;  // made meanwhile by another: left as it is
    }
    // A umask may take the owner's bits too.
    if (::chmod(it->c_str(), 0700) != 0) return failed();
  }
  // Only a folder that was there already needs this; its existing parents keep their modes. An
  // empty path comes here too and fails with ENOENT.
  if (missing.empty() && ::chmod(path.c_str(), 0700) != 0) return failed();
  return {};
}

util::Expected<void, std::string> create_private_folder(const std::filesystem::path& path) {
  if (const std::error_code error = make_private_folders(path)) {
    return util::unexpected(fmt::format("cannot create {}: {}", path.string(), util::os_error_text(error)));
  }
  return {};
}

util::Expected<PrivateCopy, std::string> PrivateCopy::make(const std::string& bytes, const std::string& file_name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (std::filesystem::path(base != nullptr && *base == '/' ? base : "/tmp") / "vesk-XXXXXX").string();
  // mkdtemp makes the folder with mode 0700 and writes the chosen name over the X's, so `pattern`
  // is the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return util::unexpected(errno_text("cannot create", pattern));
  // Built before the file is opened, so that each error return below removes the folder through
  // the destructor.
  PrivateCopy copy(pattern, std::filesystem::path(pattern) / file_name);
  UniqueFd file(::open(copy.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return util::unexpected(errno_text("cannot create", copy.file_));
  if (!write_all(file.get(), bytes)) return util::unexpected(errno_text("cannot write", copy.file_));
  return copy;
}

// The source is left with an empty folder_, which its destructor takes as nothing to remove.
PrivateCopy::PrivateCopy(PrivateCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

PrivateCopy::~PrivateCopy() {
  if (folder_.empty()) return;
  ::unlink(file_.c_str());
  ::rmdir(folder_.c_str());
}

}  // namespace vesk_core::platform
