#include "platform/storage_paths.h"

#include "log/log.h"
#include "util/app_info.h"

namespace vesk_core {

namespace {

constexpr std::string_view log_target = "vesk_core::storage_paths";

using platform::PackageFolderError;
using platform::PackageFolderKind;

// The project folder below one of the user's homes; absent, like the Windows
// folders, when either the data or the configuration home is unknown.
std::optional<std::filesystem::path> project_dir(
    const platform::UserFolders& folders,
    std::optional<std::filesystem::path> (platform::UserFolders::*home)() const) {
  if (!folders.data_home() || !folders.config_home()) return std::nullopt;
  auto base = (folders.*home)();
  if (!base) return std::nullopt;
  return *base / kAppOrganisation / kAppName;
}

}  // namespace

std::optional<std::filesystem::path> uwp_folder(std::string_view kind,
                                                const platform::UserFolders& folders) {
  if (!folders.is_packaged_app()) {
    VLOG_WARN("Cannot get uwp folder, not in UWP context");
    return std::nullopt;
  }
  PackageFolderKind folder_kind;
  if (kind == "LocalFolder") {
    folder_kind = PackageFolderKind::LocalFolder;
  } else if (kind == "LocalCacheFolder") {
    folder_kind = PackageFolderKind::LocalCacheFolder;
  } else {
    VLOG_ERROR("Invalid folder type: {}", kind);
    return std::nullopt;
  }
  auto folder = folders.package_folder(folder_kind);
  if (folder) return *folder;
  const PackageFolderError& error = folder.error();
  switch (error.stage) {
    case PackageFolderError::Stage::ApplicationData:
      VLOG_ERROR("Failed to get ApplicationData: {}", error.text);
      break;
    case PackageFolderError::Stage::Folder:
      if (folder_kind == PackageFolderKind::LocalFolder) {
        VLOG_ERROR("Failed to get LocalFolder: {}", error.text);
      } else {
        VLOG_ERROR("Failed to get LocalCacheFolder: {}", error.text);
      }
      break;
    case PackageFolderError::Stage::Path:
      VLOG_ERROR("Failed to get folder path: {}", error.text);
      break;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> log_dir(const platform::UserFolders& folders) {
  if (folders.is_packaged_app()) {
    auto local = uwp_folder("LocalFolder", folders);
    if (!local) return std::nullopt;
    return *local / "logs";
  }
  auto dir = project_dir(folders, &platform::UserFolders::data_home);
  if (!dir) return std::nullopt;
  return *dir / "logs";
}

std::optional<std::filesystem::path> cache_dir(const platform::UserFolders& folders) {
  if (folders.is_packaged_app()) return uwp_folder("LocalCacheFolder", folders);
  return project_dir(folders, &platform::UserFolders::cache_home);
}

std::optional<std::filesystem::path> config_dir(const platform::UserFolders& folders) {
  if (folders.is_packaged_app()) return uwp_folder("LocalFolder", folders);
  return project_dir(folders, &platform::UserFolders::config_home);
}

}  // namespace vesk_core
