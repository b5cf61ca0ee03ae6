/*
 * Builds X.509 certificates with OpenSSL and checks whether a given pair could have come from the
 * same process. issue_chain calls make_authority, has sign_certificate make the leaf with that
 * authority, frees the authority's key and only then turns both certificates into PEM. Both
 * builders fill a new X509 through set_basics, add the issuer name and extensions, and sign last,
 * because the signature covers all that was set before it. not_a_local_authority works the other
 * way, reading a finished authority back, and its loopback list must change together with
 * kLoopbackOnly.
 */
#include "server/tls/local_authority.h"

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "server/tls/pem.h"
#include "util/try.h"

namespace vesk_core::server::tls {

namespace {

constexpr long kOneHour = 3600;
// Years of 365 days, 315,360,000 seconds in all, so the end falls two or three days before the
// same calendar date.
constexpr long kTenYears = 10L * 365 * 24 * 3600;

// Only loopback: a name or address outside these makes a verifier refuse the leaf.
constexpr const char* kLoopbackOnly =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// OpenSSL parses `value` as configuration text. The context supplies what some values are computed
// from: "hash" digests the key of `certificate`, and "keyid" copies the identifier of `issuer`, so
// both must be set before the call.
bool add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked.
  const bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

// A subtree's name as "DNS:name" or "IP:" and the hex of address and mask; empty for
// other kinds.
std::string subtree_text(const GENERAL_SUBTREE* subtree) {
  const GENERAL_NAME* base = subtree->base;
  if (base->type == GEN_DNS) {
    const ASN1_IA5STRING* name = base->d.dNSName;
    return "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name)),
                                static_cast<std::size_t>(ASN1_STRING_length(name)));
  }
  if (base->type == GEN_IPADD) {
    const ASN1_OCTET_STRING* address = base->d.iPAddress;
    std::string text = "IP:";
    const unsigned char* bytes = ASN1_STRING_get0_data(address);
    for (int i = 0; i < ASN1_STRING_length(address); ++i) text += fmt::format("{:02x}", bytes[i]);
    return text;
  }
  // The caller still lists this empty text, so a permitted subtree of another kind, such as
  // e-mail, makes its comparison fail.
  return {};
}

// Whether the critical name constraints permit exactly what kLoopbackOnly does: a
// missing kind of name would be unconstrained.
bool limited_to_loopback(X509* authority) {
  int critical = -1;
  auto* constraints = static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(authority, NID_name_constraints, &critical, nullptr));
  // Null covers an absent extension, a repeated one and one that does not decode.
  if (constraints == nullptr) return false;
  std::vector<std::string> permitted;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
    permitted.push_back(subtree_text(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)));
  }
  NAME_CONSTRAINTS_free(constraints);
  // Sorting makes the order within the certificate irrelevant. The expected list below must itself
  // stay in sorted order, and a repeated or additional subtree makes the two differ.
  std::sort(permitted.begin(), permitted.end());
  const std::vector<std::string> loopback{"DNS:localhost", "IP:00000000000000000000000000000001"
                                                           "ffffffffffffffffffffffffffffffff",
                                          "IP:7f000000ff000000"};
  return critical == 1 && permitted == loopback;
}

bool set_random_serial(X509* certificate) {
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  // Leaves 127 random bits: a first byte of 0xff becomes 0x7f, and the DER integer needs no
  // leading zero byte.
  serial[0] &= 0x7f;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the serial number the certificate already owns, so there is nothing to attach
  // afterwards.
  const bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(number);
  return ok;
}

// Version 3, a random serial, ten years from an hour before `now`, the subject's key
// and common name.
bool set_basics(X509* certificate, EVP_PKEY* subject_key, std::string_view common_name, util::SystemTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The copy gives the null-terminated text that a length of -1 below relies on. OpenSSL limits a
  // common name to 64 characters, so an empty or longer one fails here.
  const std::string name(common_name);
  // Version numbers count from zero, so 2 means version 3, which extensions require. Both times
  // are offsets from `t`, so the whole span is ten years and one hour.
  return X509_set_version(certificate, 2) == 1 && set_random_serial(certificate) &&
         X509_time_adj_ex(X509_getm_notBefore(certificate), 0, -kOneHour, &t) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(certificate), 0, kTenYears, &t) != nullptr &&
         X509_set_pubkey(certificate, subject_key) == 1 &&
         X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) == 1;
}

}  // namespace

util::Expected<PKeyPtr, std::string> generate_server_key() {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return util::unexpected("RSA key generation failed: " + take_openssl_error());
  return key;
}

