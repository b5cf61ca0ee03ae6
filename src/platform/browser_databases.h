// Where the user's browsers keep their certificate databases: Chromium's and Chrome's
// shared one, and one in each Firefox profile (the Debian package's, the snap's and the
// flatpak's folders).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk_core::platform {

struct BrowserDatabase {
  std::filesystem::path folder;
  std::string browser;  // "Chromium" or "Firefox"
  // A folder above `folder` (the user's home, the data or configuration home, a confined
  // browser's own folder) from which every part down to it is a real folder, no link;
  // empty: only the folder itself is checked.
  std::filesystem::path base{};
};

// Whether certutil may write in the database: every part of its folder below its base
// is a real folder (or not there yet), and its files are neither links nor hard-linked.
bool database_without_links(const BrowserDatabase& database);

struct BrowserHomes {
  std::filesystem::path home;
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
};

// This user's folders; nothing without a home folder.
std::optional<BrowserHomes> system_browser_homes();

// The folders of existing databases and of Firefox profiles (a profile's database may not
// exist before the browser has run it). Only profiles inside their browser's folder are
// named, and no folder reached through a symbolic link (the browser's own folder, such as
// ~/.pki or ~/.mozilla/firefox, included) or whose database files are links or have a
// second name. Chromium's ~/.pki/nssdb and its newer place under the data home are both
// named when they exist; when neither does, the newer one is.
std::vector<BrowserDatabase> browser_databases(const BrowserHomes& homes);

}  // namespace vesk_core::platform
