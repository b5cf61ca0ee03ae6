/*
 * Looks up the user's home, data, cache and config folders afresh on each call. The three XDG
 * folders fall back to a place below home, and home falls back from HOME to the password database.
 * Relative or empty values count as unset, so a folder that is returned is absolute.
 */
#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vesk_core::platform {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  // The strings of `pw` point into this buffer, so it must live until the path has been copied
  // out. An entry too large for it makes the lookup fail, which counts as no home.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 is not enough: for a user id without an entry the call succeeds and leaves
  // `found` null.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// An XDG base directory: the variable when it holds an absolute path, else the
// default below the home folder.
std::optional<std::filesystem::path> xdg_home(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

class SystemUserFolders final : public UserFolders {
 public:
  std::optional<std::filesystem::path> home() const override { return home_dir(); }
  std::optional<std::filesystem::path> data_home() const override {
    return xdg_home("XDG_DATA_HOME", ".local/share");
  }
  std::optional<std::filesystem::path> cache_home() const override {
    return xdg_home("XDG_CACHE_HOME", ".cache");
  }
  std::optional<std::filesystem::path> config_home() const override {
    return xdg_home("XDG_CONFIG_HOME", ".config");
  }
};

}  // namespace

const UserFolders& system_user_folders() {
  static const SystemUserFolders folders;
  return folders;
}

}  // namespace vesk_core::platform
