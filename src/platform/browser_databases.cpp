#include "platform/browser_databases.h"

#include <algorithm>
#include <fstream>

#include "platform/nss_tool.h"
#include "platform/user_folders.h"
#include "util/trim.h"

namespace vesk_core::platform {

namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// The profile folders that profiles.ini in `root` names ("Path=", relative to `root`
// unless "IsRelative=0" says otherwise).
std::vector<fs::path> listed_profiles(const fs::path& root) {
  std::ifstream ini(root / "profiles.ini");
  std::vector<fs::path> profiles;
  std::optional<std::string> path;
  bool relative = true;
  auto finish_section = [&] {
    if (path) profiles.push_back(relative ? root / *path : fs::path(*path));
    path.reset();
    relative = true;
  };
  std::string line;
  while (std::getline(ini, line)) {
    const std::string_view text = util::trim_white_space(line);
    if (text.starts_with('[')) finish_section();
    if (text.starts_with("Path=")) path = std::string(text.substr(5));
    if (text == "IsRelative=0") relative = false;
  }
  finish_section();
  return profiles;
}

// Profiles under one Firefox folder: those profiles.ini names, and any sub-folder that
// already holds a database.
void add_firefox_profiles(const fs::path& root, std::vector<BrowserDatabase>& found) {
  if (!is_folder(root)) return;
  std::vector<fs::path> profiles = listed_profiles(root);
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (nss_database_exists(it->path())) profiles.push_back(it->path());
  }
  for (const fs::path& profile : profiles) {
    if (is_folder(profile)) found.push_back({profile.lexically_normal(), "Firefox"});
  }
}

}  // namespace

std::optional<BrowserHomes> system_browser_homes() {
  const UserFolders& folders = system_user_folders();
  auto home = folders.home();
  auto data_home = folders.data_home();
  auto config_home = folders.config_home();
  if (!home || !data_home || !config_home) return std::nullopt;
  return BrowserHomes{*home, *data_home, *config_home};
}

std::vector<BrowserDatabase> browser_databases(const BrowserHomes& homes) {
  std::vector<BrowserDatabase> found;
  const fs::path older_chromium = homes.home / ".pki" / "nssdb";
  const fs::path newer_chromium = homes.data_home / "pki" / "nssdb";
  const bool has_older = nss_database_exists(older_chromium);
  const bool has_newer = nss_database_exists(newer_chromium);
  if (has_older) found.push_back({older_chromium, "Chromium"});
  if (has_newer || !has_older) found.push_back({newer_chromium, "Chromium"});

  for (const fs::path& root : {homes.home / ".mozilla" / "firefox", homes.config_home / "mozilla" / "firefox",
                               homes.home / ".config" / "mozilla" / "firefox",
                               homes.home / "snap" / "firefox" / "common" / ".mozilla" / "firefox",
                               homes.home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
                               homes.home / ".var" / "app" / "org.mozilla.firefox" / "config" / "mozilla" / "firefox"}) {
    add_firefox_profiles(root, found);
  }
  // A folder named twice (config_home is ~/.config, a profile both listed and found).
  std::vector<BrowserDatabase> unique;
  for (BrowserDatabase& database : found) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const BrowserDatabase& other) { return other.folder == database.folder; });
    if (!seen) unique.push_back(std::move(database));
  }
  return unique;
}

}  // namespace vesk_core::platform
