/*
 * Checks validate_cert_chain against chains from a throwaway authority: a good one passes, and
 * each spoiled one is refused with the message of the check it fails. The fixture supplies a good
 * leaf, its chain and the matching requirements, and the tests change one part at a time. The time
 * is an argument, so the limits of the validity period can be tried exactly, without waiting.
 */
#include "server/tls/validate_cert_chain.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <ctime>

#include "server/tls/pem.h"
#include "support/test_pki.h"

namespace vesk_core::server::tls {
namespace {

using namespace std::chrono_literals;

class ValidateCertChainTest : public ::testing::Test {
 protected:
  // The trusted authority is the one of this fixture's pki, so a chain signed elsewhere is
  // untrusted. Only the key and the time vary between calls.
  ChainRequirements requirements(const std::string& key, util::SystemTime now = std::chrono::system_clock::now()) {
    return {key, "localhost", now, pki.ca_file()};
  }
  std::string chain_of(const vesk_test::PemPair& leaf) { return leaf.certificate + pki.ca().certificate; }

  vesk_test::TestPki pki;
  // Issued by pki, which therefore has to be declared first.
  vesk_test::PemPair leaf = pki.issue("localhost");
};

TEST_F(ValidateCertChainTest, AcceptsATrustedChainOfTheServersKey) {
  EXPECT_TRUE(validate_cert_chain(chain_of(leaf), requirements(leaf.private_key)));
}

TEST_F(ValidateCertChainTest, NamesTheFirstFailingCheck) {
  const vesk_test::PemPair other_key = pki.issue("localhost");
  // The server's own key: each of these differs from the good chain in one thing only
  // (and a key costs much of a busy core's second to make).
  const vesk_test::PemPair expired = pki.issue_for_key("localhost", leaf.private_key, -48h, -1h);
  // Valid from one hour ahead until 48 hours ahead. The table expects the same message for it as
  // for an expired certificate.
  const vesk_test::PemPair not_yet_valid = pki.issue_for_key("localhost", leaf.private_key, 1h, 48h);
  const vesk_test::PemPair other_host = pki.issue_for_key("example.test", leaf.private_key);
  // It has a key of its own, and its case passes that key. With the leaf's key the certificate
  // would fail for the key as well, not for trust alone.
  const vesk_test::PemPair self_signed = vesk_test::TestPki::self_signed("localhost");
  struct Case {
    std::string name;
    std::string chain;
    std::string key;
    std::string error_start;
  } cases[] = {
      {"empty", "", leaf.private_key, "Certificate is empty"},
      {"error page", "<html><body>404 Not Found</body></html>", leaf.private_key, "no PEM block found"},
      {"broken base64", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n", leaf.private_key,
       "invalid PEM block"},
      {"key block first", leaf.private_key + chain_of(leaf), leaf.private_key, "invalid certificate"},
      {"another key", chain_of(other_key), leaf.private_key, "RSA verification error"},
      {"no server key", chain_of(leaf), "", "no private key found"},
      {"expired", chain_of(expired), expired.private_key, "Certificate is expired"},
      {"not yet valid", chain_of(not_yet_valid), not_yet_valid.private_key, "Certificate is expired"},
      {"other host", chain_of(other_host), other_host.private_key, "Certificate is not issued for localhost"},
      {"untrusted", self_signed.certificate, self_signed.private_key, "Certificate is not trusted"},
  };
  for (const Case& c : cases) {
    auto result = validate_cert_chain(c.chain, requirements(c.key));
    ASSERT_FALSE(result) << c.name;
    // Only the start is compared, so details after it are free to change.
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << c.name << ": " << result.error();
  }
}

TEST_F(ValidateCertChainTest, BothEndsOfTheValidityPeriodAreIncluded) {
  auto certificates = read_certificates(leaf.certificate);
  ASSERT_TRUE(certificates && certificates->size() == 1);
  auto instant = [](const ASN1_TIME* time) {
    std::tm tm{};
    ASN1_TIME_to_tm(time, &tm);
    // ASN1_TIME_to_tm gives UTC, hence timegm; mktime would shift the instant by the local time
    // zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  };
  const auto not_before = instant(X509_get0_notBefore(certificates->front().get()));
  const auto not_after = instant(X509_get0_notAfter(certificates->front().get()));
  // Certificate times are whole seconds, so one second beyond either end is the nearest whole
  // second that must be refused.
  EXPECT_TRUE(validate_cert_chain(chain_of(leaf), requirements(leaf.private_key, not_before)));
  EXPECT_TRUE(validate_cert_chain(chain_of(leaf), requirements(leaf.private_key, not_after)));
  EXPECT_FALSE(validate_cert_chain(chain_of(leaf), requirements(leaf.private_key, not_after + 1s)));
  EXPECT_FALSE(validate_cert_chain(chain_of(leaf), requirements(leaf.private_key, not_before - 1s)));
}

}  // namespace
}  // namespace vesk_core::server::tls
