/*
 * Runs load_server_identity against real folders and checks both what it returns and what it
 * leaves on disk. Files that are in order are used again, a chain that cannot serve is replaced
 * under a new authority for the same key, and anything other users could have altered is refused
 * and left alone. Each test starts with a fresh home and its own log capture. The usual course is
 * to load once to create the files, spoil one of them and load again.
 */
#include "server/tls/server_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "server/tls/local_authority.h"
#include "server/tls/pem.h"
#include "server/tls/validate_cert_chain.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"

namespace vesk_core::server::tls {
namespace {

using namespace std::chrono_literals;

class ServerIdentityTest : public ::testing::Test {
 protected:
  // The user's folders only: the test authority's key lives elsewhere.
  vesk_test::TempFolder home;
  // Initialised from home, so it has to be declared after it. The fixture does not create the
  // folder, so a first load also shows how it is made.
  std::filesystem::path folder = home.path() / "config";
  vesk_test::LogCapture logs;
};

mode_t mode_of(const std::filesystem::path& path) {
  // Zeroed first, so a path that stat cannot read gives mode 0 and fails the comparisons with 0600
  // and 0700.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Every file below `root` that holds a private key.
std::vector<std::filesystem::path> files_with_private_keys(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Looks for the words that PEM key labels share, so a block labelled EC PRIVATE KEY is found
    // as well.
    if (vesk_test::read_file(entry.path()).find("PRIVATE KEY") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// Unreadable text counts as 0, the same as text without certificates.
std::size_t certificate_count(const std::string& pem) {
  auto certificates = read_certificates(pem);
  return certificates ? certificates->size() : 0;
}

TEST_F(ServerIdentityTest, AFreshFolderGetsAKeyAndAChainFromALocalAuthorityWhoseKeyIsGone) {
  const auto now = std::chrono::system_clock::now();
  ServerIdentity identity = load_server_identity(folder, "localhost", now);
  ASSERT_TRUE(identity.private_key_pem && identity.default_chain_pem && identity.authority_pem);
  EXPECT_EQ(mode_of(folder / kTlsPrivateKeyFile), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(identity.authority_file, folder / kLocalAuthorityFile);
  EXPECT_EQ(vesk_test::read_file(folder / kLocalAuthorityFile), *identity.authority_pem);
  EXPECT_EQ(certificate_count(*identity.default_chain_pem), 2u);
  // A client that trusts the authority file alone accepts the chain.
  EXPECT_TRUE(validate_cert_chain(*identity.default_chain_pem,
                                  {*identity.private_key_pem, "localhost", now, folder / kLocalAuthorityFile}));
  // The server's own key is the one private key left.
  EXPECT_EQ(files_with_private_keys(home.path()), std::vector<std::filesystem::path>{folder / kTlsPrivateKeyFile});

  // A second load has to return what the first one stored; a new key or authority would differ.
  ServerIdentity again = load_server_identity(folder, "localhost", now);
  EXPECT_EQ(again.private_key_pem, identity.private_key_pem);
  EXPECT_EQ(again.default_chain_pem, identity.default_chain_pem);
  EXPECT_EQ(again.authority_pem, identity.authority_pem);
  // The key never shows in debug texts.
  EXPECT_EQ(fmt::format("{}", util::dbg(identity)),
            "ServerIdentity { private_key: \"present\", default_chain: \"present\" }");
}

TEST_F(ServerIdentityTest, AChainThatCannotServeBrowsersIsReissuedByANewAuthorityForTheSameKey) {
  vesk_test::TestPki pki;
  const auto now = std::chrono::system_clock::now();
  // The first load creates the key that all the cases below keep using. Only the chain and
  // authority files change between them.
  const std::string key_pem = load_server_identity(folder, "localhost", now).private_key_pem.value();
  PKeyPtr key_holder = std::move(read_private_key(key_pem).value().value());
  // A borrowed pointer, valid as long as key_holder lives.
  EVP_PKEY* key = key_holder.get();
  const std::string first_authority = vesk_test::read_file(folder / kLocalAuthorityFile);
  // 24 * (3650 - 10) hours is 3640 days, so a chain with a life of 3650 days that was issued that
  // long ago has 10 days left, inside the 30 days of its case.
  auto near_its_end = issue_chain(key, "localhost", now - std::chrono::hours(24 * (365 * 10 - 10)));
  ASSERT_TRUE(near_its_end);
  struct Case {
    const char* name;
    std::optional<std::string> chain;  // nothing: no chain file
    bool renewed;
  } cases[] = {
      {"the self-signed certificate of earlier versions", vesk_test::TestPki::self_signed_for_key("localhost", key_pem).certificate, true},
      {"a chain of another key", pki.issue("localhost").certificate + pki.ca().certificate, true},
      {"a chain that ends within 30 days", near_its_end->chain_pem, true},
      {"no chain", std::nullopt, true},
      {"an unreadable chain", "garbage", true},
      {"a chain for this key placed by hand", pki.issue_for_key("localhost", key_pem, -1h, 24h * 365).certificate +
                                                  pki.ca().certificate, false},
  };
  for (const Case& c : cases) {
    // Both files go before each case, so an authority file found afterwards was written by this
    // load, and a missing one shows that this load wrote none.
    std::filesystem::remove(folder / kDefaultCertChainFile);
    std::filesystem::remove(folder / kLocalAuthorityFile);
    if (c.chain) std::ofstream(folder / kDefaultCertChainFile) << *c.chain;
    logs.clear();
    ServerIdentity identity = load_server_identity(folder, "localhost", now);
    const auto warnings = logs.messages(logger::Level::Warn);
    ASSERT_EQ(identity.private_key_pem, key_pem) << c.name;
    ASSERT_TRUE(identity.default_chain_pem) << c.name;
    // The chain placed by hand fits the key and has a year left, so it is kept byte for byte
    // although a different authority signed it.
    if (!c.renewed) {
      EXPECT_EQ(identity.default_chain_pem, c.chain) << c.name;
      EXPECT_FALSE(identity.authority_pem) << c.name;
      EXPECT_FALSE(std::filesystem::exists(folder / kLocalAuthorityFile)) << c.name;
      // Served, but browsers are not told to trust another's authority.
      ASSERT_EQ(warnings.size(), 1u) << c.name;
      EXPECT_NE(warnings[0].find("its authority is not named"), std::string::npos) << warnings[0];
      continue;
    }
    EXPECT_EQ(vesk_test::read_file(folder / kDefaultCertChainFile), *identity.default_chain_pem) << c.name;
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
    ASSERT_TRUE(identity.authority_pem) << c.name;
    // Differing from both earlier authorities shows that a new one was made, not an old one put
    // back.
    EXPECT_NE(*identity.authority_pem, first_authority) << c.name;
    EXPECT_NE(*identity.authority_pem, near_its_end->authority_pem) << c.name;
    EXPECT_TRUE(validate_cert_chain(*identity.default_chain_pem,
                                    {key_pem, "localhost", now, folder / kLocalAuthorityFile}))
        << c.name;
    // The new authority's key must not be left anywhere below home either.
    EXPECT_EQ(files_with_private_keys(home.path()), std::vector<std::filesystem::path>{folder / kTlsPrivateKeyFile})
        << c.name;
  }
}

TEST_F(ServerIdentityTest, AMissingAuthorityFileIsWrittenAgainFromTheChain) {
  const auto now = std::chrono::system_clock::now();
  ServerIdentity identity = load_server_identity(folder, "localhost", now);
  // The chain still carries the authority as its second certificate, so the file can be restored
  // without issuing anything: the chain stays the same and the restored text equals the first one.
  std::filesystem::remove(folder / kLocalAuthorityFile);
  ServerIdentity again = load_server_identity(folder, "localhost", now);
  EXPECT_EQ(again.default_chain_pem, identity.default_chain_pem);
  EXPECT_EQ(vesk_test::read_file(folder / kLocalAuthorityFile), *identity.authority_pem);
}

TEST_F(ServerIdentityTest, AKeyOthersCanReadIsRefused) {
  // This load makes the key file; mode 0640 then adds read access for the group.
  load_server_identity(folder, "localhost", std::chrono::system_clock::now());
  ::chmod((folder / kTlsPrivateKeyFile).c_str(), 0640);
  logs.clear();
  ServerIdentity identity = load_server_identity(folder, "localhost", std::chrono::system_clock::now());
  EXPECT_FALSE(identity.private_key_pem);
  // Only the key is withheld here. With a key of another owner, in the next test, the chain and
  // the authority are withheld as well.
  EXPECT_TRUE(identity.default_chain_pem);
  const auto errors = logs.messages(logger::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("accessible to other users"), std::string::npos) << errors[0];
}

// Anything another user could have written is refused with one Error naming it and why,
// and nothing of it is used or rewritten.
TEST_F(ServerIdentityTest, AFolderOrFileOthersCouldHaveChangedIsRefusedAndLeftAsItIs) {
  const std::filesystem::path project = home.path() / "Thorneval";
  const std::filesystem::path config = project / "Qo Zizurada";
  // The expected messages spell this number out, so they have to change together with it.
  constexpr uid_t kStranger = 65534;
  const std::string only_owner = "; only its owner may write it";
  bool skipped = false;  // a case of another owner, where this user cannot give files away
  // Each case gives the path the error must name, a way to spoil it and the reason expected after
  // the path. The modes are refused for their write bits: 0770 & 0022 is 0020, 0606 & 0022 is 0002
  // and 0620 & 0022 is 0020, none of them zero.
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::function<bool()> plant;  // false: it cannot be done here
    std::string why;
  } cases[] = {
      {"a folder group may write", config, [&] { return ::chmod(config.c_str(), 0770) == 0; }, "may be written by group or others (mode 770)" + only_owner},
      {"a project folder others may write", project, [&] { return ::chmod(project.c_str(), 0777) == 0; },
       "may be written by group or others (mode 777)" + only_owner},
      {"a chain others may write", config / kDefaultCertChainFile,
       [&] { return ::chmod((config / kDefaultCertChainFile).c_str(), 0606) == 0; }, "may be written by group or others (mode 606)" + only_owner},
      {"an authority group may write", config / kLocalAuthorityFile,
       [&] { return ::chmod((config / kLocalAuthorityFile).c_str(), 0620) == 0; }, "may be written by group or others (mode 620)" + only_owner},
      {"a chain that is a link", config / kDefaultCertChainFile,
       [&] {
         // The same content stays readable through the link, so the refusal rests on the link
         // itself and not on a missing or changed chain.
         const auto real = home.path() / "chain.pem";
         std::filesystem::rename(config / kDefaultCertChainFile, real);
         std::filesystem::create_symlink(real, config / kDefaultCertChainFile);
         return true;
       },
       "is a symbolic link"},
      {"a folder of another owner", config, [&] { return ::chown(config.c_str(), kStranger, kStranger) == 0; },
       fmt::format("belongs to uid 65534, not to this user (uid {})", ::geteuid())},
      {"a key of another owner", config / kTlsPrivateKeyFile,
       [&] { return ::chown((config / kTlsPrivateKeyFile).c_str(), kStranger, kStranger) == 0; },
       fmt::format("belongs to uid 65534, not to this user (uid {})", ::geteuid())},
  };
  for (const Case& c : cases) {
    // Starts anew, since the mode, owner or link planted by the previous case would otherwise
    // still be there.
    std::filesystem::remove_all(project);
    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(load_server_identity(config, "localhost", now).private_key_pem) << c.name;
    if (!c.plant()) {
      skipped = true;
      std::cout << "skipped (giving a file to another uid needs root): " << c.name << "\n";
      continue;
    }
    // Read after the planting and before the second load, so the comparison below shows what that
    // load did to the file.
    const std::string chain = vesk_test::read_file(config / kDefaultCertChainFile);
    logs.clear();
    const ServerIdentity identity = load_server_identity(config, "localhost", now);
    EXPECT_FALSE(identity.private_key_pem || identity.default_chain_pem || identity.authority_pem) << c.name;
    // The error names the spoiled path itself: for the project folder it is that parent, not the
    // configuration folder inside it.
    const std::string error = "TLS key not used: " + c.path.string() + " " + c.why;
    EXPECT_EQ(identity.key_problem, error) << c.name;
    EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{error}) << c.name;
    EXPECT_EQ(vesk_test::read_file(config / kDefaultCertChainFile), chain) << c.name;
  }
  // Skipping comes last, so the cases that can run have been checked by then. A failure among them
  // still makes the test fail.
  if (skipped) GTEST_SKIP() << "the cases of another owner need root to give a file to another uid";
}

TEST_F(ServerIdentityTest, EveryFolderAndFileItMakesIsPrivateWhateverTheUmask) {
  // With umask 0 nothing is masked out of the modes the code asks for, so 0700 and 0600 have to be
  // requested outright. The umask belongs to the whole process and is put back before the first
  // assertion, which may leave the test early.
  const mode_t previous = ::umask(0);
  const std::filesystem::path config = home.path() / "made" / "Thorneval" / "Qo Zizurada";
  const ServerIdentity identity = load_server_identity(config, "localhost", std::chrono::system_clock::now());
  ::umask(previous);
  ASSERT_TRUE(identity.private_key_pem);
  // Three levels are missing at the start, and each of them must come out private, not just the
  // last.
  for (const auto& folder : {home.path() / "made", home.path() / "made" / "Thorneval", config}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const auto& entry : std::filesystem::directory_iterator(config)) EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
}

TEST_F(ServerIdentityTest, AChainWithoutItsKeyIsNotReplaced) {
  std::filesystem::create_directories(folder);
  // This is no certificate at all, yet it is returned as it is, whereas an unreadable chain beside
  // a usable key is replaced. No key is made either, since a new one could not fit a chain that is
  // already there.
  std::ofstream(folder / kDefaultCertChainFile) << "chain";
  ServerIdentity identity = load_server_identity(folder, "localhost", std::chrono::system_clock::now());
  EXPECT_FALSE(identity.private_key_pem);
  EXPECT_EQ(identity.default_chain_pem, "chain");
  EXPECT_FALSE(std::filesystem::exists(folder / kTlsPrivateKeyFile));
}

}  // namespace
}  // namespace vesk_core::server::tls
