// Files of the user's own: reading one that no other user can have changed (or read),
// writing a file whole under a temporary name that is then renamed over the old one,
// and folders only the user can enter.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <sys/types.h>

#include "util/expected.h"

namespace vesk_core::platform {

// Why another user may have changed `path`: it belongs to another uid, group or others
// may write it, or (with `follow` false) it is a symbolic link. Nothing when only the
// user can change it; a missing path is reported as missing.
std::optional<std::string> not_the_users_own(const std::filesystem::path& path, bool follow);

// The content of a regular file, opened without following a link, that the user owns
// and nobody else may write; with `secret`, nobody else may read it either.
// Errors: the system's text, or why the file is refused.
util::Expected<std::string, std::string> read_users_file(const std::filesystem::path& path, bool secret);
// read_users_file(path, true).
util::Expected<std::string, std::string> read_private_file(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path` with permissions `mode`, then renames
// it to `path`, so readers see the old content or the new one, never a part.
util::Expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                        const std::string& text, mode_t mode);

// Creates the folder and its missing parents, each 0700 whatever the umask, and makes
// the folder itself private to the user when it was there already.
std::error_code make_private_folders(const std::filesystem::path& path);
// The same, its error naming the folder.
util::Expected<void, std::string> create_private_folder(const std::filesystem::path& path);

// A copy of some bytes in a file only this process made: a new 0700 folder in the
// temporary folder holding one 0600 file. Both are removed with the copy.
class PrivateCopy {
 public:
  static util::Expected<PrivateCopy, std::string> make(const std::string& bytes, const std::string& file_name);
  PrivateCopy(PrivateCopy&& other) noexcept;
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  ~PrivateCopy();

  const std::filesystem::path& file() const { return file_; }

 private:
  PrivateCopy(std::filesystem::path folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

}  // namespace vesk_core::platform
