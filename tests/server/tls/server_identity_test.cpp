#include "server/tls/server_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "server/tls/validate_cert_chain.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

namespace vesk_core::server::tls {
namespace {

class ServerIdentityTest : public ::testing::Test {
 protected:
  vesk_test::TestPki pki;
  std::filesystem::path folder = pki.dir() / "config";
  vesk_test::LogCapture logs;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

TEST_F(ServerIdentityTest, AFreshFolderGetsAPrivateKeyAndASelfSignedChainThatPair) {
  const auto now = std::chrono::system_clock::now();
  ServerIdentity identity = load_server_identity(folder, "localhost", now);
  ASSERT_TRUE(identity.private_key_pem && identity.default_chain_pem);
  EXPECT_EQ(mode_of(folder / kTlsPrivateKeyFile), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  // The chain is its own trust anchor here.
  std::ofstream(pki.dir() / "self.pem") << *identity.default_chain_pem;
  EXPECT_TRUE(validate_cert_chain(*identity.default_chain_pem,
                                  {*identity.private_key_pem, "localhost", now, pki.dir() / "self.pem"}));

  ServerIdentity again = load_server_identity(folder, "localhost", now);
  EXPECT_EQ(again.private_key_pem, identity.private_key_pem);
  EXPECT_EQ(again.default_chain_pem, identity.default_chain_pem);
  // The key never shows in debug texts.
  EXPECT_EQ(fmt::format("{}", util::dbg(identity)),
            "ServerIdentity { private_key: \"present\", default_chain: \"present\" }");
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
