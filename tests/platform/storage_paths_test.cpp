/*
 * Checks where the log, cache and config folders lie, given a user's base folders. FakeFolders
 * supplies fixed base folders for the first tests, and the last one goes through the real
 * environment.
 */
#include "platform/storage_paths.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The base folders are plain fields, so a test can take one away before it asks.
class FakeFolders final : public vesk_core::platform::UserFolders {
 public:
  std::optional<fs::path> data = fs::path("/home/u/.local/share");
  std::optional<fs::path> cache = fs::path("/home/u/.cache");
  std::optional<fs::path> config = fs::path("/home/u/.config");

  std::optional<fs::path> home() const override { return fs::path("/home/u"); }
  std::optional<fs::path> data_home() const override { return data; }
  std::optional<fs::path> cache_home() const override { return cache; }
  std::optional<fs::path> config_home() const override { return config; }
};

TEST(StoragePaths, OrdinaryProgramFolders) {
  FakeFolders folders;
  EXPECT_EQ(vesk_core::log_dir(folders), fs::path("/home/u/.local/share/Thorneval/Qo Zizurada/logs"));
  EXPECT_EQ(vesk_core::cache_dir(folders), fs::path("/home/u/.cache/Thorneval/Qo Zizurada"));
  EXPECT_EQ(vesk_core::config_dir(folders), fs::path("/home/u/.config/Thorneval/Qo Zizurada"));
}

TEST(StoragePaths, AbsentWithoutAHome) {
  FakeFolders folders;
  // The data and cache folders are still set, yet losing the config folder alone leaves the log
  // and cache folders absent too.
  folders.config.reset();
  EXPECT_FALSE(vesk_core::log_dir(folders));
  EXPECT_FALSE(vesk_core::cache_dir(folders));
}

// A relative XDG_CACHE_HOME does not count, so the cache falls back to .cache below HOME. The
// variables stay set for the rest of the process.
TEST(StoragePaths, SystemFoldersFollowXdgVariables) {
  ::setenv("XDG_DATA_HOME", "/tmp/xdg-data", 1);
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/tmp/home", 1);
  EXPECT_EQ(vesk_core::log_dir(), fs::path("/tmp/xdg-data/Thorneval/Qo Zizurada/logs"));
  EXPECT_EQ(vesk_core::cache_dir(), fs::path("/tmp/home/.cache/Thorneval/Qo Zizurada"));
}

}  // namespace
