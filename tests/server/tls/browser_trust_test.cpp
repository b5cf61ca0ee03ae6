/*
 * Runs the step that makes browsers trust the service's authority against a fake certificate tool,
 * which records changes and can be told to refuse a database or to be missing. The fixture makes a
 * real authority and its nickname. A test fills the fake's databases, passes a list of them to
 * trust_in_browsers and compares the counts, the recorded changes, the entries left and the log.
 * The first test covers the nickname alone, and the last one starts from a whole server identity
 * and the browsers' home folders instead of a list.
 */
#include "server/tls/browser_trust.h"

#include <gtest/gtest.h>

#include "server/tls/local_authority.h"
#include "server/tls/pem.h"
#include "support/fake_nss_tool.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace vesk_core::server::tls {
namespace {

using platform::BrowserDatabase;
using platform::NssEntry;

// Each call makes a new authority, so a second call gives a certificate of the same kind with
// other bytes.
std::string new_authority_pem() {
  auto authority = make_authority(std::chrono::system_clock::now());
  if (!authority) throw std::runtime_error(authority.error());
  return certificate_pem(authority->certificate.get());
}

class BrowserTrustTest : public ::testing::Test {
 protected:
  std::filesystem::path folder(const char* name) const { return home.path() / name; }
  BrowserTrustCount run(const std::vector<BrowserDatabase>& databases) {
    return trust_in_browsers(authority, databases, tool);
  }

