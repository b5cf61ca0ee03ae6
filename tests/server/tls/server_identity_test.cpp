#include "server/tls/server_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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
  std::filesystem::path folder = home.path() / "config";
  vesk_test::LogCapture logs;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Every file below `root` that holds a private key.
std::vector<std::filesystem::path> files_with_private_keys(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    if (vesk_test::read_file(entry.path()).find("PRIVATE KEY") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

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
  const std::string key_pem = load_server_identity(folder, "localhost", now).private_key_pem.value();
  PKeyPtr key_holder = std::move(read_private_key(key_pem).value().value());
  EVP_PKEY* key = key_holder.get();
  const std::string first_authority = vesk_test::read_file(folder / kLocalAuthorityFile);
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
    std::filesystem::remove(folder / kDefaultCertChainFile);
    std::filesystem::remove(folder / kLocalAuthorityFile);
    if (c.chain) std::ofstream(folder / kDefaultCertChainFile) << *c.chain;
    logs.clear();
    ServerIdentity identity = load_server_identity(folder, "localhost", now);
    const auto warnings = logs.messages(logger::Level::Warn);
    ASSERT_EQ(identity.private_key_pem, key_pem) << c.name;
    ASSERT_TRUE(identity.default_chain_pem) << c.name;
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
    EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
    ASSERT_TRUE(identity.authority_pem) << c.name;
    EXPECT_NE(*identity.authority_pem, first_authority) << c.name;
    EXPECT_NE(*identity.authority_pem, near_its_end->authority_pem) << c.name;
    EXPECT_TRUE(validate_cert_chain(*identity.default_chain_pem,
                                    {key_pem, "localhost", now, folder / kLocalAuthorityFile}))
        << c.name;
    EXPECT_EQ(files_with_private_keys(home.path()), std::vector<std::filesystem::path>{folder / kTlsPrivateKeyFile})
        << c.name;
  }
}

TEST_F(ServerIdentityTest, AMissingAuthorityFileIsWrittenAgainFromTheChain) {
  const auto now = std::chrono::system_clock::now();
  ServerIdentity identity = load_server_identity(folder, "localhost", now);
  std::filesystem::remove(folder / kLocalAuthorityFile);
  ServerIdentity again = load_server_identity(folder, "localhost", now);
  EXPECT_EQ(again.default_chain_pem, identity.default_chain_pem);
  EXPECT_EQ(vesk_test::read_file(folder / kLocalAuthorityFile), *identity.authority_pem);
}

TEST_F(ServerIdentityTest, AKeyOthersCanReadIsRefused) {
  load_server_identity(folder, "localhost", std::chrono::system_clock::now());
  ::chmod((folder / kTlsPrivateKeyFile).c_str(), 0640);
  logs.clear();
  ServerIdentity identity = load_server_identity(folder, "localhost", std::chrono::system_clock::now());
  EXPECT_FALSE(identity.private_key_pem);
  EXPECT_TRUE(identity.default_chain_pem);
  const auto errors = logs.messages(logger::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("accessible to other users"), std::string::npos) << errors[0];
}

TEST_F(ServerIdentityTest, AChainWithoutItsKeyIsNotReplaced) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / kDefaultCertChainFile) << "chain";
  ServerIdentity identity = load_server_identity(folder, "localhost", std::chrono::system_clock::now());
  EXPECT_FALSE(identity.private_key_pem);
  EXPECT_EQ(identity.default_chain_pem, "chain");
  EXPECT_FALSE(std::filesystem::exists(folder / kTlsPrivateKeyFile));
}

}  // namespace
}  // namespace vesk_core::server::tls
