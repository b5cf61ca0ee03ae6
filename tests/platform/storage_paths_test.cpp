#include "platform/storage_paths.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using vesk_core::logger::Level;
using vesk_core::platform::PackageFolderError;
using vesk_core::platform::PackageFolderKind;
namespace fs = std::filesystem;

class FakeFolders final : public vesk_core::platform::UserFolders {
 public:
  std::optional<fs::path> data = fs::path("/home/u/.local/share");
  std::optional<fs::path> cache = fs::path("/home/u/.cache");
  std::optional<fs::path> config = fs::path("/home/u/.config");
  bool packaged = false;
  std::optional<PackageFolderError> package_error;

  std::optional<fs::path> data_home() const override { return data; }
  std::optional<fs::path> cache_home() const override { return cache; }
  std::optional<fs::path> config_home() const override { return config; }
  bool is_packaged_app() const override { return packaged; }
  vesk_core::util::Expected<fs::path, PackageFolderError> package_folder(
      PackageFolderKind kind) const override {
    if (package_error) return vesk_core::util::unexpected(*package_error);
    return kind == PackageFolderKind::LocalFolder ? fs::path("/pkg/local") : fs::path("/pkg/cache");
  }
};

TEST(StoragePaths, OrdinaryProgramFolders) {
  FakeFolders folders;
  EXPECT_EQ(vesk_core::log_dir(folders), fs::path("/home/u/.local/share/Thorneval/Qo Zizurada/logs"));
  EXPECT_EQ(vesk_core::cache_dir(folders), fs::path("/home/u/.cache/Thorneval/Qo Zizurada"));
  EXPECT_EQ(vesk_core::config_dir(folders), fs::path("/home/u/.config/Thorneval/Qo Zizurada"));
}

TEST(StoragePaths, AbsentWithoutAHome) {
  FakeFolders folders;
  folders.config.reset();
  EXPECT_FALSE(vesk_core::log_dir(folders));
  EXPECT_FALSE(vesk_core::cache_dir(folders));
}

TEST(StoragePaths, PackagedAppFolders) {
  FakeFolders folders;
  folders.packaged = true;
  EXPECT_EQ(vesk_core::log_dir(folders), fs::path("/pkg/local/logs"));
  EXPECT_EQ(vesk_core::cache_dir(folders), fs::path("/pkg/cache"));
}

TEST(StoragePaths, UwpFolderFailures) {
  vesk_test::LogCapture logs;
  FakeFolders folders;
  EXPECT_FALSE(vesk_core::uwp_folder("LocalFolder", folders));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"WARN Cannot get uwp folder, not in UWP context"}));

  logs.clear();
  folders.packaged = true;
  EXPECT_FALSE(vesk_core::uwp_folder("RoamingFolder", folders));
  folders.package_error = PackageFolderError{PackageFolderError::Stage::Folder, "denied"};
  EXPECT_FALSE(vesk_core::uwp_folder("LocalCacheFolder", folders));
  folders.package_error = PackageFolderError{PackageFolderError::Stage::ApplicationData, "none"};
  EXPECT_FALSE(vesk_core::uwp_folder("LocalFolder", folders));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"ERROR Invalid folder type: RoamingFolder",
                                                    "ERROR Failed to get LocalCacheFolder: denied",
                                                    "ERROR Failed to get ApplicationData: none"}));
}

TEST(StoragePaths, SystemFoldersFollowXdgVariables) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/tmp/home", 1);
  EXPECT_EQ(vesk_core::log_dir(), fs::path("/tmp/xdg-data/Thorneval/Qo Zizurada/logs"));
  EXPECT_EQ(vesk_core::cache_dir(), fs::path("/tmp/home/.cache/Thorneval/Qo Zizurada"));
}

}  // namespace
