/*
 * Builds home, data and configuration folders inside a temporary folder and checks which
 * certificate databases browser_databases names for Chromium and Firefox, and in which order. An
 * empty cert9.db marks a folder as holding a database, and found turns the answer into strings
 * such as "Chromium data/pki/nssdb". The first tests cover ordinary layouts; the later ones plant
 * symbolic and hard links and expect those places to be left out. Where whole lists are compared,
 * an extra or reordered entry fails just as a missing one does.
 */
#include "platform/browser_databases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "support/temp_folder.h"

namespace vesk_core::platform {
namespace {

namespace fs = std::filesystem;

class BrowserDatabasesTest : public ::testing::Test {
 protected:
  void write(const fs::path& file, std::string_view text = "") const {
    root.write_file(fs::relative(file, root.path()).string(), text);
  }
  // The file is empty because its presence alone decides whether a folder counts as having a
  // database.
  void database(const fs::path& folder) const { write(folder / "cert9.db"); }
  std::vector<std::string> found() const {
    std::vector<std::string> names;
    for (const BrowserDatabase& database : browser_databases(homes)) {
      // fs::relative resolves symbolic links, so a folder wrongly reached through a link would
      // appear under its real place, such as "elsewhere/p".
      names.push_back(database.browser + " " + fs::relative(database.folder, root.path()).string());
    }
    return names;
  }

