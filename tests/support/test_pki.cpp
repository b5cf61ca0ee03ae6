/*
 * Makes throwaway RSA keys and X.509 certificates for tests with OpenSSL. The constructor sets up
 * a temporary folder and a self-signed CA, kept as PEM text and also written to ca.pem. issue()
 * and issue_for_key() parse that CA again to sign server certificates, while the self-signed
 * variants sign with the certificate's own key and need no CA. Each certificate comes from
 * make_cert and leaves as PEM text beside its key; the destructor removes the folder and what
 * write() put there.
 */
#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace vesk_test {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_rsa_key() {
  Key key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written as unencrypted PKCS#8, which read_key can load
  // without a prompt.
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied out before BIO_free.
  std::string text(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return text;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return text;
}

Key read_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Text that holds no readable key gives a null Key, not an exception; callers that take a key
  // from outside check for it.
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

Cert read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // No configuration database is attached, so the value must be complete in itself and cannot
  // refer to a named section.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores its own copy at the end of the list (-1), so the extension made here is
  // still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Builds a certificate for `subject_cn` with `key`, signed by `issuer_key` (and named
// after `issuer`, or self-signed when it is null).
Cert make_cert(const std::string& subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
               bool is_ca, std::chrono::seconds not_before, std::chrono::seconds not_after,
               const std::string& host) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  static std::mt19937_64 serials{std::random_device{}()};
  // The shift clears the top bit, keeping the serial below 2^63.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serials() >> 1);
  // Both limits are offsets in seconds from now; a negative one lies in the past, so an already
  // expired certificate can be made as well.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(not_after.count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, so the subject has to be filled in before
  // this.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (is_ca) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    // Besides the host name, both loopback addresses are listed, so a client connecting by IP also
    // finds a match.
    const std::string san = "DNS:" + host + ",IP:127.0.0.1,IP:::1";
    add_extension(cert.get(), issuer_cert, NID_subject_alt_name, san.c_str());
    add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  // The signature covers all the fields and extensions above, so signing comes last. X509_sign
  // returns the signature's size, and 0 on failure.
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("certificate signing failed");
  }
  return cert;
}

}  // namespace

TestPki::TestPki() {
  char pattern[] = "/tmp/vesk-pki-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  Key key = new_rsa_key();
  Cert cert = make_cert("Vesk Test CA", key.get(), nullptr, key.get(), true,
                        std::chrono::hours(-1), std::chrono::hours(24 * 365), "");
  ca_ = {cert_pem(cert.get()), key_pem(key.get())};
  write("ca.pem", ca_.certificate);
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

PemPair TestPki::issue(const std::string& host, std::chrono::seconds not_before,
                       std::chrono::seconds not_after) const {
  Key ca_key = read_key(ca_.private_key);
  Cert ca_cert = read_cert(ca_.certificate);
  Key key = new_rsa_key();
  Cert cert = make_cert(host, key.get(), ca_cert.get(), ca_key.get(), false, not_before,
                        not_after, host);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

PemPair TestPki::issue_for_key(const std::string& host, const std::string& private_key,
                               std::chrono::seconds not_before, std::chrono::seconds not_after) const {
  Key ca_key = read_key(ca_.private_key);
  Cert ca_cert = read_cert(ca_.certificate);
  Key key = read_key(private_key);
  // This key comes from the caller, unlike the CA's own, so it is checked before use.
  if (!key) throw std::runtime_error("unreadable private key");
  Cert cert = make_cert(host, key.get(), ca_cert.get(), ca_key.get(), false, not_before,
                        not_after, host);
  return {cert_pem(cert.get()), private_key};
}

PemPair TestPki::self_signed(const std::string& host, std::chrono::seconds not_before,
                             std::chrono::seconds not_after) {
  Key key = new_rsa_key();
  // A null issuer with the certificate's own key makes it self-signed; is_ca stays false, so it is
  // still marked as a server certificate.
  Cert cert = make_cert(host, key.get(), nullptr, key.get(), false, not_before, not_after, host);
  return {cert_pem(cert.get()), key_pem(key.get())};
}

PemPair TestPki::self_signed_for_key(const std::string& host, const std::string& private_key) {
  Key key = read_key(private_key);
  if (!key) throw std::runtime_error("unreadable private key");
  Cert cert = make_cert(host, key.get(), nullptr, key.get(), false, std::chrono::hours(-1),
                        std::chrono::hours(24 * 365 * 10), host);
  return {cert_pem(cert.get()), private_key};
}

std::filesystem::path TestPki::write(const std::string& name, const std::string& text) const {
  const auto path = dir_ / name;
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace vesk_test
