// The server's private key and built-in certificate chain: two files in the user's
// configuration folder. The key file must be private to the user. When both files are
// missing a key and a self-signed chain for the local host name are created there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/debug_text.h"

namespace vesk_core::server::tls {

// Settings: the file names in config_dir().
inline constexpr std::string_view kTlsPrivateKeyFile = "tls_private_key.pem";
inline constexpr std::string_view kDefaultCertChainFile = "default_cert_chain.pem";

struct ServerIdentity {
  std::optional<std::string> private_key_pem;  // secret: never logged
  std::optional<std::string> default_chain_pem;
  // Why the key is absent (the folder cannot be written, the file is refused, ...).
  std::string key_problem{};
};
// Shows only which parts are present.
void fmt_debug(util::DebugWriter& w, const ServerIdentity& identity);

// Reads (or first creates) the identity in `folder`; what is missing or refused is
// logged and left absent.
ServerIdentity load_server_identity(const std::optional<std::filesystem::path>& folder,
                                    std::string_view host_name, util::SystemTime now);

}  // namespace vesk_core::server::tls
