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

// `path` as a folder strictly inside `root`, reached from `base` (`root` or a folder
// above it, which a confined browser cannot replace) through real folders alone: no
// symbolic link is followed, so it lies where its name says. Nothing when it lies
// elsewhere or is no folder.
std::optional<fs::path> folder_inside(const fs::path& base, const fs::path& root, const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  const fs::path below_root = normal.lexically_relative(root);
  if (below_root.empty() || below_root == "." || *below_root.begin() == "..") return std::nullopt;
  fs::path folder = base;
  for (const fs::path& part : normal.lexically_relative(base)) {
    if (part.empty() || part == ".") continue;
    folder /= part;
    std::error_code ignored;
    if (fs::symlink_status(folder, ignored).type() != fs::file_type::directory) return std::nullopt;
  }
  return folder;
}

// Whether every part of `path` below `base` that exists is a real folder, no link.
bool no_link_below(const fs::path& base, const fs::path& path) {
  fs::path folder = base;
  for (const fs::path& part : path.lexically_normal().lexically_relative(base)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    folder /= part;
    std::error_code ignored;
    const fs::file_type type = fs::symlink_status(folder, ignored).type();
    if (type == fs::file_type::not_found) return true;
    if (type != fs::file_type::directory) return false;
  }
  return true;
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

// Profiles under one Firefox folder `root` below `base`: those profiles.ini names, and
// any sub-folder that already holds a database; only those inside `root` whose database
// files are no links, so certutil writes nowhere else.
void add_firefox_profiles(const fs::path& base, const fs::path& root, std::vector<BrowserDatabase>& found) {
  if (!is_folder(root)) return;
  std::vector<fs::path> profiles = listed_profiles(root);
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (nss_database_exists(it->path())) profiles.push_back(it->path());
  }
  for (const fs::path& profile : profiles) {
    const auto folder = folder_inside(base, root, profile);
    if (folder && nss_database_without_links(*folder)) found.push_back({*folder, "Firefox", base});
  }
}

}  // namespace

bool database_without_links(const BrowserDatabase& database) {
  if (!database.base.empty() && !no_link_below(database.base, database.folder)) return false;
  return nss_database_without_links(database.folder);
}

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
  const BrowserDatabase older_chromium{homes.home / ".pki" / "nssdb", "Chromium", homes.home};
  const BrowserDatabase newer_chromium{homes.data_home / "pki" / "nssdb", "Chromium", homes.data_home};
  const bool has_older = nss_database_exists(older_chromium.folder) && database_without_links(older_chromium);
  const bool has_newer = nss_database_exists(newer_chromium.folder) && database_without_links(newer_chromium);
  if (has_older) found.push_back(older_chromium);
  if (has_newer || (!has_older && database_without_links(newer_chromium))) found.push_back(newer_chromium);

  const fs::path snap = homes.home / "snap" / "firefox";
  const fs::path flatpak = homes.home / ".var" / "app" / "org.mozilla.firefox";
  // Each root is checked from the home above it: a linked ~/.mozilla/firefox is not followed.
  add_firefox_profiles(homes.home, homes.home / ".mozilla" / "firefox", found);
  add_firefox_profiles(homes.config_home, homes.config_home / "mozilla" / "firefox", found);
  add_firefox_profiles(homes.home, homes.home / ".config" / "mozilla" / "firefox", found);
  // What the confined browsers write below their own folders, which are checked from there.
  add_firefox_profiles(snap, snap / "common" / ".mozilla" / "firefox", found);
  add_firefox_profiles(flatpak, flatpak / ".mozilla" / "firefox", found);
  add_firefox_profiles(flatpak, flatpak / "config" / "mozilla" / "firefox", found);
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
