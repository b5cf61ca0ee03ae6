/*
 * Builds an OpenSSL server context from a chain and a key, and at the first refusal frees it and
 * returns an error text.
 */
#include "server/tls/tls_config.h"

#include <openssl/err.h>

namespace vesk_core::server::tls {

util::Expected<TlsServerConfig, std::string> make_tls_server_config(
    const std::vector<X509Ptr>& chain, const PKeyPtr& key) {
  // Drops errors left on this thread by earlier calls, which could otherwise be reported as this
  // one's.
  ERR_clear_error();
  if (chain.empty()) return util::unexpected(std::string("no certificate in the chain"));
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), OpenSslFree{});
  if (!context) return util::unexpected(take_openssl_error());
  SSL_CTX* ctx = context.get();
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_use_certificate(ctx, chain.front().get()) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 &&
                  SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) return util::unexpected(take_openssl_error());
  // Starts at 1, as the leaf is already set; add1 takes a reference of its own, so `chain` keeps
  // its certificates.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return util::unexpected(take_openssl_error());
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return TlsServerConfig(std::move(context));
}

}  // namespace vesk_core::server::tls
