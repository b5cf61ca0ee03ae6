/*
 * Makes an RSA key and a certificate signed by that same key, and returns both as PEM text. The
 * certificate is filled first, signed next and encoded last; nothing is written to disk, so
 * keeping the key is up to the caller.
 */
#include "server/tls/self_signed_identity.h"

#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "server/tls/openssl_types.h"
#include "server/tls/pem.h"

namespace vesk_core::server::tls {

namespace {

constexpr long kOneHour = 3600;
constexpr long kTenYears = 10L * 365 * 24 * 3600;

// The certificate stands as both subject and issuer in the context, which fits a self-signed one.
bool add_extension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

}  // namespace

util::Expected<GeneratedIdentity, std::string> generate_self_signed_identity(
    std::string_view host_name, util::SystemTime now) {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return util::unexpected("RSA key generation failed: " + take_openssl_error());

  X509Ptr certificate(X509_new());
  X509* cert = certificate.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return util::unexpected(take_openssl_error());
  // Clearing the top bit keeps the number within 16 bytes in DER, without a leading zero.
  serial[0] &= 0x7f;  // positive
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(cert));
  BN_free(serial_number);

  std::time_t t = std::chrono::system_clock::to_time_t(now);
  const std::string host(host_name);
  // Points into the certificate, which keeps ownership. The common name added through it below
  // must be there before X509_set_issuer_name copies it, or subject and issuer would differ.
  X509_NAME* name = X509_get_subject_name(cert);
  const bool ok =
      X509_set_version(cert, 2) == 1 &&
      X509_time_adj_ex(X509_getm_notBefore(cert), 0, -kOneHour, &t) != nullptr &&
      X509_time_adj_ex(X509_getm_notAfter(cert), 0, kTenYears, &t) != nullptr &&
      X509_set_pubkey(cert, key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert, name) == 1 &&
      add_extension(cert, NID_basic_constraints, "critical,CA:FALSE") &&
      add_extension(cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
      add_extension(cert, NID_ext_key_usage, "serverAuth") &&
      add_extension(cert, NID_subject_alt_name, "DNS:" + host + ",IP:127.0.0.1,IP:::1") &&
      X509_sign(cert, key.get(), EVP_sha256()) > 0;
  if (!ok) return util::unexpected("certificate generation failed: " + take_openssl_error());
  return GeneratedIdentity{private_key_pem(key.get()), certificate_pem(cert)};
}

}  // namespace vesk_core::server::tls