  vesk_test::TempFolder home;
  const std::filesystem::path config = home.path() / "config" / "Thorneval" / "Qo Zizurada";
  const std::string authority_pem = new_authority_pem();
  // The fixture does not write local_authority.pem; tests only look for its path in the warnings.
  // The members above must come first, since config and authority_pem are used here.
  const TrustedAuthority authority{config / "local_authority.pem", authority_pem,
                                   authority_nickname(config, authority_pem)};
  vesk_test::FakeNssTool tool;
  vesk_test::LogCapture logs;
  const platform::BrowserHomes homes{home.path() / "home", home.path() / "data", home.path() / "config"};
};

// The nickname is the service's authority name, then a part that follows from the configuration
// folder, then a last word that follows from the certificate. Cutting at the last space therefore
// leaves what all authorities of one installation share.
TEST_F(BrowserTrustTest, TheNicknameNamesTheInstallationAndTheAuthority) {
  const std::string same = authority_nickname(config, authority_pem);
  const std::string other_authority = authority_nickname(config, new_authority_pem());
  const std::string other_installation = authority_nickname(home.path() / "try" / "config", authority_pem);
  EXPECT_EQ(authority.nickname, same);
  EXPECT_TRUE(same.starts_with(std::string(kLocalAuthorityName) + " "));
  EXPECT_EQ(same.find(':'), std::string::npos) << "certutil refuses colons";
  // One installation's authorities differ only in the last word.
  EXPECT_NE(other_authority, same);
  EXPECT_EQ(other_authority.substr(0, other_authority.rfind(' ')), same.substr(0, same.rfind(' ')));
  EXPECT_NE(other_installation.substr(0, other_installation.rfind(' ')), same.substr(0, same.rfind(' ')));
}

// The three databases stand for three states: there without the authority, there with it, and not
// made yet. All three end up trusting, but only two count as added.
TEST_F(BrowserTrustTest, EachDatabaseTrustsTheAuthorityForServersOnceAndOnlyWhereItIsMissing) {
  tool.put(folder("chromium"), {{"Some user's own root", "CT,C,C"}});
  tool.put(folder("firefox-old"), {{authority.nickname, "C,,"}});
  // The entry's bytes are stored apart from its nickname and flags. Without them the entry would
  // be taken for a foreign one and replaced, and three would count as added.
  tool.pems[folder("firefox-old")][authority.nickname] = authority_pem;
  // A profile Firefox made but has not run yet: no database so far.
  std::filesystem::create_directories(folder("firefox-new"));
  const std::vector<BrowserDatabase> databases{
      {folder("chromium"), "Chromium"}, {folder("firefox-old"), "Firefox"}, {folder("firefox-new"), "Firefox"}};

  const BrowserTrustCount first = run(databases);
  EXPECT_EQ(first.trusting, 3u);
  EXPECT_EQ(first.added, 2u);
  EXPECT_EQ(first.failed, 0u);
  // The order matters: a database has to be created before anything is added to it. The one that
  // already trusts the authority does not appear.
  EXPECT_EQ(tool.changes, (std::vector<std::string>{
                              "add " + folder("chromium").string() + " " + authority.nickname + " C,,",
                              "create " + folder("firefox-new").string(),
                              "add " + folder("firefox-new").string() + " " + authority.nickname + " C,,",
                          }));
  EXPECT_EQ(tool.databases[folder("chromium")].front().nickname, "Some user's own root");
  EXPECT_TRUE(logs.messages(logger::Level::Warn).empty());

  // The next start finds nothing to do.
  tool.changes.clear();
  const BrowserTrustCount again = run(databases);
  EXPECT_EQ(again.trusting, 3u);
  EXPECT_EQ(again.added, 0u);
  EXPECT_TRUE(tool.changes.empty());
}

TEST_F(BrowserTrustTest, OlderAuthoritiesOfThisInstallationAreRemovedAndOthersKept) {
  // Keeps the space at the end, so that any last word can be appended to form another nickname of
  // this installation.
  const std::string family = authority.nickname.substr(0, authority.nickname.rfind(' ') + 1);
  const std::string older = family + "0123456789ABCDEF";
  const std::string another_installation = authority_nickname(home.path() / "elsewhere", new_authority_pem());
  // Only the first entry counts as removed. The last has the right nickname but flags that are too
  // wide, so it is set to "C,," and counts as added. The third merely begins like the service's
  // nicknames and must stay.
  tool.put(folder("db"), {{older, "C,,"},
                          {another_installation, "C,,"},
                          {"Qo Zizurada something of the user's", "C,,"},
                          {authority.nickname, "CT,C,C"}});  // ours, trusted for more than servers

  const BrowserTrustCount count = run({{folder("db"), "Firefox"}});
  EXPECT_EQ(count.removed, 1u);
  EXPECT_EQ(count.added, 1u);
  std::vector<std::string> left;
  for (const NssEntry& entry : tool.databases[folder("db")]) left.push_back(entry.nickname + " " + entry.trust);
  EXPECT_EQ(left, (std::vector<std::string>{another_installation + " C,,", "Qo Zizurada something of the user's C,,",
                                            authority.nickname + " C,,"}));
}

// Anyone may store a certificate under the service's nickname: an entry is judged by
// its bytes, and one with other bytes is replaced by the authority itself.
TEST_F(BrowserTrustTest, AnEntryUnderTheAuthoritysNicknameWithOtherBytesIsReplaced) {
  const std::string other = new_authority_pem();
  // The second case holds the right certificate followed by another: finding the authority among
  // the stored bytes is not enough, they must be the authority and nothing else.
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {{"another authority", other}, {"another beside it", authority_pem + other}, {"no certificate", ""}};
  for (const Case& c : cases) {
    tool.put(folder("db"), {{authority.nickname, "C,,"}});
    tool.pems[folder("db")][authority.nickname] = c.stored;
    tool.changes.clear();
    const BrowserTrustCount count = run({{folder("db"), "Firefox"}});
    EXPECT_EQ(count.added, 1u) << c.name;
    // The old entry goes before the new one is added, as both have the same nickname.
    EXPECT_EQ(tool.changes, (std::vector<std::string>{"remove " + folder("db").string() + " " + authority.nickname,
                                                      "add " + folder("db").string() + " " + authority.nickname + " C,,"}))
        << c.name;
    EXPECT_EQ(tool.pems[folder("db")][authority.nickname], authority_pem) << c.name;
  }
}

TEST_F(BrowserTrustTest, ADatabaseThatCannotBeChangedIsNamedOnceWithTheCommandThatAddsTheAuthorityByHand) {
  tool.put(folder("locked"));
  tool.put(folder("fine"));
  tool.refusing.insert(folder("locked"));
  // The refusing database comes first, which shows that its failure does not keep the next one
  // from being served.
  const BrowserTrustCount count = run({{folder("locked"), "Firefox"}, {folder("fine"), "Chromium"}});
  EXPECT_EQ(count.trusting, 1u);
  EXPECT_EQ(count.failed, 1u);
  const auto warnings = logs.messages(logger::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // Built with the same function as the hint itself, so this checks that the warning carries the
  // command for this database and file, not how the command is spelled.
  const std::string command = platform::certutil_add_command(folder("locked"), authority.nickname, "C,,", authority.file);
  EXPECT_EQ(warnings[0], "Firefox certificate database " + folder("locked").string() +
                             " does not trust the service (SEC_ERROR_READ_ONLY: security library: read-only "
                             "database.); to add its authority by hand: " + command);
  EXPECT_EQ(tool.databases[folder("fine")].size(), 1u);
}

TEST_F(BrowserTrustTest, AMissingCertutilIsSaidOnceForAllDatabases) {
  tool.put(folder("a"));
  tool.put(folder("b"));
  tool.missing = true;
  const BrowserTrustCount count = run({{folder("a"), "Chromium"}, {folder("b"), "Firefox"}});
  EXPECT_EQ(count.trusting, 0u);
  EXPECT_EQ(count.failed, 2u);
  const auto warnings = logs.messages(logger::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The one warning has to name both the package to install and the authority's file, as no
  // database gets a hint of its own here.
  EXPECT_NE(warnings[0].find("libnss3-tools"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find(authority.file.string()), std::string::npos) << warnings[0];
}

// A refused key leaves the folder's chain and authority unproven: another user may have
// put them there. No database is read or changed, whatever the identity names.
TEST_F(BrowserTrustTest, WithoutTheKeyNoDatabaseIsTouched) {
  // Lies where Chromium's database is looked for, so it would be found if an identity were acted
  // on.
  tool.put(homes.data_home / "pki" / "nssdb", {{authority.nickname, "C,,"}});
  ServerIdentity identity;
  identity.default_chain_pem = "chain";
  identity.key_problem = "TLS key not used: refused";
  ServerIdentity with_authority = identity;
  with_authority.authority_pem = authority_pem;
  with_authority.authority_file = authority.file;
  ServerIdentity refusing = identity;
  refusing.refused_authority = "its authority is not named";
  // The identities name no authority, a usable one, and a refused one. With a key, the second
  // would have its entry checked and the third would have the installation's entries removed; the
  // missing key must come before both.
  for (const ServerIdentity& keyless : {identity, with_authority, refusing}) {
    tool.calls = 0;
    trust_identity_in_browsers(keyless, config, homes, tool);
    EXPECT_EQ(tool.calls, 0u);
  }
  EXPECT_EQ(tool.databases[homes.data_home / "pki" / "nssdb"].size(), 1u);
  EXPECT_TRUE(logs.contains(logger::Level::Info, "No TLS key: browsers' certificate databases are left as they are"));
}

}  // namespace
}  // namespace vesk_core::server::tls
