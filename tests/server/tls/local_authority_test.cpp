/*
 * Checks a certificate authority that may vouch for loopback servers only, first by reading its
 * extensions and then by letting OpenSSL judge what it signed. issue_chain returns PEM texts,
 * which are parsed back into certificates: the leaf comes first, the authority second.
 * make_authority keeps the signing key at hand, so that one test can sign leaves that have to be
 * refused. The verify helper builds a new trust store for each call, so no trust carries over from
 * one check to the next.
 */
#include "server/tls/local_authority.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <vector>

#include "server/tls/pem.h"

namespace vesk_core::server::tls {
namespace {

// One instant for the certificates made here. verify sets no time of its own, so OpenSSL judges
// validity by the real clock, and what is issued at kNow must still be valid then.
const util::SystemTime kNow = std::chrono::system_clock::now();

PKeyPtr server_key() {
  auto key = generate_server_key();
  if (!key) throw std::runtime_error(key.error());
  return std::move(*key);
}

std::vector<X509Ptr> certificates_of(const std::string& pem) {
  auto certificates = read_certificates(pem);
  if (!certificates) throw std::runtime_error(certificates.error());
  return std::move(*certificates);
}

std::string general_name_text(const GENERAL_NAME* name) {
  if (name->type == GEN_DNS) {
    return "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
  }
  if (name->type == GEN_IPADD) {
    std::string text = "IP:";
    const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
    for (int i = 0; i < ASN1_STRING_length(name->d.iPAddress); ++i) text += fmt::format("{:02x}", bytes[i]);
    return text;
  }
  return "other";
}

// OpenSSL's verification of `leaf` for a TLS server, trusting `anchor` alone; the
// certificates between them are `intermediates`. X509_V_OK when it is accepted.
int verify(X509* leaf, X509* anchor, const std::vector<X509*>& intermediates = {}, const char* host = nullptr,
           const char* ip = nullptr) {
  X509StorePtr store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), anchor);
  // The stack only borrows the certificates: sk_X509_push takes no reference, and sk_X509_free
  // below frees the stack alone. It has to outlive X509_verify_cert, which searches it for
  // issuers.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* certificate : intermediates) sk_X509_push(untrusted, certificate);
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Without a host or an address the chain, its purpose and its constraints are still checked, but
  // not whom the leaf names.
  if (host) X509_VERIFY_PARAM_set1_host(param, host, 0);
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  const int result = X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
  sk_X509_free(untrusted);
  return result;
}

TEST(LocalAuthorityTest, TheAuthorityMaySignOnlyLoopbackServersAndNoAuthorityBelowIt) {
  PKeyPtr key = server_key();
  auto issued = issue_chain(key.get(), "localhost", kNow);
  ASSERT_TRUE(issued) << issued.error();
  auto chain = certificates_of(issued->chain_pem);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(certificate_pem(chain[1].get()), issued->authority_pem);
  X509* authority = chain[1].get();
  EXPECT_EQ(X509_check_issued(authority, authority), X509_V_OK);

  int critical = -1;
  // critical is set by the call: 1 for a critical extension, 0 for one that is not, -1 when it is
  // absent. The returned structure belongs to the caller.
  auto* basic = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(authority, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(basic, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_TRUE(basic->ca);
  ASSERT_NE(basic->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(basic->pathlen), 0);
  BASIC_CONSTRAINTS_free(basic);

  // OpenSSL answers UINT32_MAX when the extension is absent, so equality proves both that it is
  // there and that it grants nothing else.
  EXPECT_EQ(X509_get_key_usage(authority), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extension_flags(authority) & EXFLAG_XKUSAGE, 0u) << "no extended key usage limits it";

  auto* constraints = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(authority, NID_name_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(critical, 1);
  std::vector<std::string> permitted;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
    permitted.push_back(general_name_text(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base));
  }
  EXPECT_EQ(permitted, (std::vector<std::string>{"DNS:localhost", "IP:7f000000ff000000",
                                                 "IP:00000000000000000000000000000001ffffffffffffffffffffffffffffffff"}));
  // The stack may be absent (-1) or empty (0); both exclude nothing.
  EXPECT_LE(sk_GENERAL_SUBTREE_num(constraints->excludedSubtrees), 0) << "nothing excluded";
  NAME_CONSTRAINTS_free(constraints);

  X509* leaf = chain[0].get();
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf), key.get()), 1);
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<std::uint32_t>(XKU_SSL_SERVER));
}

