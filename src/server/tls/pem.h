// Reading certificates and private keys out of PEM text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/tls/openssl_types.h"
#include "util/expected.h"

namespace vesk_core::server::tls {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string data;   // the decoded content (DER)
};

// Every PEM block of the text, in order. Text outside blocks is skipped; a block that
// does not decode is an error.
util::Expected<std::vector<PemBlock>, std::string> read_pem_blocks(std::string_view text);

// Every certificate block of the text, in order; blocks of other kinds are ignored.
util::Expected<std::vector<X509Ptr>, std::string> read_certificates(std::string_view text);

// The first private key of the text (PKCS #8, PKCS #1 or SEC 1); nothing when the text
// holds none, an error when one does not decode.
util::Expected<std::optional<PKeyPtr>, std::string> read_private_key(std::string_view text);

std::string certificate_pem(X509* certificate);
std::string private_key_pem(EVP_PKEY* key);  // PKCS #8

}  // namespace vesk_core::server::tls
