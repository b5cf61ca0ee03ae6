/*
 * Splits PEM text into labelled DER blocks and decodes the wanted ones into OpenSSL objects, or
 * writes such objects back as PEM. Both readers go through read_pem_blocks first, so one malformed
 * block fails the whole read, even when its kind would have been ignored.
 */
#include "server/tls/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "util/try.h"

namespace vesk_core::server::tls {

namespace {

bool is_certificate_label(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE";
}

bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Reports whether the last PEM_read_bio failure only meant "no further block".
bool reached_end_of_text() {
  // OpenSSL reports the end of the text as a missing start line. That error is cleared because it
  // is the normal way out of the loop; others stay queued for the caller's message.
  const unsigned long code = ERR_peek_last_error();
  const bool at_end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  if (at_end) ERR_clear_error();
  return at_end;
}

}  // namespace

util::Expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text) {
  // Errors left by earlier calls would otherwise be taken for the reason reading stopped.
  ERR_clear_error();
  BioPtr bio = memory_bio(text);
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Text without a block ends here at once and gives an empty list, not an error.
      if (reached_end_of_text()) return blocks;
      return util::unexpected("invalid PEM block: " + take_openssl_error());
    }
    blocks.push_back({name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    // PEM_read_bio allocates all three buffers for the caller; the block above holds its own
    // copies.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

util::Expected<std::vector<X509Ptr>, std::string> read_certificates(std::string_view text) {
  VESK_TRY_BIND(auto blocks, read_pem_blocks(text));
  std::vector<X509Ptr> certificates;
  for (const PemBlock& block : blocks) {
    if (!is_certificate_label(block.label)) continue;
    // d2i_X509 advances the pointer it is given, so it gets a local one.
    const auto* der = reinterpret_cast<const unsigned char*>(block.data.data());
    X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(block.data.size())));
    if (!certificate) return util::unexpected("invalid certificate: " + take_openssl_error());
    certificates.push_back(std::move(certificate));
  }
  return certificates;
}

util::Expected<std::optional<PKeyPtr>, std::string> read_private_key(std::string_view text) {
  VESK_TRY_BIND(auto blocks, read_pem_blocks(text));
  for (const PemBlock& block : blocks) {
    if (!is_private_key_label(block.label)) continue;
    ERR_clear_error();
    const auto* der = reinterpret_cast<const unsigned char*>(block.data.data());
    // The key's type is found from the DER itself; the label only selects the block. "ENCRYPTED
    // PRIVATE KEY" is not among the accepted labels, so such a block is skipped.
    PKeyPtr key(d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(block.data.size())));
    if (!key) return util::unexpected("invalid private key: " + take_openssl_error());
    return std::optional<PKeyPtr>(std::move(key));
  }
  return std::optional<PKeyPtr>();
}

std::string certificate_pem(X509* certificate) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate);
  return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // With no cipher given, the key is written unencrypted, so the returned text is itself the
  // secret.
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio.get());
}

}  // namespace vesk_core::server::tls
