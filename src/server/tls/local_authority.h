// The service's own certificate authority: it may sign only for loopback names (DNS
// localhost, 127.0.0.0/8, ::1) and no authority below it. One signs the leaf for the
// server's key and is then dropped with its private key, so nothing kept can sign again;
// a browser told to trust it trusts exactly that leaf's kind of certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/tls/openssl_types.h"
#include "util/clock.h"
#include "util/expected.h"

namespace vesk_core::server::tls {

// The authority's common name; a chain whose second certificate has it is the service's.
inline constexpr std::string_view kLocalAuthorityName = "Qo Zizurada local authority";

struct IssuedChain {
  std::string chain_pem;      // the leaf, then the authority
  std::string authority_pem;  // the authority alone
};

// A new authority that signs a leaf for `server_key` naming the host, 127.0.0.1 and ::1;
// the authority's key is gone when this returns. Both are valid from an hour before
// `now` for ten years.
util::Expected<IssuedChain, std::string> issue_chain(EVP_PKEY* server_key, std::string_view host_name,
                                                     util::SystemTime now);

// The steps of issue_chain, for tests that need the authority's key kept.
struct Authority {
  X509Ptr certificate;
  PKeyPtr key;
};
util::Expected<Authority, std::string> make_authority(util::SystemTime now);
// `subject_alt_names` as the configuration text ("DNS:localhost,IP:127.0.0.1"); empty:
// none. `ca` makes it an authority (a test's sub-authority) instead of a server's leaf.
util::Expected<X509Ptr, std::string> sign_certificate(const Authority& authority, EVP_PKEY* subject_key,
                                                      std::string_view common_name,
                                                      std::string_view subject_alt_names, util::SystemTime now,
                                                      bool ca = false);

// Why browsers must not be told to trust `authority` as the service's own for `leaf`;
// nothing when it is one: named kLocalAuthorityName, an authority with path length 0,
// limited by critical name constraints to exactly the loopback names above, and the
// signer of `leaf`.
std::optional<std::string> not_a_local_authority(X509* authority, X509* leaf);

// A fresh RSA key of 2048 bits, the server's kind.
util::Expected<PKeyPtr, std::string> generate_server_key();

// Upper-case hex SHA-256 of the certificate's DER (64 digits, no separators).
std::string sha256_fingerprint(X509* certificate);

}  // namespace vesk_core::server::tls
