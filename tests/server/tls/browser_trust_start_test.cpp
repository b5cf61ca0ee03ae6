// A start of the service on a user's folders, as far as the browsers are concerned: the
// identity read from the configuration folder, then the browsers' databases changed
// through Debian's certutil and listed with it afterwards.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>

#include "platform/run_program.h"
#include "server/tls/browser_trust.h"
#include "server/tls/local_authority.h"
#include "server/tls/pem.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace vesk_core::server::tls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::NssEntry;

constexpr const char* kLoopbackConstraints =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
constexpr const char* kAuthorityOnly = "critical,CA:TRUE,pathlen:0";

// A self-signed authority of someone's making: `name`, basic constraints and name
// constraints as configuration texts (empty: no such extension).
Authority planted_authority(const std::string& name, const std::string& basic, const std::string& names) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr certificate(X509_new());
  X509* cert = certificate.get();
  // An empty text counts as success with nothing added, which is how a case leaves an extension
  // out.
  auto add = [&](int nid, const std::string& value) {
    if (value.empty()) return true;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate because it signs itself; the "hash" of the
    // subject key identifier is computed from the subject's public key.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    const bool ok = extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
  };
  // The chain stops at the first step that fails, so key and cert are checked before anything uses
  // them. Version 2 stands for X.509 v3, which extensions need. The public key is set before the
  // "hash" extension reads it, and the signature comes last because it covers everything set
  // before it.
  const bool ok = key && cert && X509_set_version(cert, 2) == 1 &&
                  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365) != nullptr &&
                  X509_set_pubkey(cert, key.get()) == 1 &&
                  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1 &&
                  X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 &&
                  add(NID_basic_constraints, basic) && add(NID_key_usage, "critical,keyCertSign") &&
                  add(NID_name_constraints, names) && add(NID_subject_key_identifier, "hash") &&
                  X509_sign(cert, key.get(), EVP_sha256()) > 0;
  if (!ok) throw std::runtime_error("planted authority: " + take_openssl_error());
  return Authority{std::move(certificate), std::move(key)};
}

// Holds one user's folders under a temporary root and works on them with the real certutil. A test
// prepares databases and configuration, calls start() as often as it needs, and reads the outcome
// from the returned identity, the databases and the log. Starts share nothing but what lies in
// those folders.
class BrowserTrustAtStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto probe = platform::run_program({"certutil", "-H"}, 10s); !probe && probe.error().not_installed) {
      GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    }
    write(firefox / "profiles.ini", "[Profile0]\nName=default-esr\nIsRelative=1\nPath=p1.default-esr\n");
  }

  void write(const fs::path& file, const std::string& text) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  // Chromium's database and one Firefox profile's, both empty.
  std::vector<fs::path> fresh_databases() const {
    const std::vector<fs::path> folders{homes.data_home / "pki" / "nssdb", firefox / "p1.default-esr"};
    for (const fs::path& folder : folders) {
      // Removing the folder first lets a second call in one test begin with empty databases again,
      // at the same paths as before.
      fs::remove_all(folder);
      auto made = tool->create(folder);
      if (!made) throw std::runtime_error(made.error().text);
    }
    return folders;
  }
  ServerIdentity start() {
    ServerIdentity identity = load_server_identity(config, "localhost", std::chrono::system_clock::now());
    trust_identity_in_browsers(identity, config, homes, *tool);
    return identity;
  }
  // Gives each entry as nickname, space and trust flags, so an authority trusted for servers alone
  // ends in " C,,". A failed listing throws, so that it cannot pass for an empty database.
  std::vector<std::string> listed(const fs::path& database) const {
    auto entries = tool->list(database);
    if (!entries) throw std::runtime_error(entries.error().text);
    std::vector<std::string> texts;
    for (const NssEntry& entry : *entries) texts.push_back(entry.nickname + " " + entry.trust);
    return texts;
  }
  // Needs a start() before it, which leaves the key file in the configuration folder. Both a
  // failed read and a file without a key throw.
  PKeyPtr server_key() const {
    auto key = read_private_key(vesk_test::read_file(config / kTlsPrivateKeyFile));
    if (!key || !*key) throw std::runtime_error("no server key");
    return std::move(**key);
  }

  // Members are initialised in this order and build on each other: homes takes its paths from
  // root, firefox and config take theirs from homes.
  vesk_test::TempFolder root;
  platform::BrowserHomes homes{root.path() / "home", root.path() / "data", root.path() / "config"};
  fs::path firefox = homes.home / ".mozilla" / "firefox";
  fs::path config = homes.config_home / "Thorneval" / "Qo Zizurada";
  std::unique_ptr<platform::NssTool> tool = platform::certutil_tool();
  vesk_test::LogCapture logs;
};