  vesk_test::TempFolder root;
  // Initialised from root, so it must stay declared after it.
  BrowserHomes homes{root.path() / "home", root.path() / "data", root.path() / "config"};
};

TEST_F(BrowserDatabasesTest, ChromiumsNewerDatabaseIsNamedWhenTheOlderIsAbsent) {
  EXPECT_EQ(found(), (std::vector<std::string>{"Chromium data/pki/nssdb"})) << "neither: the newer, to be made";
  database(homes.home / ".pki" / "nssdb");
  EXPECT_EQ(found(), (std::vector<std::string>{"Chromium home/.pki/nssdb"})) << "the older alone";
  database(homes.data_home / "pki" / "nssdb");
  // The three states build on one another in the same folder tree, so the order of these steps
  // matters. With both present, the older place comes first.
  EXPECT_EQ(found(), (std::vector<std::string>{"Chromium home/.pki/nssdb", "Chromium data/pki/nssdb"})) << "both";
}

TEST_F(BrowserDatabasesTest, EveryFirefoxProfileIsNamedWhetherOrNotItHasADatabaseYet) {
  database(homes.data_home / "pki" / "nssdb");
  const fs::path older = homes.home / ".mozilla" / "firefox";
  fs::create_directories(older / "ab12.default-esr");   // listed, never run: no database yet
  database(older / "cd34.unlisted");                    // not listed, has a database
  fs::create_directories(older / "Crash Reports");      // neither
  fs::create_directories(older / "ij90.absolute");       // listed by its absolute path
  // Profile1 points at a folder that does not exist and is missing from the expected list: being
  // listed is not enough without a folder. Profile2 has IsRelative=0, so its path is taken as
  // absolute.
  write(older / "profiles.ini",
        "[General]\nStartWithLastProfile=1\n\n"
        "[Profile0]\nName=default-esr\nIsRelative=1\nPath=ab12.default-esr\n\n"
        "[Profile1]\nName=gone\nIsRelative=1\nPath=ef56.deleted\n\n"
        "[Profile2]\nName=absolute\nIsRelative=0\nPath=" + (older / "ij90.absolute").string() + "\n");
  const fs::path newer = homes.config_home / "mozilla" / "firefox";
  fs::create_directories(newer / "gh78.made-later");
  // Here the lines end in CR LF and IsRelative is absent; the path must come out without the CR
  // and be read as relative.
  write(newer / "profiles.ini", "[Profile0]\r\nName=later\r\nPath=gh78.made-later\r\n");
  database(homes.home / "snap" / "firefox" / "common" / ".mozilla" / "firefox" / "snap.default");
  database(homes.home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox" / "flat.default");

  // Within one Firefox folder the listed profiles come first, in the order of profiles.ini,
  // followed by unlisted ones that hold a database. That puts cd34.unlisted after ij90.absolute.
  EXPECT_EQ(found(), (std::vector<std::string>{
                         "Chromium data/pki/nssdb",
                         "Firefox home/.mozilla/firefox/ab12.default-esr",
                         "Firefox home/.mozilla/firefox/ij90.absolute",
                         "Firefox home/.mozilla/firefox/cd34.unlisted",
                         "Firefox config/mozilla/firefox/gh78.made-later",
                         "Firefox home/snap/firefox/common/.mozilla/firefox/snap.default",
                         "Firefox home/.var/app/org.mozilla.firefox/.mozilla/firefox/flat.default",
                     }));
}

// What a profiles.ini or a folder (a confined browser's among them) may point at beyond
// the browser's own folder: none of it is named, so no database is made or changed there.
TEST_F(BrowserDatabasesTest, OnlyProfilesInsideTheirBrowsersFolderReachedWithoutLinksAreNamed) {
  const fs::path elsewhere = root.path() / "elsewhere";
  database(elsewhere / "p");
  fs::create_directories(elsewhere / "empty");
  const fs::path older = homes.home / ".mozilla" / "firefox";
  // The one proper profile; it shows that the bad neighbours do not cause the whole folder to be
  // dropped.
  database(older / "fine");
  auto link = [](const fs::path& target, const fs::path& name) {
    fs::create_directories(name.parent_path());
    fs::create_symlink(target, name);
  };
  link(elsewhere / "p", older / "linked-with-db");        // found by its database
  link(elsewhere / "empty", older / "linked-listed");      // named by profiles.ini
  fs::create_directories(older / "dangling");
  // The target does not exist, so creating a database in this profile would make the file at the
  // far end of the link.
  link(elsewhere / "made-there.db", older / "dangling" / "cert9.db");
  database(older / "key-linked");
  link(elsewhere / "key4.db", older / "key-linked" / "key4.db");
  database(older / "journal-linked");
  // SQLite writes its rollback journal next to the database under this name, so a link here would
  // send writes elsewhere too.
  link(elsewhere / "journal", older / "journal-linked" / "cert9.db-journal");
  // The path in Profile1 climbs from home/.mozilla/firefox three levels to the temporary root and
  // then down into elsewhere/empty, a real folder. Profile4 names the Firefox folder itself, and
  // Profile5 is a roundabout spelling of "fine", which must still appear just once.
  write(older / "profiles.ini",
        "[Profile0]\nIsRelative=0\nPath=" + (elsewhere / "p").string() + "\n"
        "[Profile1]\nPath=../../../elsewhere/empty\n"
        "[Profile2]\nPath=linked-listed\n"
        "[Profile3]\nPath=dangling\n"
        "[Profile4]\nPath=.\n"
        "[Profile5]\nPath=fine/../fine\n");
  // A confined browser's folder whose inner folder was swapped for a link.
  const fs::path snap = homes.home / "snap" / "firefox";
  database(elsewhere / "snap-side" / "firefox" / "s.default");
  // Followed, this link would lead to snap-side/firefox/s.default, which does hold a database.
  link(elsewhere / "snap-side", snap / "common" / ".mozilla");
  // Chromium's older database through a link, the newer one a dangling link.
  database(elsewhere / "nssdb");
  link(elsewhere / "nssdb", homes.home / ".pki" / "nssdb");
  link(elsewhere / "gone", homes.data_home / "pki" / "nssdb");

  // No Chromium entry appears at all: a dangling link occupies the newer place, so it does not
  // count as merely absent.
  EXPECT_EQ(found(), (std::vector<std::string>{"Firefox home/.mozilla/firefox/fine"}));

  // Absent links, Chromium's newer place is named to be made.
  fs::remove(homes.data_home / "pki" / "nssdb");
  EXPECT_EQ(found().front(), "Chromium data/pki/nssdb");
}

// A browser's own folder swapped for a link, or a database file given a second name
// elsewhere, would have certutil write there: each is left out, the rest still named.
TEST_F(BrowserDatabasesTest, LinkedBrowserFoldersAndHardLinkedDatabaseFilesAreLeftOut) {
  const fs::path elsewhere = root.path() / "elsewhere";
  const fs::path firefox = homes.home / ".mozilla" / "firefox";
  auto link = [](const fs::path& target, const fs::path& name) {
    fs::create_directories(name.parent_path());
    fs::create_symlink(target, name);
  };
  // The profile first gets a cert9.db, so it would be named but for the hard link. The plain file
  // must go before create_hard_link, which fails if the name is taken; for the other two files the
  // removal finds nothing and does no harm.
  auto hard_link = [&](const char* file, const fs::path& profile) {
    database(profile);
    write(elsewhere / "hard" / file);
    fs::remove(profile / file);
    fs::create_hard_link(elsewhere / "hard" / file, profile / file);
  };
  struct Case {
    const char* name;
    // Planting is deferred in a function because each case needs the tree emptied first. The
    // targets of the links hold databases, so following a link would add an entry to the result.
    std::function<void()> plant;
  } cases[] = {
      {"~/.pki a link", [&] { database(elsewhere / "pki" / "nssdb"); link(elsewhere / "pki", homes.home / ".pki"); }},
      {"the data home's pki a link",
       [&] { database(elsewhere / "pki2" / "nssdb"); link(elsewhere / "pki2", homes.data_home / "pki"); }},
      {"~/.mozilla/firefox a link",
       [&] { database(elsewhere / "ff" / "p"); link(elsewhere / "ff", homes.home / ".mozilla" / "firefox"); }},
      {"~/.mozilla a link",
       [&] { database(elsewhere / "moz" / "firefox" / "p"); link(elsewhere / "moz", homes.home / ".mozilla"); }},
      {"the configuration home's mozilla/firefox a link",
       [&] { database(elsewhere / "cf" / "p"); link(elsewhere / "cf", homes.config_home / "mozilla" / "firefox"); }},
      {"cert9.db hard-linked", [&] { hard_link("cert9.db", firefox / "p"); }},
      {"key4.db hard-linked", [&] { hard_link("key4.db", firefox / "p"); }},
      {"pkcs11.txt hard-linked", [&] { hard_link("pkcs11.txt", firefox / "p"); }},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link itself and does not enter its target, so the links of the previous
    // case are cleared as well.
    for (const fs::path& made : {homes.home, homes.data_home, homes.config_home, elsewhere}) fs::remove_all(made);
    // The control lies under home/.config, not under homes.config_home, which is a different
    // folder here. That keeps it out of reach of every planted link, and shows that the default
    // place is searched as well.
    database(homes.home / ".config" / "mozilla" / "firefox" / "control");
    c.plant();
    // Chromium's newer place is named to be made unless it lies behind the link.
    std::vector<std::string> expected{"Firefox home/.config/mozilla/firefox/control"};
    // Only the second case links this folder. In the first, ~/.pki is the link, so the newer place
    // is still offered.
    if (!fs::is_symlink(homes.data_home / "pki")) expected.insert(expected.begin(), "Chromium data/pki/nssdb");
    EXPECT_EQ(found(), expected) << c.name;
  }
}

TEST_F(BrowserDatabasesTest, AProfileBothListedAndHoldingADatabaseIsNamedOnce) {
  homes.config_home = homes.home / ".config";  // the default: one folder named twice
  const fs::path firefox = homes.config_home / "mozilla" / "firefox";
  database(firefox / "p1");
  write(firefox / "profiles.ini", "[Profile0]\nPath=p1\n");
  const auto names = found();
  // The profile qualifies by its listing and by its database, in a folder reached both as the
  // configuration home and as home/.config, yet it must appear once.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Firefox home/.config/mozilla/firefox/p1"), 1) << names.size();
}

}  // namespace
}  // namespace vesk_core::platform
