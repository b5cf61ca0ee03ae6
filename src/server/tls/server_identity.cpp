#include "server/tls/server_identity.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/private_file.h"
#include "server/tls/self_signed_identity.h"

namespace vesk_core::server::tls {

namespace {

constexpr std::string_view log_target = "vesk_core::server::tls";

bool path_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

std::optional<std::string> read_public_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

// Why no key could be created; nothing once it is there.
std::optional<std::string> create_identity(const std::filesystem::path& folder, std::string_view host_name,
                                           util::SystemTime now) {
  auto created = [&]() -> util::Expected<void, std::string> {
    auto generated = generate_self_signed_identity(host_name, now);
    if (!generated) return util::unexpected(generated.error());
    if (auto made = platform::create_private_folder(folder); !made) return made;
    // The key first: a chain without its key would never be replaced.
    auto key = platform::write_file_atomically(folder / kTlsPrivateKeyFile, generated->private_key_pem, 0600);
    if (!key) return key;
    return platform::write_file_atomically(folder / kDefaultCertChainFile, generated->chain_pem, 0644);
  }();
  if (!created) {
    VLOG_ERROR("Unable to create a TLS key: {}", created.error());
    return fmt::format("Unable to create a TLS key: {}", created.error());
  }
  VLOG_INFO("Created a TLS key and a self-signed certificate for {} in {}", host_name, folder.string());
  return std::nullopt;
}

}  // namespace

void fmt_debug(util::DebugWriter& w, const ServerIdentity& identity) {
  w.record("ServerIdentity")
      .field("private_key", identity.private_key_pem ? "present" : "absent")
      .field("default_chain", identity.default_chain_pem ? "present" : "absent")
      .finish();
}

ServerIdentity load_server_identity(const std::optional<std::filesystem::path>& folder,
                                    std::string_view host_name, util::SystemTime now) {
  ServerIdentity identity;
  if (!folder) {
    identity.key_problem = "No configuration folder: the server has no TLS key";
    VLOG_ERROR("{}", identity.key_problem);
    return identity;
  }
  const auto key_path = *folder / kTlsPrivateKeyFile;
  const auto chain_path = *folder / kDefaultCertChainFile;
  if (!path_exists(key_path) && !path_exists(chain_path)) {
    if (auto problem = create_identity(*folder, host_name, now)) {
      identity.key_problem = std::move(*problem);
      return identity;
    }
  }
  if (auto key = platform::read_private_file(key_path)) {
    identity.private_key_pem = std::move(*key);
  } else {
    VLOG_ERROR("TLS key not used: {}", key.error());
    identity.key_problem = fmt::format("TLS key not used: {}", key.error());
  }
  identity.default_chain_pem = read_public_file(chain_path);
  if (!identity.default_chain_pem) VLOG_WARN("No built-in certificate chain in {}", chain_path.string());
  return identity;
}

}  // namespace vesk_core::server::tls
