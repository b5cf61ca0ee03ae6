// The server's private key, its certificate chain and the authority that signed it:
// files in the user's configuration folder. The key file must be private to the user;
// a folder or file another user owns or may write is refused whole.
// When key and chain are both missing a key is created; a chain is (re)issued by a new
// local authority whenever the key has none browsers can be told to trust: no chain, a
// chain of another key, one near its end, or a lone self-signed certificate.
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
// The authority of the chain alone: what clients and browsers trust.
inline constexpr std::string_view kLocalAuthorityFile = "local_authority.pem";

struct ServerIdentity {
  std::optional<std::string> private_key_pem;  // secret: never logged
  std::optional<std::string> default_chain_pem;
  // The chain's authority when the service made it, and where it is stored.
  std::optional<std::string> authority_pem{};
  std::optional<std::filesystem::path> authority_file{};
  // Why the chain's authority is not named to browsers, when the chain has one of another kind.
  std::optional<std::string> refused_authority{};
  // Why the key is absent (the folder cannot be written, the file is refused, ...).
  std::string key_problem{};
};
// Shows only which parts are present.
void fmt_debug(util::DebugWriter& w, const ServerIdentity& identity);

// Reads (or first creates, or renews) the identity in `folder`; what is missing or
// refused is logged and left absent.
ServerIdentity load_server_identity(const std::optional<std::filesystem::path>& folder,
                                    std::string_view host_name, util::SystemTime now);

}  // namespace vesk_core::server::tls
