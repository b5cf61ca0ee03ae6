/*
 * Checks which certificate chain a TLS configuration ends up with: one held in memory, a download,
 * the disk cache or the built-in chain. Tests issue certificates from a throwaway authority, offer
 * them on a loopback HTTPS server or in the cache folder, and compare the leaf in the built
 * SSL_CTX with the leaf of the chain they expect. Failure counters, the cache file and the log
 * show which sources were tried on the way. The fake clock's wall time decides what has expired,
 * and an empty download host switches off both download and cache.
 */
#include "server/tls/cert_chain_provider.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <fstream>

#include "server/tls/pem.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/loopback_https_server.h"
#include "support/test_pki.h"

namespace vesk_core::server::tls {
namespace {

using namespace std::chrono_literals;
using logger::Level;

// The last part of this path is also the name of the file in the cache folder.
constexpr const char* kRoute = "/cert/localhost.chained.pem";

class CertChainProviderTest : public ::testing::Test {
 protected:
  // The test certificates are valid around the real time, so the fake wall clock has to start
  // there or good chains would count as out of date.
  CertChainProviderTest() { clock.set_wall(std::chrono::system_clock::now(), 0s); }

  TlsSettings settings(std::string cert_host) {
    TlsSettings s;
    s.local_host_name = "localhost";
    s.cert_host_name = std::move(cert_host);
    s.cache_dir = pki.dir() / "cache";
    s.identity = {key, built_in.certificate};
    // The same test authority is set twice for two checks: here for the chains the provider is
    // given, and in http.ca_file for the HTTPS server it downloads from.
    s.trust_ca_file = pki.ca_file();
    s.http.connect_timeout = 2s;
    s.http.total_timeout = 5s;
    s.http.ca_file = pki.ca_file();
    s.clock = &clock;
    return s;
  }
  std::string cdn() { return "127.0.0.1:" + std::to_string(server.port()); }
  // A port nothing listens on: the download fails at once.
  std::string offline() { return "127.0.0.1:1"; }
  // Builds a configuration as a new connection would and returns its leaf alone, so compare it
  // with leaf_of() and not with a whole chain. A failed build is recorded as a test failure and
  // gives an empty string.
  std::string served_chain(CertChainProvider& provider) {
    auto config = provider.build_tls_config();
    EXPECT_TRUE(config) << (config ? "" : fmt::format("{}", config.error()));
    if (!config) return "";
    return certificate_pem(SSL_CTX_get0_certificate(config->native()));
  }
  // A missing file reads as an empty string.
  std::string cache_content() {
    std::ifstream file(pki.dir() / "cache" / "localhost.chained.pem");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  // Reading and writing the certificate again gives it the same PEM form as served_chain(). The
  // chain must hold at least one certificate.
  static std::string leaf_of(const std::string& chain) {
    auto certificates = read_certificates(chain);
    return certificate_pem(certificates->front().get());
  }

  vesk_test::FakeClock clock;
  vesk_test::TestPki pki;
  vesk_test::PemPair built_in = pki.issue("localhost");
  std::string key = built_in.private_key;
  // Issued separately for the built-in chain's key: it fits the same private key, but its leaf
  // differs, so a test can tell which of the two was served.
  std::string good_chain = pki.issue_for_key("localhost", key).certificate + pki.ca().certificate;
  vesk_test::LoopbackHttpsServer server{pki.issue("127.0.0.1")};
  vesk_test::LogCapture logs;
};

TEST_F(CertChainProviderTest, WithoutNetworkOrCacheTheFirstConnectionUsesTheBuiltInChain) {
  CertChainProvider provider(settings(offline()));
  EXPECT_EQ(served_chain(provider), leaf_of(built_in.certificate));
  // The first configuration tries each source twice, both downloads before both disk reads, which
  // gives the order of the four errors below. Later ones try once.
  EXPECT_EQ(provider.download_failures(), 2u);
  EXPECT_EQ(provider.disk_failures(), 2u);
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_TRUE(errors[0].starts_with("Failed to get ssl cert from cdn. ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(". Count 1. (Stops logging after 5 attempts).")) << errors[0];
  EXPECT_TRUE(errors[1].ends_with(". Count 2. (Stops logging after 5 attempts).")) << errors[1];
  EXPECT_TRUE(errors[2].starts_with("Failed to get ssl cert from disk cache. ")) << errors[2];
  EXPECT_TRUE(errors[3].ends_with(". Count 2. Stops logging after 5 attempts.")) << errors[3];
}

TEST_F(CertChainProviderTest, AGoodDownloadIsServedCachedAndReused) {
  server.route("GET", kRoute, {200, good_chain});
  CertChainProvider provider(settings(cdn()));
  EXPECT_EQ(served_chain(provider), leaf_of(good_chain));
  EXPECT_EQ(cache_content(), good_chain);
  EXPECT_TRUE(logs.contains(Level::Info, "Successfully wrote localhost.pem cert to file."));
  struct stat info {};
  ASSERT_EQ(::stat((pki.dir() / "cache" / "localhost.chained.pem").c_str(), &info), 0);

  EXPECT_EQ(served_chain(provider), leaf_of(good_chain));
  EXPECT_EQ(server.requests().size(), 1u);  // held in memory, validated again, not fetched
  EXPECT_EQ(provider.download_failures(), 0u);
}

// The first three configurations make 2 + 1 + 1 = 4 failed downloads and the next two bring the
// count to 6, of which the first five are logged. One good download sets the count back to 0.
TEST_F(CertChainProviderTest, TheSixthFailureInARowIsCountedSilentlyAndASuccessResetsTheCount) {
  server.route("GET", kRoute, {404, "<html>Not Found</html>"});
  CertChainProvider provider(settings(cdn()));
  for (int i = 0; i < 3; ++i) served_chain(provider);  // 2 + 1 + 1 + ... downloads
  EXPECT_EQ(provider.download_failures(), 4u);
  served_chain(provider);
  served_chain(provider);
  EXPECT_EQ(provider.download_failures(), 6u);
  int cdn_errors = 0;
  for (const auto& m : logs.messages(Level::Error)) cdn_errors += m.starts_with("Failed to get ssl cert from cdn.");
  EXPECT_EQ(cdn_errors, 5);

  server.route("GET", kRoute, {200, good_chain});
  EXPECT_EQ(served_chain(provider), leaf_of(good_chain));
  EXPECT_TRUE(logs.contains(Level::Info, "Loaded valid ssl cert from cdn. Updating memory cached copy."));
  EXPECT_EQ(provider.download_failures(), 0u);
}

TEST_F(CertChainProviderTest, AChainOfAnotherKeyIsNeitherServedNorCached) {
  // Same host name and same authority as the expected chain, but another key, so the key is the
  // only ground for refusing it.
  const auto stranger = pki.issue("localhost");
  server.route("GET", kRoute, {200, stranger.certificate + pki.ca().certificate});
  CertChainProvider provider(settings(cdn()));
  EXPECT_EQ(served_chain(provider), leaf_of(built_in.certificate));
  EXPECT_FALSE(std::filesystem::exists(pki.dir() / "cache" / "localhost.chained.pem"));
  EXPECT_NE(logs.messages(Level::Error).front().find("RSA verification error"), std::string::npos);
}

TEST_F(CertChainProviderTest, AnExpiredHeldChainIsReplacedAndAnExpiredCacheFallsBackToTheBuiltInChain) {
  // Valid from an hour ago until an hour ahead: good for the first connection, expired once the
  // clock is set two hours on. By then it lies both in memory and in the cache, so with the
  // download failing too, only the built-in chain is left.
  const auto short_lived = pki.issue_for_key("localhost", key, -1h, 1h).certificate + pki.ca().certificate;
  server.route("GET", kRoute, {200, short_lived});
  CertChainProvider provider(settings(cdn()));
  EXPECT_EQ(served_chain(provider), leaf_of(short_lived));

  clock.set_wall(std::chrono::system_clock::now() + 2h, 0s);
  server.route("GET", kRoute, {503, "unavailable"});
  EXPECT_EQ(served_chain(provider), leaf_of(built_in.certificate));
  // The expired file stays as it was; falling back neither deletes nor overwrites it.
  EXPECT_EQ(cache_content(), short_lived);
  bool disk_expired = false;
  for (const auto& m : logs.messages(Level::Error)) {
    disk_expired |= m.starts_with("Failed to get ssl cert from disk cache. Certificate is expired.");
  }
  EXPECT_TRUE(disk_expired);
}

TEST_F(CertChainProviderTest, AGoodCacheFileIsUsedWhenTheDownloadFails) {
  std::filesystem::create_directories(pki.dir() / "cache");
  std::ofstream(pki.dir() / "cache" / "localhost.chained.pem") << good_chain;
  CertChainProvider provider(settings(offline()));
  EXPECT_EQ(served_chain(provider), leaf_of(good_chain));
  EXPECT_EQ(provider.disk_failures(), 0u);
}

TEST_F(CertChainProviderTest, AnEmptyCacheFileFailsAsEmpty) {
  std::filesystem::create_directories(pki.dir() / "cache");
  std::ofstream(pki.dir() / "cache" / "localhost.chained.pem") << "";
  CertChainProvider provider(settings(offline()));
  // Reads the cache directly instead of through a configuration, so the failure is logged with
  // count 1 and there is no second try.
  EXPECT_EQ(provider.read_cached_cert_chain(), std::nullopt);
  EXPECT_TRUE(logs.contains(Level::Error,
                            "Failed to get ssl cert from disk cache. Certificate is empty. Count 1. Stops "
                            "logging after 5 attempts."));
}

TEST_F(CertChainProviderTest, WithoutADownloadHostTheBuiltInChainServesWithNothingFetchedReadOrReported) {
  // No download ever wrote a cache, so whatever lies there is not read either.
  const std::optional<std::string> caches[] = {std::nullopt, good_chain, pki.issue("localhost").certificate};
  // The rounds have no cache, one that would be usable, and one made for another key. The result
  // must be the same each time, so neither a good nor a bad file is noticed.
  for (const auto& cache : caches) {
    std::filesystem::remove_all(pki.dir() / "cache");
    if (cache) {
      std::filesystem::create_directories(pki.dir() / "cache");
      std::ofstream(pki.dir() / "cache" / "localhost.chained.pem") << *cache;
    }
    logs.clear();
    CertChainProvider provider(settings(""));
    for (int connection = 0; connection < 6; ++connection) {
      EXPECT_EQ(served_chain(provider), leaf_of(built_in.certificate));
    }
    EXPECT_EQ(provider.download_failures(), 0u);
    EXPECT_EQ(provider.disk_failures(), 0u);
    // The text after << is evaluated only when the check fails, and then there is at least one
    // message, so front() is not called on an empty list.
    EXPECT_TRUE(logs.messages(Level::Error).empty()) << logs.messages(Level::Error).front();
    EXPECT_TRUE(logs.messages(Level::Warn).empty()) << logs.messages(Level::Warn).front();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CertChainProviderTest, TheConfigurationOffersTls13Only) {
  CertChainProvider provider(settings(""));
  auto config = provider.build_tls_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(config->native()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(config->native()), TLS1_3_VERSION);
  // On a server this means that clients are not asked for a certificate.
  EXPECT_EQ(SSL_CTX_get_verify_mode(config->native()), SSL_VERIFY_NONE);
}

TEST_F(CertChainProviderTest, AMissingKeyOrUnreadableChainFailsTheConfiguration) {
  TlsSettings no_key = settings("");
  no_key.identity.private_key_pem.reset();
  auto result = CertChainProvider(std::move(no_key)).build_tls_config();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), wire::VeskError::SystemIoError("no private key found"));

  TlsSettings bad_chain = settings("");
  // The PEM frame is right but its content is not base64, so the chain is found and then fails to
  // parse.
  bad_chain.identity.default_chain_pem = "-----BEGIN CERTIFICATE-----\n@@\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(CertChainProvider(std::move(bad_chain)).build_tls_config());
}

}  // namespace
}  // namespace vesk_core::server::tls