// Each case departs from an acceptable chain in one respect, so the reason in the warning shows
// which rule refused it. A refused chain is still served; what it loses is the browsers' trust.
TEST_F(BrowserTrustAtStartTest, OnlyAnAuthorityLimitedToLoopbackThatSignedTheServersCertificateIsTrusted) {
  // The service's own chain, the control.
  const auto databases = fresh_databases();
  // This start also leaves the service's own entry in both databases, so the first case below
  // checks that a refusal removes that entry along with the planted one.
  const ServerIdentity own = start();
  ASSERT_TRUE(own.authority_pem);
  const std::string own_entry = authority_nickname(config, *own.authority_pem) + " C,,";
  for (const fs::path& database : databases) EXPECT_EQ(listed(database), std::vector<std::string>{own_entry});
  EXPECT_TRUE(logs.messages(logger::Level::Warn).empty());

  // The leaves below are issued for this key, so each chain fits the server's private key and only
  // its authority is in question.
  const PKeyPtr key = server_key();
  const std::string name(kLocalAuthorityName);
  const std::string loopback = kLoopbackConstraints;
  auto genuine = make_authority(std::chrono::system_clock::now());
  ASSERT_TRUE(genuine);
  // The reason is compared with starts_with, so a case may give just the beginning of a sentence
  // that an earlier one spells out.
  struct Case {
    const char* name;
    Authority authority;
    bool signs_leaf;  // else a genuine authority of the service's kind signs it
    std::string reason;
  } cases[] = {
      {"no name constraints", planted_authority(name, kAuthorityOnly, ""), true,
       "its authority is not limited by critical name constraints to localhost, 127.0.0.0/8 and ::1"},
      {"name constraints that also permit a public name",
       planted_authority(name, kAuthorityOnly, loopback + ",permitted;DNS:example.org"), true,
       "its authority is not limited by critical name constraints"},
      {"name constraints for DNS names alone", planted_authority(name, kAuthorityOnly, "critical,permitted;DNS:localhost"),
       true, "its authority is not limited by critical name constraints"},
      {"name constraints not marked critical", planted_authority(name, kAuthorityOnly, loopback.substr(9)), true,
       "its authority is not limited by critical name constraints"},
      {"no path length", planted_authority(name, "critical,CA:TRUE", loopback), true,
       "its authority may sign further authorities (its path length is not 0)"},
      {"not an authority", planted_authority(name, "critical,CA:FALSE", loopback), true,
       "its authority is not a certificate authority"},
      {"another name", planted_authority("Someone's own authority", kAuthorityOnly, loopback), true,
       "its authority is not named \"Qo Zizurada local authority\""},
      {"an authority of the service's kind that did not sign the leaf",
       planted_authority(name, kAuthorityOnly, loopback), false,
       "its authority did not sign its server certificate"},
  };
  for (Case& c : cases) {
    const auto now = std::chrono::system_clock::now();
    auto leaf = sign_certificate(c.signs_leaf ? c.authority : *genuine, key.get(), "localhost",
                                 "DNS:localhost,IP:127.0.0.1,IP:::1", now);
    ASSERT_TRUE(leaf) << c.name;
    const std::string chain = certificate_pem(leaf->get()) + certificate_pem(c.authority.certificate.get());
    write(config / kDefaultCertChainFile, chain);
    // As an earlier version did: any authority of the chain named to the browsers.
    const std::string planted_pem = certificate_pem(c.authority.certificate.get());
    for (const fs::path& database : databases) {
      // The nickname is formed from this configuration folder, which makes the planted authority
      // look like one this installation added itself.
      ASSERT_TRUE(tool->add(database, authority_nickname(config, planted_pem), "C,,", planted_pem));
    }
    // Without this, the count of exactly one warning below would include those of the cases
    // before.
    logs.clear();

    const ServerIdentity identity = start();
    EXPECT_EQ(identity.default_chain_pem, chain) << c.name << ": still served";
    EXPECT_FALSE(identity.authority_pem) << c.name;
    // Neither it nor any other authority of the service's is trusted any more.
    for (const fs::path& database : databases) EXPECT_TRUE(listed(database).empty()) << c.name << " " << database;
    const auto warnings = logs.messages(logger::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_TRUE(warnings[0].starts_with("Browsers are not told to trust the certificate chain in " +
                                        (config / kDefaultCertChainFile).string() + ": " + c.reason))
        << c.name << ": " << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with(". To return to the service's own chain, remove that file; the next start "
                                      "issues one"))
        << warnings[0];
  }

  // The way back: without the file the next start issues the service's own chain.
  fs::remove(config / kDefaultCertChainFile);
  // The databases are made anew at the same paths, so the list taken at the beginning still names
  // them.
  fresh_databases();
  const ServerIdentity back = start();
  ASSERT_TRUE(back.authority_pem);
  for (const fs::path& database : databases) {
    EXPECT_EQ(listed(database), std::vector<std::string>{authority_nickname(config, *back.authority_pem) + " C,,"});
  }
}

