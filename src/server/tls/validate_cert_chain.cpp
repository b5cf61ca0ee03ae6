/*
 * Checks a PEM chain against the server's key, the time, the host name and a trust store, and
 * returns the text of the first check that fails. The leaf is decoded alone first and passes the
 * key, time and host checks; only then are the certificates read as a chain and a path to a
 * trusted one is built. The helpers borrow the leaf, which validate_cert_chain owns until it
 * returns.
 */
#include "server/tls/validate_cert_chain.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <vector>

#include "server/tls/openssl_types.h"
#include "server/tls/pem.h"
#include "util/try.h"

namespace vesk_core::server::tls {

namespace {

// Signed with the server's key and verified with the certificate's: proves they pair.
constexpr std::string_view kProbe = "vsk-ok";

using Check = util::Expected<void, std::string>;

util::Expected<X509Ptr, std::string> first_certificate(std::string_view chain_pem) {
  VESK_TRY_BIND(auto blocks, read_pem_blocks(chain_pem));
  if (blocks.empty()) return util::unexpected(std::string("no PEM block found"));
  const std::string& der_text = blocks.front().data;
  const auto* der = reinterpret_cast<const unsigned char*>(der_text.data());
  X509Ptr certificate(d2i_X509(nullptr, &der, static_cast<long>(der_text.size())));
  if (!certificate) return util::unexpected("invalid certificate: " + take_openssl_error());
  return certificate;
}

Check key_pairs_with(X509* certificate, std::string_view private_key_pem) {
  EVP_PKEY* public_key = X509_get0_pubkey(certificate);
  if (public_key == nullptr || EVP_PKEY_get_base_id(public_key) != EVP_PKEY_RSA) {
    return util::unexpected(std::string("certificate key is not an RSA public key"));
  }
  VESK_TRY_BIND(auto private_key, read_private_key(private_key_pem));
  // Two ways to have no key: the line above returns a read error, this one covers a read that
  // succeeded but found none.
  if (!private_key) return util::unexpected(std::string("no private key found"));
  EVP_PKEY* key = private_key.value().get();
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return util::unexpected(std::string("private key is not an RSA key"));
  }

  const auto* probe = reinterpret_cast<const unsigned char*>(kProbe.data());
  // The size is the longest signature the key can make, 256 bytes for a 2048-bit key; signing then
  // sets signature_len to the length used.
  std::vector<unsigned char> signature(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t signature_len = signature.size();
  PKeyCtxPtr sign(EVP_PKEY_CTX_new(key, nullptr));
  // No digest is set, so the 6 probe bytes are padded and signed as they are. The verifying side
  // must keep the same padding, or a matching pair would fail.
  if (!sign || EVP_PKEY_sign_init(sign.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_sign(sign.get(), signature.data(), &signature_len, probe, kProbe.size()) <= 0) {
    return util::unexpected("signing failed: " + take_openssl_error());
  }
  PKeyCtxPtr verify(EVP_PKEY_CTX_new(public_key, nullptr));
  // Only 1 means a match; 0 is a wrong signature and a negative value an error. Both get the same
  // text, so the queued library errors are dropped.
  if (!verify || EVP_PKEY_verify_init(verify.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_verify(verify.get(), signature.data(), signature_len, probe, kProbe.size()) != 1) {
    ERR_clear_error();
    return util::unexpected(std::string("RSA verification error: the certificate does not belong to the private key"));
  }
  return {};
}

// Both ends included.
Check valid_at(X509* certificate, util::SystemTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The comparison gives -1, 0 or 1, so equality passes at both ends: with an end of 12:00:00,
  // that second is still valid and 12:00:01 is not.
  const bool started = ASN1_TIME_cmp_time_t(X509_get0_notBefore(certificate), t) <= 0;
  const bool not_ended = ASN1_TIME_cmp_time_t(X509_get0_notAfter(certificate), t) >= 0;
  if (!started || !not_ended) return util::unexpected(std::string("Certificate is expired"));
  return {};
}

Check issued_for(X509* certificate, std::string_view host_name) {
  // Compared with 1 because errors come back negative, which a plain truth test would take for a
  // match.
  if (X509_check_host(certificate, host_name.data(), host_name.size(), 0, nullptr) != 1) {
    return util::unexpected("Certificate is not issued for " + std::string(host_name));
  }
  return {};
}

// The chain's own certificates serve as intermediates. Validity times were checked
// above (the store would count the last second as expired).
Check trusted(X509* leaf, const std::vector<X509Ptr>& chain,
              const std::optional<std::filesystem::path>& trust_ca_file) {
  X509StorePtr store(X509_STORE_new());
  // A given file replaces the system's store, it does not add to it.
  const bool loaded = trust_ca_file
                          ? X509_STORE_load_file(store.get(), trust_ca_file->c_str()) == 1
                          : X509_STORE_set_default_paths(store.get()) == 1;
  if (!loaded) return util::unexpected("trust store unavailable: " + take_openssl_error());
  STACK_OF(X509)* intermediates = sk_X509_new_null();
  // Entry 0 is the leaf, passed separately. The stack borrows the pointers, so `chain` must
  // outlive the verification.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(intermediates, chain[i].get());
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  Check result;
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, intermediates) != 1) {
    result = util::unexpected("trust check failed: " + take_openssl_error());
  } else {
    // Set after the init, which fills in the context's parameters anew; `param` belongs to the
    // context.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_NO_CHECK_TIME);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (X509_verify_cert(ctx.get()) != 1) {
      result = util::unexpected(
          std::string("Certificate is not trusted: ") +
          X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
    }
  }
  sk_X509_free(intermediates);  // the certificates stay owned by `chain`
  ERR_clear_error();
  return result;
}

}  // namespace

util::Expected<void, std::string> validate_cert_chain(std::string_view chain_pem,
                                                      const ChainRequirements& requirements) {
  if (chain_pem.empty()) return util::unexpected(std::string("Certificate is empty"));
  VESK_TRY_BIND(auto leaf, first_certificate(chain_pem));
  // The order decides which text the caller sees: an expired certificate of another key is
  // reported as a key mismatch.
  if (auto ok = key_pairs_with(leaf.get(), requirements.private_key_pem); !ok) return ok;
  if (auto ok = valid_at(leaf.get(), requirements.now); !ok) return ok;
  if (auto ok = issued_for(leaf.get(), requirements.host_name); !ok) return ok;
  VESK_TRY_BIND(auto chain, read_certificates(chain_pem));
  return trusted(leaf.get(), chain, requirements.trust_ca_file);
}

}  // namespace vesk_core::server::tls
