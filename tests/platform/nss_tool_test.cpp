/*
 * Tests the certutil wrapper at two levels: the listing parser on fixed text, and the real program
 * on databases in a temporary folder. The fixture skips its tests where certutil is not installed
 * and supplies a test authority whose certificate is added, listed and removed. Some tests also
 * call run_program directly, to run the command offered for manual use or to prepare a database
 * with a password. The last one puts a script in front of certutil on PATH to record what it is
 * handed.
 */
#include "platform/nss_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "platform/run_program.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"
#include "util/trim.h"

namespace vesk_core::platform {
namespace {

using namespace std::chrono_literals;

// PEM text as certutil writes it has other line ends.
std::string without_white_space(std::string text) {
  // The cast matters because std::isspace is undefined for negative values, which a plain char can
  // hold.
  std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  return text;
}

TEST(CertutilListingTest, NicknamesWithSpacesAndTheirTrust) {
  const std::string listing =
      "\nCertificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n\n"
      "Qo Zizurada local authority 1A2B3C4D 0123456789ABCDEF       C,,  \n"
      "Someone's root                                               CT,C,C\n"
      "user cert                                                    u,u,u\n";
  // The two heading lines and the blank ones must not become entries. Nicknames contain spaces, so
  // the trust column can only be told apart as the last field, and the blanks after "C,," must not
  // hide it.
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
    // Only a program that is not installed leads to a skip; if the probe fails in another way the
    // tests still run and show the problem.
    if (auto probe = run_program({"certutil", "-H"}, 10s); !probe && probe.error().not_installed) {
      GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    }
  }

  vesk_test::TempFolder folder;
  vesk_test::TestPki pki;
  std::unique_ptr<NssTool> tool = certutil_tool();
};

TEST_F(CertutilTest, CreatesADatabaseAddsListsAndRemovesACertificate) {
  // The parent folder "made" does not exist either, so create has to make the whole path.
  const auto db = folder.path() / "made" / "nssdb";
  EXPECT_FALSE(nss_database_exists(db));
  ASSERT_TRUE(tool->create(db));
  EXPECT_TRUE(nss_database_exists(db));
  auto empty = tool->list(db);
  ASSERT_TRUE(empty) << empty.error().text;
  // A new database lists as a success with no entries, not as an error.
  EXPECT_TRUE(empty->empty());

  const std::string nickname = "Qo Zizurada local authority 1A2B3C4D 0123456789ABCDEF";
  auto added = tool->add(db, nickname, "C,,", pki.ca().certificate);
  ASSERT_TRUE(added) << added.error().text;
  auto stored = tool->certificates(db, nickname);
  ASSERT_TRUE(stored) << stored.error().text;
  EXPECT_EQ(without_white_space(*stored), without_white_space(pki.ca().certificate));
  auto listed = tool->list(db);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].nickname, nickname);
  EXPECT_EQ((*listed)[0].trust, "C,,");

  ASSERT_TRUE(tool->remove(db, nickname));
  EXPECT_TRUE(tool->list(db)->empty());
  // Removing an absent certificate is an error that passes on certutil's own words, so a caller
  // can tell it from a removal that worked.
  auto again = tool->remove(db, nickname);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("could not find certificate"), std::string::npos) << again.error().text;
}

TEST_F(CertutilTest, TheCommandGivenForAddingByHandDoesWhatTheServiceDoes) {
  const auto db = folder.path() / "it's here" / "nssdb";  // a quote and a space in the path
  ASSERT_TRUE(tool->create(db));
  const std::string nickname = "Qo Zizurada local authority 1A2B3C4D 0123456789ABCDEF";
  // The command goes through a real shell, so the apostrophe and the space in the path test its
  // quoting. It takes the certificate as a file path, whereas add takes the PEM text.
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
  // The "sql:" prefix selects the SQLite format with cert9.db, -N makes the database and -f reads
  // its password from the file, so nothing is prompted for.
  auto made = run_program({"certutil", "-N", "-d", "sql:" + db.string(), "-f", password.string()}, 20s);
  ASSERT_TRUE(made && made->exit_status == 0);
  auto added = tool->add(db, "Qo Zizurada local authority x", "C,,", pki.ca().certificate);
  ASSERT_FALSE(added);
  // The failure must be told apart from a missing certutil, and its text must fit on one line.
  EXPECT_FALSE(added.error().tool_missing);
  EXPECT_EQ(added.error().text.find('\n'), std::string::npos) << added.error().text;
}

// certutil is given a file only the service could have written: a wrapper on PATH sees
// what it is handed, tries to swap it as another process would, then runs certutil.
TEST_F(CertutilTest, TheCertificateIsHandedOverInAFileOfItsOwnThatIsGoneAfterwards) {
  const auto db = folder.path() / "nssdb";
  ASSERT_TRUE(tool->create(db));
  for (const char* file : {"cert9.db", "key4.db", "pkcs11.txt"}) {
    struct stat info {};
    ASSERT_EQ(::stat((db / file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  const auto seen = folder.path() / "seen";
  // The real path is looked up before PATH changes; afterwards the name would lead to the wrapper,
  // which would then run itself over and over.
  auto real = run_program({"sh", "-c", "command -v certutil"}, 10s);
  ASSERT_TRUE(real && real->exit_status == 0);
  // The loop remembers the previous argument to find the file that follows -i. It then writes
  // three lines: mode and owner of the file, the same for its folder, and the path. The text stops
  // after "exec " so that the real program's path and the arguments can be joined on.
  const std::string script = R"sh(
previous=''
for argument in "$@"; do
  if [ "$previous" = -i ]; then
    stat -c '%a %U' "$argument" "$(dirname "$argument")" >> "$SEEN"
    printf '%s\n' "$argument" >> "$SEEN"
  fi
  previous=$argument
done
exec )sh";
  const auto wrapper = folder.write_file(
      "bin/certutil", "#!/bin/sh\nSEEN='" + seen.string() + "'" + script + std::string(util::trim_white_space(real->output)) +
                          " \"$@\"\n");
  ::chmod(wrapper.c_str(), 0755);
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (wrapper.parent_path().string() + ":" + path).c_str(), 1);
  // PATH is changed for this one call and restored before the assertion, so a failure does not
  // leave the wrapper active for later tests.
  auto added = tool->add(db, "Qo Zizurada local authority x", "C,,", pki.ca().certificate);
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(added) << added.error().text;
  std::istringstream lines(vesk_test::read_file(seen));
  std::string file_mode, folder_mode, handed;
  std::getline(lines, file_mode);
  std::getline(lines, folder_mode);
  std::getline(lines, handed);
  const std::string user = std::string(util::trim_white_space(run_program({"id", "-un"}, 10s)->output));
  EXPECT_EQ(file_mode, "600 " + user);
  EXPECT_EQ(folder_mode, "700 " + user);
  // An empty path would make both checks below pass without proving anything, since it does not
  // exist either.
  EXPECT_FALSE(handed.empty());
  EXPECT_FALSE(std::filesystem::exists(handed)) << handed;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(handed).parent_path())) << handed;
  // The wrapper passed its arguments on, so the certificate must have been stored as usual.
  EXPECT_EQ(without_white_space(*tool->certificates(db, "Qo Zizurada local authority x")),
            without_white_space(pki.ca().certificate));
}

}  // namespace
}  // namespace vesk_core::platform
