#include "server/tls/server_identity.h"

#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/private_file.h"
#include "server/tls/local_authority.h"
#include "server/tls/pem.h"
#include "util/try.h"

namespace vesk_core::server::tls {

namespace {

constexpr std::string_view log_target = "vesk_core::server::tls";
// A leaf that ends sooner is renewed at start.
constexpr auto kRenewBefore = std::chrono::hours(24 * 30);

bool path_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

// A file of the folder others may read; nothing when it is missing or cannot be read
// (refused files are caught before).
std::optional<std::string> read_public_file(const std::filesystem::path& path) {
  auto text = platform::read_users_file(path, false);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Why the folder or one of its files may hold another user's work: the folder or the
// project folder above it, or the key, chain or authority file, belongs to another uid or
// may be written by others. Nothing when only the user can have changed them.
std::optional<std::string> foreign_identity(const std::filesystem::path& folder) {
  for (const std::filesystem::path& above : {folder.parent_path(), folder}) {
    if (above.empty() || !path_exists(above)) continue;
    if (auto refused = platform::not_the_users_own(above, true)) return refused;
  }
  for (std::string_view name : {kTlsPrivateKeyFile, kDefaultCertChainFile, kLocalAuthorityFile}) {
    const auto file = folder / name;
    if (!path_exists(file)) continue;
    if (auto refused = platform::not_the_users_own(file, false)) return refused;
  }
  return std::nullopt;
}

// Why the chain cannot serve browsers for this key; nothing when it can (a chain placed
// by hand that pairs with the key and is not near its end is kept).
std::optional<std::string> renewal_reason(const std::optional<std::string>& chain_pem, EVP_PKEY* key,
                                          util::SystemTime now) {
  if (!chain_pem) return "there is no certificate chain";
  auto chain = read_certificates(*chain_pem);
  if (!chain || chain->empty()) return "the certificate chain cannot be read";
  X509* leaf = chain->front().get();
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf), key) != 1) return "the certificate chain belongs to another key";
  const std::time_t soon = std::chrono::system_clock::to_time_t(now + kRenewBefore);
  if (ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf), soon) < 0) return "the certificate ends within 30 days";
  if (chain->size() == 1 && X509_check_issued(leaf, leaf) == X509_V_OK) {
    return "a self-signed certificate, which browsers do not accept";
  }
  return std::nullopt;
}

// The chain's authority when browsers may be told to trust it, else why not.
util::Expected<std::string, std::string> local_authority_of(const std::string& chain_pem) {
  auto chain = read_certificates(chain_pem);
  if (!chain || chain->size() != 2) return util::unexpected(std::string("it is not a certificate and one authority"));
  if (auto refused = not_a_local_authority((*chain)[1].get(), chain->front().get())) {
    return util::unexpected(std::move(*refused));
  }
  return certificate_pem((*chain)[1].get());
}

util::Expected<void, std::string> write_chain(const std::filesystem::path& folder, const IssuedChain& issued) {
  auto chain = platform::write_file_atomically(folder / kDefaultCertChainFile, issued.chain_pem, 0600);
  if (!chain) return chain;
  return platform::write_file_atomically(folder / kLocalAuthorityFile, issued.authority_pem, 0600);
}

// Why no key could be created; nothing once it is there.
std::optional<std::string> create_identity(const std::filesystem::path& folder, std::string_view host_name,
                                           util::SystemTime now) {
  auto created = [&]() -> util::Expected<void, std::string> {
    VESK_TRY_BIND(auto key, generate_server_key());
    VESK_TRY_BIND(auto issued, issue_chain(key.get(), host_name, now));
    if (auto made = platform::create_private_folder(folder); !made) return made;
    // The key first: a chain without its key would never be replaced.
    auto written = platform::write_file_atomically(folder / kTlsPrivateKeyFile, private_key_pem(key.get()), 0600);
    if (!written) return written;
    return write_chain(folder, issued);
  }();
  if (!created) {
    VLOG_ERROR("Unable to create a TLS key: {}", created.error());
    return fmt::format("Unable to create a TLS key: {}", created.error());
  }
  VLOG_INFO("Created a TLS key and a certificate for {} from a new local authority in {}", host_name,
            folder.string());
  return std::nullopt;
}

// A new chain from a new authority when the present one cannot serve; the old one stays
// when that fails.
void renew_chain_if_needed(const std::filesystem::path& folder, ServerIdentity& identity, std::string_view host_name,
                           util::SystemTime now) {
  auto key = read_private_key(*identity.private_key_pem);
  if (!key || !*key) return;  // reported when the configuration is built
  const auto reason = renewal_reason(identity.default_chain_pem, key->value().get(), now);
  if (!reason) return;
  auto issued = issue_chain(key->value().get(), host_name, now);
  auto written = issued ? write_chain(folder, *issued) : util::Expected<void, std::string>(util::unexpected(issued.error()));
  if (!written) {
    VLOG_WARN("Unable to renew the TLS certificate ({}): {}", *reason, written.error());
    return;
  }
  VLOG_INFO("Renewed the TLS certificate for {} from a new local authority: {}", host_name, *reason);
  identity.default_chain_pem = std::move(issued->chain_pem);
}

// The authority file always holds the chain's authority. A chain placed by hand may
// still serve, but an authority browsers could be misled by is not named to them.
void keep_authority_file(const std::filesystem::path& folder, ServerIdentity& identity) {
  if (!identity.default_chain_pem) return;
  auto authority = local_authority_of(*identity.default_chain_pem);
  if (!authority) {
    // Without the key the chain serves nothing, and the key's problem is said already.
    if (!identity.private_key_pem) return;
    const auto chain_path = folder / kDefaultCertChainFile;
    VLOG_WARN("Browsers are not told to trust the certificate chain in {}: {}. To return to the service's own "
              "chain, remove that file; the next start issues one",
              chain_path.string(), authority.error());
    identity.refused_authority = authority.error();
    return;
  }
  identity.authority_pem = std::move(*authority);
  const auto path = folder / kLocalAuthorityFile;
  if (read_public_file(path) != identity.authority_pem) {
    if (auto written = platform::write_file_atomically(path, *identity.authority_pem, 0600); !written) {
      VLOG_WARN("Unable to write the local certificate authority to {}: {}", path.string(), written.error());
      return;
    }
  }
  identity.authority_file = path;
  auto certificates = read_certificates(*identity.authority_pem);
  VLOG_INFO("Local certificate authority {} (SHA-256 {})", path.string(),
            certificates && !certificates->empty() ? sha256_fingerprint(certificates->front().get()) : "?");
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
  // Another user's chain or authority must never serve, nor reach a browser.
  if (auto refused = foreign_identity(*folder)) {
    identity.key_problem = fmt::format("TLS key not used: {}", *refused);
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
  identity.default_chain_pem = read_public_file(chain_path);
  if (auto key = platform::read_private_file(key_path)) {
    identity.private_key_pem = std::move(*key);
    renew_chain_if_needed(*folder, identity, host_name, now);
  } else {
    VLOG_ERROR("TLS key not used: {}", key.error());
    identity.key_problem = fmt::format("TLS key not used: {}", key.error());
  }
  if (!identity.default_chain_pem) VLOG_WARN("No built-in certificate chain in {}", chain_path.string());
  keep_authority_file(*folder, identity);
  return identity;
}

}  // namespace vesk_core::server::tls
