// Where the operating system keeps a user's files: the XDG base directories; tests
// substitute their own environment.
#pragma once

#include <filesystem>
#include <optional>

namespace vesk_core::platform {

class UserFolders {
 public:
  virtual ~UserFolders() = default;
  virtual std::optional<std::filesystem::path> home() const = 0;
  virtual std::optional<std::filesystem::path> data_home() const = 0;
  virtual std::optional<std::filesystem::path> cache_home() const = 0;
  virtual std::optional<std::filesystem::path> config_home() const = 0;
};

// This user's folders on this machine.
const UserFolders& system_user_folders();

}  // namespace vesk_core::platform