// The certificate is its own issuer, so it is passed to add_extension in both roles and its
// subject is copied as issuer name once set_basics has filled it. The && chain stops at the first
// failure, leaving that step's error to be reported. The subject key identifier is needed later:
// sign_certificate refers to it in what it signs.
util::Expected<Authority, std::string> make_authority(util::SystemTime now) {
  // An EC key: made at once, and used for this one signature only.
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return util::unexpected("authority key generation failed: " + take_openssl_error());
  X509Ptr certificate(X509_new());
  X509* cert = certificate.get();
  const bool ok = cert != nullptr && set_basics(cert, key.get(), kLocalAuthorityName, now) &&
                  X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1 &&
                  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign") &&
                  add_extension(cert, cert, NID_name_constraints, kLoopbackOnly) &&
                  add_extension(cert, cert, NID_subject_key_identifier, "hash") &&
                  X509_sign(cert, key.get(), EVP_sha256()) > 0;
  if (!ok) return util::unexpected("authority certificate generation failed: " + take_openssl_error());
  return Authority{std::move(certificate), std::move(key)};
}

util::Expected<X509Ptr, std::string> sign_certificate(const Authority& authority, EVP_PKEY* subject_key,
                                                      std::string_view common_name,
                                                      std::string_view subject_alt_names, util::SystemTime now,
                                                      bool ca) {
  X509Ptr certificate(X509_new());
  X509* cert = certificate.get();
  X509* issuer = authority.certificate.get();
  // "always" makes this step fail when the issuer has no subject key identifier, instead of
  // leaving the reference out.
  bool ok = cert != nullptr && set_basics(cert, subject_key, common_name, now) &&
            X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1 &&
            add_extension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  // No path length is set here. Signed by an authority from make_authority, such a certificate
  // exceeds that one's path length of 0 as soon as it issues a leaf, and a verifier refuses the
  // chain.
  if (ca) {
    ok = ok && add_extension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
         add_extension(cert, issuer, NID_key_usage, "critical,keyCertSign") &&
         add_extension(cert, issuer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_extension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_extension(cert, issuer, NID_ext_key_usage, "serverAuth");
  }
  if (!subject_alt_names.empty()) {
    ok = ok && add_extension(cert, issuer, NID_subject_alt_name, std::string(subject_alt_names));
  }
  // Signs with the authority's key, not the subject's. X509_sign returns the signature's size, so
  // success is any value above 0.
  ok = ok && X509_sign(cert, authority.key.get(), EVP_sha256()) > 0;
  if (!ok) return util::unexpected("certificate generation failed: " + take_openssl_error());
  return certificate;
}

util::Expected<IssuedChain, std::string> issue_chain(EVP_PKEY* server_key, std::string_view host_name,
                                                     util::SystemTime now) {
  VESK_TRY_BIND(auto authority, make_authority(now));
  VESK_TRY_BIND(auto leaf, sign_certificate(authority, server_key, host_name,
                                            fmt::format("DNS:{},IP:127.0.0.1,IP:::1", host_name), now));
  // The authority's key is freed (and its memory cleared) here and never written.
  authority.key.reset();
  std::string authority_pem = certificate_pem(authority.certificate.get());
  // Braced initializers run left to right, so the chain is joined before authority_pem is moved
  // from. Swapping the two fields would break that.
  return IssuedChain{certificate_pem(leaf.get()) + authority_pem, std::move(authority_pem)};
}

// Each text is a clause that callers put into a longer message. The first failed check decides
// which one is returned.
std::optional<std::string> not_a_local_authority(X509* authority, X509* leaf) {
  char name[128] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(authority), NID_commonName, name, sizeof name) < 0 ||
      name != kLocalAuthorityName) {
    return fmt::format("its authority is not named \"{}\"", kLocalAuthorityName);
  }
  // X509_check_ca has other nonzero results for certificates that merely pass as authorities, such
  // as self-signed version 1 ones. Only 1 means the basic constraints say so.
  if (X509_check_ca(authority) != 1) return std::string("its authority is not a certificate authority");
  // An absent path length reads as -1 and is refused too, since it would set no limit.
  if (X509_get_pathlen(authority) != 0) {
    return std::string("its authority may sign further authorities (its path length is not 0)");
  }
  if (!limited_to_loopback(authority)) {
    return std::string("its authority is not limited by critical name constraints to localhost, 127.0.0.0/8 "
                       "and ::1");
  }
  // X509_check_issued compares names and key identifiers without checking the signature itself, so
  // X509_verify must follow it.
  if (X509_check_issued(authority, leaf) != X509_V_OK || X509_verify(leaf, X509_get0_pubkey(authority)) != 1) {
    // Called only to empty the error queue, so that a later failure elsewhere does not report this
    // one.
    take_openssl_error();
    return std::string("its authority did not sign its server certificate");
  }
  return std::nullopt;
}

std::string sha256_fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string. Otherwise each of the 32 bytes becomes two digits, 0x0a
  // giving "0A".
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02X}", digest[i]);
  return text;
}

}  // namespace vesk_core::server::tls