// Everything below `folder`, links unfollowed.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration has no fixed order; sorted, two listings of an unchanged folder are equal.
  std::sort(names.begin(), names.end());
  return names;
}

// A profile can lead outside Firefox's folder in three ways here: by an absolute path, by a linked
// folder, and by a linked cert9.db in a folder of its own. They stand beside one ordinary profile,
// and only that one and Chromium's database may change.
TEST_F(BrowserTrustAtStartTest, NothingIsWrittenOutsideTheBrowsersFolders) {
  const fs::path elsewhere = root.path() / "elsewhere";
  fs::create_directories(elsewhere / "absolute");
  fs::create_directories(elsewhere / "linked");
  fs::create_directories(firefox / "dangling");
  fs::create_symlink(elsewhere / "linked", firefox / "linked");
  // The link's target does not exist. Creating a database through the link would make that file,
  // which the check at the end looks for.
  fs::create_symlink(elsewhere / "made-there.db", firefox / "dangling" / "cert9.db");
  // Replaces the file from SetUp. Profile0 has no IsRelative here and must still be found below
  // Firefox's folder, or the count at the end would not reach two.
  write(firefox / "profiles.ini",
        "[Profile0]\nPath=p1.default-esr\n"
        "[Profile1]\nIsRelative=0\nPath=" + (elsewhere / "absolute").string() + "\n"
        "[Profile2]\nPath=linked\n"
        "[Profile3]\nPath=dangling\n");
  const auto databases = fresh_databases();
  const auto before = files_below(elsewhere);

  const ServerIdentity identity = start();
  ASSERT_TRUE(identity.authority_pem);
  const std::string own_entry = authority_nickname(config, *identity.authority_pem) + " C,,";
  for (const fs::path& database : databases) EXPECT_EQ(listed(database), std::vector<std::string>{own_entry});
  EXPECT_EQ(files_below(elsewhere), before);
  EXPECT_FALSE(fs::exists(elsewhere / "made-there.db"));
  // The three profiles that lead elsewhere are left out of the total too, so it reads 2 and not 5.
  EXPECT_TRUE(logs.contains(logger::Level::Info,
                            "Browser certificate databases that trust the service's authority: 2 of 2 (2 newly, 0 "
                            "older authorities removed)"));
}

}  // namespace
}  // namespace vesk_core::server::tls
