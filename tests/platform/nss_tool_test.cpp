#include "platform/nss_tool.h"

#include <gtest/gtest.h>

#include "platform/run_program.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"

namespace vesk_core::platform {
namespace {

using namespace std::chrono_literals;

TEST(CertutilListingTest, NicknamesWithSpacesAndTheirTrust) {
  const std::string listing =
      "\nCertificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n\n"
      "Qo Zizurada local authority 1A2B3C4D 0123456789ABCDEF       C,,  \n"
      "Someone's root                                               CT,C,C\n"
      "user cert                                                    u,u,u\n";
  const auto entries = parse_certutil_listing(listing);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].nickname, "Qo Zizurada local authority 1A2B3C4D 0123456789ABCDEF");
  EXPECT_EQ(entries[0].trust, "C,,");
  EXPECT_EQ(entries[1].nickname, "Someone's root");
  EXPECT_EQ(entries[1].trust, "CT,C,C");
  EXPECT_EQ(entries[2].trust, "u,u,u");
  EXPECT_TRUE(parse_certutil_listing("").empty());
}

// Debian's certutil on real databases.
class CertutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto probe = run_program({"certutil", "-H"}, 10s); !probe && probe.error().not_installed) {
      GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    }
  }

  vesk_test::TempFolder folder;
  vesk_test::TestPki pki;
  std::unique_ptr<NssTool> tool = certutil_tool();
};

TEST_F(CertutilTest, CreatesADatabaseAddsListsAndRemovesACertificate) {
  const auto db = folder.path() / "made" / "nssdb";
  EXPECT_FALSE(nss_database_exists(db));
  ASSERT_TRUE(tool->create(db));
  EXPECT_TRUE(nss_database_exists(db));
  auto empty = tool->list(db);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());

  const std::string nickname = "Qo Zizurada local authority 1A2B3C4D 0123456789ABCDEF";
  auto added = tool->add(db, nickname, "C,,", pki.ca_file());
  ASSERT_TRUE(added) << added.error().text;
  auto listed = tool->list(db);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].nickname, nickname);
  EXPECT_EQ((*listed)[0].trust, "C,,");

  ASSERT_TRUE(tool->remove(db, nickname));
  EXPECT_TRUE(tool->list(db)->empty());
  auto again = tool->remove(db, nickname);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("could not find certificate"), std::string::npos) << again.error().text;
}

TEST_F(CertutilTest, TheCommandGivenForAddingByHandDoesWhatTheServiceDoes) {
  const auto db = folder.path() / "it's here" / "nssdb";  // a quote and a space in the path
  ASSERT_TRUE(tool->create(db));
  const std::string nickname = "Qo Zizurada local authority 1A2B3C4D 0123456789ABCDEF";
  auto ran = run_program({"sh", "-c", certutil_add_command(db, nickname, "C,,", pki.ca_file())}, 20s);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->exit_status, 0) << ran->output;
  auto listed = tool->list(db);
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].nickname, nickname);
  EXPECT_EQ((*listed)[0].trust, "C,,");
}

TEST_F(CertutilTest, ADatabaseWithAPasswordIsRefusedWithoutAsking) {
  const auto db = folder.path() / "locked";
  std::filesystem::create_directories(db);
  const auto password = folder.write_file("password", "secret\n");
  auto made = run_program({"certutil", "-N", "-d", "sql:" + db.string(), "-f", password.string()}, 20s);
  ASSERT_TRUE(made && made->exit_status == 0);
  auto added = tool->add(db, "Qo Zizurada local authority x", "C,,", pki.ca_file());
  ASSERT_FALSE(added);
  EXPECT_FALSE(added.error().tool_missing);
  EXPECT_EQ(added.error().text.find('\n'), std::string::npos) << added.error().text;
}

}  // namespace
}  // namespace vesk_core::platform
