/*
 * Supplies each connection with a TLS configuration made from a certificate chain and the
 * identity's private key. build_tls_config asks chain_from for the downloaded slot, then for the
 * disk slot, and last takes the identity's built-in chain. A slot keeps PEM text between
 * connections and has it validated again at each use. A good download also passes through
 * write_cache into the file that read_cached_cert_chain reads later. The two failure counters
 * limit logging and do not stop further attempts.
 */
#include "server/tls/cert_chain_provider.h"

#include "log/log.h"
#include "platform/private_file.h"
#include "platform/storage_paths.h"
#include "clocks/real_clock.h"
#include "server/host_names.h"
#include "server/tls/pem.h"
#include "server/tls/validate_cert_chain.h"
#include "util/os_error.h"
#include "util/try.h"

namespace vesk_core::server::tls {

namespace {

constexpr std::string_view log_target = "vesk_core::server::tls";
// The log texts below spell out the 5, so they must change along with this value.
constexpr unsigned kLoggedFailures = 5;

}  // namespace

platform::HttpClientOptions default_download_options() {
  platform::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.total_timeout = std::chrono::seconds(10);
  options.max_body_bytes = 1024 * 1024;
  return options;
}

CertChainProvider::CertChainProvider(TlsSettings settings) : settings_(std::move(settings)) {}

// For the local name "localhost" the path is /cert/localhost.chained.pem; cache_file uses the same
// last part as its file name.
std::string CertChainProvider::download_url() const {
  return "https://" + settings_.cert_host_name + "/cert/" + settings_.local_host_name + ".chained.pem";
}

std::optional<std::filesystem::path> CertChainProvider::cache_file() const {
  if (!settings_.cache_dir) return std::nullopt;
  return *settings_.cache_dir / (settings_.local_host_name + ".chained.pem");
}

util::Expected<void, std::string> CertChainProvider::validate_cert_chain(std::string_view chain_pem) const {
  // Lives in this scope so that a view of it stays valid until the validation returns.
  const std::string no_key;
  // The clock is read at each call, so a chain that passed once can fail later; chain_from relies
  // on this to notice when a renewal is due.
  ChainRequirements requirements{
      settings_.identity.private_key_pem ? std::string_view(*settings_.identity.private_key_pem)
                                         : std::string_view(no_key),
      settings_.local_host_name, settings_.clock->wall_now().utc, settings_.trust_ca_file};
  return tls::validate_cert_chain(chain_pem, requirements);
}

// A failure here is logged and goes no further: download_cert_chain still returns the chain, which
// then serves from memory.
void CertChainProvider::write_cache(const std::string& chain_pem) {
  const auto path = cache_file();
  // Starts as the error when there is no cache folder, so all three ways to fail reach the one
  // warning below.
  util::Expected<void, std::string> written =
      path ? util::Expected<void, std::string>() : util::unexpected(std::string("Unable to read cert directory"));
  if (written) {
    written = platform::create_private_folder(*settings_.cache_dir);
    if (written) written = platform::write_file_atomically(*path, chain_pem, 0600);
  }
  if (!written) {
    VLOG_WARN("Failed to write {}.pem cert to file. {}", settings_.local_host_name, written.error());
    return;
  }
  // The file is good again, so later read failures are logged from the first one on.
  disk_failures_ = 0;
  VLOG_INFO("Successfully wrote {}.pem cert to file.", settings_.local_host_name);
}

std::optional<std::string> CertChainProvider::download_cert_chain() {
  // The lambda gives the TRY macros something to return from: each failure ends up in `fetched`
  // and is counted in one place. Validation comes before write_cache, so a rejected body never
  // reaches the disk.
  auto fetched = [&]() -> util::Expected<std::string, std::string> {
    auto client = platform::create_http_client(settings_.http);
    if (!client) return util::unexpected(std::string("HTTP client unavailable"));
    VESK_TRY_BIND(auto response, client->get(download_url()));
    VESK_TRY(validate_cert_chain(response.body));
    return std::move(response.body);
  }();
  if (!fetched) {
    // The incremented value is kept in a local because other threads may change the counter before
    // it is logged. Failures 1 to 5 are logged, the sixth is silent, and a success starts again
    // from 0.
    const unsigned count = ++download_failures_;
    if (count <= kLoggedFailures) {
      VLOG_ERROR("Failed to get ssl cert from cdn. {}. Count {}. (Stops logging after 5 attempts).",
                 fetched.error(), count);
    }
    return std::nullopt;
  }
  write_cache(*fetched);
  download_failures_ = 0;
  return std::move(*fetched);
}

std::optional<std::string> CertChainProvider::read_cached_cert_chain() {
  auto read = [&]() -> util::Expected<std::string, std::string> {
    const auto path = cache_file();
    if (!path) return util::unexpected(std::string("Unable to read cert directory"));
    auto text = platform::read_users_file(*path, false);
    if (!text) return text;
    // Validated although it was checked before it was written: time has passed and the file may
    // have changed since.
    VESK_TRY(validate_cert_chain(*text));
    return text;
  }();
  if (!read) {
    const unsigned count = ++disk_failures_;
    if (count <= kLoggedFailures) {
      VLOG_ERROR("Failed to get ssl cert from disk cache. {}. Count {}. Stops logging after 5 attempts.",
                 read.error(), count);
    }
    return std::nullopt;
  }
  disk_failures_ = 0;
  return std::move(*read);
}

std::optional<CertChainProvider::Certificates> CertChainProvider::chain_from(Slot& slot, Fetch fetch,
                                                                           std::string_view renewed_text) {
  // Connections that arrive during the very first fetch wait here for its result instead of
  // starting their own.
  std::call_once(slot.created, [&] { slot.chain = (this->*fetch)(); });
  // Does not wait: while another connection holds the slot, perhaps renewing it over the network,
  // this one gets nothing and build_tls_config moves on to its next source.
  std::unique_lock lock(slot.mutex, std::try_to_lock);
  if (!lock) return std::nullopt;
  if (slot.chain && validate_cert_chain(*slot.chain)) return read_certificates(*slot.chain);
  auto fresh = (this->*fetch)();
  // The old text stays in the slot, so the next connection validates it again and retries the
  // fetch.
  if (!fresh) return std::nullopt;
  VLOG_INFO("{}", renewed_text);
  slot.chain = std::move(*fresh);
  return read_certificates(*slot.chain);
}

wire::Result<TlsServerConfig> CertChainProvider::build_tls_config() {
  // Without a key no chain can serve: the reason it is missing says what to mend.
  if (!settings_.identity.private_key_pem && !settings_.identity.key_problem.empty()) {
    return wire::fail(wire::from_io_error(settings_.identity.key_problem));
  }
  std::optional<Certificates> chain;
  // The cache holds only what a download wrote: without a download host there is neither,
  // and the built-in chain serves with nothing to report.
  if (!settings_.cert_host_name.empty()) {
    chain = chain_from(downloaded_, &CertChainProvider::download_cert_chain,
                       "Loaded valid ssl cert from cdn. Updating memory cached copy.");
    if (!chain) {
      chain = chain_from(disk_, &CertChainProvider::read_cached_cert_chain,
                         "Loaded ssl cert from disk cache. Updating memory cached copy.");
    }
  }
  // Two layers: an empty optional means that no source had a chain, while an error inside it means
  // that the chosen text could not be parsed. The latter fails the connection and does not try the
  // next source.
  if (!chain) chain = read_certificates(settings_.identity.default_chain_pem.value_or(""));
  if (!*chain) return wire::fail(wire::from_io_error(chain->error()));

  auto key = read_private_key(settings_.identity.private_key_pem.value_or(""));
  if (!key) return wire::fail(wire::from_io_error(key.error()));
  // Reading can succeed without finding a key, hence a check of its own.
  if (!*key) return wire::fail(wire::from_io_error("no private key found"));

  auto config = make_tls_server_config(**chain, **key);
  if (!config) return wire::fail(wire::from_io_error(config.error()));
  return std::move(*config);
}

CertChainProvider& tls_provider() {
  // A function-local static is initialised once even when threads race to the first call. The same
  // clock dates the identity's loading and the later validations.
  static CertChainProvider provider([] {
    const util::Clock& clock = clocks::real_clock();
    TlsSettings settings;
    settings.local_host_name = std::string(kLocalHostName);
    settings.cert_host_name = std::string(kCertHostName);
    settings.cache_dir = cache_dir();
    settings.identity = load_server_identity(config_dir(), kLocalHostName, clock.wall_now().utc);
    settings.http = default_download_options();
    settings.clock = &clock;
    return settings;
  }());
  return provider;
}

wire::Result<TlsServerConfig> build_tls_config() { return tls_provider().build_tls_config(); }

}  // namespace vesk_core::server::tls
