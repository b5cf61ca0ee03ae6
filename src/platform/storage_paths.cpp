#include "platform/storage_paths.h"

#include "util/app_info.h"

namespace vesk_core {

namespace {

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

std::optional<std::filesystem::path> log_dir(const platform::UserFolders& folders) {
  auto dir = project_dir(folders, &platform::UserFolders::data_home);
  if (!dir) return std::nullopt;
  return *dir / "logs";
}

std::optional<std::filesystem::path> cache_dir(const platform::UserFolders& folders) {
  return project_dir(folders, &platform::UserFolders::cache_home);
}

std::optional<std::filesystem::path> config_dir(const platform::UserFolders& folders) {
  return project_dir(folders, &platform::UserFolders::config_home);
}

}  // namespace vesk_core
