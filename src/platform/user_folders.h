// Where the operating system keeps a user's files, and whether the program runs as a
// packaged app. On Linux the homes follow the XDG base directories and the program is
// never a packaged app; tests substitute their own environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/expected.h"

namespace vesk_core::platform {

enum class PackageFolderKind { LocalFolder, LocalCacheFolder };

// Why a packaged app's folder could not be had, and the system's text.
struct PackageFolderError {
  enum class Stage { ApplicationData, Folder, Path } stage;
  std::string text;
};

class UserFolders {
 public:
  virtual ~UserFolders() = default;
  virtual std::optional<std::filesystem::path> data_home() const = 0;
  virtual std::optional<std::filesystem::path> cache_home() const = 0;
  virtual std::optional<std::filesystem::path> config_home() const = 0;
  virtual bool is_packaged_app() const = 0;
  virtual util::Expected<std::filesystem::path, PackageFolderError> package_folder(
      PackageFolderKind kind) const = 0;
};

// This user's folders on this machine.
const UserFolders& system_user_folders();

}  // namespace vesk_core::platform
