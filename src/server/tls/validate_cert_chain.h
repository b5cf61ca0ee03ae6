// Whether a downloaded or cached certificate chain may be served: its first certificate
// belongs to the server's key, is valid now, names the local host, and the chain leads
// to a certificate the trust store holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/expected.h"

namespace vesk_core::server::tls {

struct ChainRequirements {
  std::string_view private_key_pem;  // the server's key, PKCS #8 PEM
  std::string_view host_name;        // the name the leaf must be issued for
  util::SystemTime now;
  // Trust these certificates instead of the system's store (tests).
  std::optional<std::filesystem::path> trust_ca_file;
};

// The first failing check as text; "Certificate is empty", "Certificate is expired", ...
util::Expected<void, std::string> validate_cert_chain(std::string_view chain_pem,
                                                      const ChainRequirements& requirements);

}  // namespace vesk_core::server::tls