TEST(LocalAuthorityTest, TheLeafVerifiesAgainstTheAuthorityAloneForEveryLoopbackName) {
  PKeyPtr key = server_key();
  auto issued = issue_chain(key.get(), "localhost", kNow);
  ASSERT_TRUE(issued) << issued.error();
  auto chain = certificates_of(issued->chain_pem);
  auto anchor = certificates_of(issued->authority_pem);
  EXPECT_EQ(verify(chain[0].get(), anchor[0].get(), {}, "localhost"), X509_V_OK);
  EXPECT_EQ(verify(chain[0].get(), anchor[0].get(), {}, nullptr, "127.0.0.1"), X509_V_OK);
  EXPECT_EQ(verify(chain[0].get(), anchor[0].get(), {}, nullptr, "::1"), X509_V_OK);
  EXPECT_EQ(verify(chain[0].get(), anchor[0].get(), {}, "example.org"), X509_V_ERR_HOSTNAME_MISMATCH);

  // Another authority made the same way does not vouch for it.
  auto other = issue_chain(key.get(), "localhost", kNow);
  ASSERT_TRUE(other);
  // Key, name and time are the same for both calls, so the difference shows that each made its own
  // authority.
  EXPECT_NE(other->authority_pem, issued->authority_pem);
  EXPECT_NE(verify(chain[0].get(), certificates_of(other->authority_pem)[0].get()), X509_V_OK);
}

TEST(LocalAuthorityTest, ItsSignatureOnAnythingButALoopbackServerIsRefused) {
  auto authority = make_authority(kNow);
  ASSERT_TRUE(authority) << authority.error();
  PKeyPtr key = server_key();
  struct Case {
    const char* name;
    const char* common_name;
    const char* alt_names;
    int wanted;
  } cases[] = {
      {"loopback names (the control)", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", X509_V_OK},
      {"a name below localhost", "app.localhost", "DNS:app.localhost", X509_V_OK},
      {"another DNS name", "example.org", "DNS:example.org", X509_V_ERR_PERMITTED_VIOLATION},
      {"a loopback name beside another", "localhost", "DNS:localhost,DNS:example.org",
       X509_V_ERR_PERMITTED_VIOLATION},
      {"a name that only starts like localhost", "localhost.example.org", "DNS:localhost.example.org",
       X509_V_ERR_PERMITTED_VIOLATION},
      {"a private address", "localhost", "IP:192.168.1.10", X509_V_ERR_PERMITTED_VIOLATION},
      {"an IPv6 address beside ::1", "localhost", "IP:::2", X509_V_ERR_PERMITTED_VIOLATION},
      {"another name in the common name alone", "example.org", "", X509_V_ERR_PERMITTED_VIOLATION},
  };
  for (const Case& c : cases) {
    auto leaf = sign_certificate(*authority, key.get(), c.common_name, c.alt_names, kNow);
    ASSERT_TRUE(leaf) << c.name << ": " << leaf.error();
    EXPECT_EQ(verify(leaf->get(), authority->certificate.get()), c.wanted)
        << c.name << ": " << X509_verify_cert_error_string(verify(leaf->get(), authority->certificate.get()));
  }

  // An authority below it (path length 0) cannot vouch for a loopback server either.
  auto below_key = EVP_EC_gen("P-256");
  auto below = sign_certificate(*authority, below_key, "below", "", kNow, true);
  ASSERT_TRUE(below) << below.error();
  // sub takes over below_key, which was only borrowed for the signing above.
  Authority sub{std::move(*below), PKeyPtr(below_key)};
  auto leaf = sign_certificate(sub, key.get(), "localhost", "DNS:localhost", kNow);
  ASSERT_TRUE(leaf) << leaf.error();
  // The path is leaf, below, authority. A path length of 0 allows no further authority between the
  // anchor and the leaf, and here there is one.
  EXPECT_EQ(verify(leaf->get(), authority->certificate.get(), {sub.certificate.get()}),
            X509_V_ERR_PATH_LENGTH_EXCEEDED);
}

}  // namespace
}  // namespace vesk_core::server::tls
