// The TLS server configuration of one connection: TLS 1.3 only, one certificate chain
// with the server's key, no client authentication, library defaults otherwise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/tls/openssl_types.h"
#include "util/expected.h"

namespace vesk_core::server::tls {

class TlsServerConfig {
 public:
  // Shared: the connection made from it keeps it alive.
  SSL_CTX* native() const { return context_.get(); }

 private:
  friend util::Expected<TlsServerConfig, std::string> make_tls_server_config(
      const std::vector<X509Ptr>& chain, const PKeyPtr& key);
  explicit TlsServerConfig(std::shared_ptr<SSL_CTX> context) : context_(std::move(context)) {}
  std::shared_ptr<SSL_CTX> context_;
};

// The chain's leaf first; the library's error text when it refuses chain or key.
util::Expected<TlsServerConfig, std::string> make_tls_server_config(
    const std::vector<X509Ptr>& chain, const PKeyPtr& key);

}  // namespace vesk_core::server::tls
