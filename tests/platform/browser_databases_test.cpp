#include "platform/browser_databases.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_folder.h"

namespace vesk_core::platform {
namespace {

namespace fs = std::filesystem;

class BrowserDatabasesTest : public ::testing::Test {
 protected:
  void write(const fs::path& file, std::string_view text = "") const {
    root.write_file(fs::relative(file, root.path()).string(), text);
  }
  void database(const fs::path& folder) const { write(folder / "cert9.db"); }
  std::vector<std::string> found() const {
    std::vector<std::string> names;
    for (const BrowserDatabase& database : browser_databases(homes)) {
      names.push_back(database.browser + " " + fs::relative(database.folder, root.path()).string());
    }
    return names;
  }

  vesk_test::TempFolder root;
  BrowserHomes homes{root.path() / "home", root.path() / "data", root.path() / "config"};
};

TEST_F(BrowserDatabasesTest, ChromiumsNewerDatabaseIsNamedWhenTheOlderIsAbsent) {
  EXPECT_EQ(found(), (std::vector<std::string>{"Chromium data/pki/nssdb"})) << "neither: the newer, to be made";
  database(homes.home / ".pki" / "nssdb");
  EXPECT_EQ(found(), (std::vector<std::string>{"Chromium home/.pki/nssdb"})) << "the older alone";
  database(homes.data_home / "pki" / "nssdb");
  EXPECT_EQ(found(), (std::vector<std::string>{"Chromium home/.pki/nssdb", "Chromium data/pki/nssdb"})) << "both";
}

TEST_F(BrowserDatabasesTest, EveryFirefoxProfileIsNamedWhetherOrNotItHasADatabaseYet) {
  database(homes.data_home / "pki" / "nssdb");
  const fs::path older = homes.home / ".mozilla" / "firefox";
  fs::create_directories(older / "ab12.default-esr");   // listed, never run: no database yet
  database(older / "cd34.unlisted");                    // not listed, has a database
  fs::create_directories(older / "Crash Reports");      // neither
  fs::create_directories(root.path() / "elsewhere" / "p");  // listed by an absolute path
  write(older / "profiles.ini",
                                  "[General]\nStartWithLastProfile=1\n\n"
                                  "[Profile0]\nName=default-esr\nIsRelative=1\nPath=ab12.default-esr\n\n"
                                  "[Profile1]\nName=gone\nIsRelative=1\nPath=ef56.deleted\n\n"
                                  "[Profile2]\nName=away\nIsRelative=0\nPath=" +
                                      (root.path() / "elsewhere" / "p").string() + "\n");
  const fs::path newer = homes.config_home / "mozilla" / "firefox";
  fs::create_directories(newer / "gh78.made-later");
  write(newer / "profiles.ini", "[Profile0]\r\nName=later\r\nPath=gh78.made-later\r\n");
  database(homes.home / "snap" / "firefox" / "common" / ".mozilla" / "firefox" / "snap.default");
  database(homes.home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox" / "flat.default");

  EXPECT_EQ(found(), (std::vector<std::string>{
                         "Chromium data/pki/nssdb",
                         "Firefox home/.mozilla/firefox/ab12.default-esr",
                         "Firefox elsewhere/p",
                         "Firefox home/.mozilla/firefox/cd34.unlisted",
                         "Firefox config/mozilla/firefox/gh78.made-later",
                         "Firefox home/snap/firefox/common/.mozilla/firefox/snap.default",
                         "Firefox home/.var/app/org.mozilla.firefox/.mozilla/firefox/flat.default",
                     }));
}

TEST_F(BrowserDatabasesTest, AProfileBothListedAndHoldingADatabaseIsNamedOnce) {
  homes.config_home = homes.home / ".config";  // the default: one folder named twice
  const fs::path firefox = homes.config_home / "mozilla" / "firefox";
  database(firefox / "p1");
  write(firefox / "profiles.ini", "[Profile0]\nPath=p1\n");
  const auto names = found();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Firefox home/.config/mozilla/firefox/p1"), 1) << names.size();
}

}  // namespace
}  // namespace vesk_core::platform
