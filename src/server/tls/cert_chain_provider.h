// Chooses the certificate chain of each connection: a downloaded copy held in memory,
// else a copy cached on disk, else the built-in chain; and builds the TLS configuration.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "clocks/real_clock.h"
#include "server/tls/server_identity.h"
#include "server/tls/tls_config.h"
#include "util/clock.h"
#include "wire/error.h"

namespace vesk_core::server::tls {

struct TlsSettings {
  std::string local_host_name;
  std::string cert_host_name;  // empty: no download, and so no disk cache either
  std::optional<std::filesystem::path> cache_dir;
  ServerIdentity identity;
  // Trust these certificates instead of the system's store (tests).
  std::optional<std::filesystem::path> trust_ca_file;
  platform::HttpClientOptions http;
  const util::Clock* clock = &clocks::real_clock();
};

// Bounds of the download, which runs while a client waits for its handshake.
platform::HttpClientOptions default_download_options();

class CertChainProvider {
 public:
  explicit CertChainProvider(TlsSettings settings);
  CertChainProvider(const CertChainProvider&) = delete;
  CertChainProvider& operator=(const CertChainProvider&) = delete;

  // A fresh configuration for one connection.
  wire::Result<TlsServerConfig> build_tls_config();

  util::Expected<void, std::string> validate_cert_chain(std::string_view chain_pem) const;
  // Downloads, validates and caches the chain; nothing after a counted failure.
  std::optional<std::string> download_cert_chain();
  std::optional<std::string> read_cached_cert_chain();

  // The key, built-in chain and local authority it was given.
  const ServerIdentity& identity() const { return settings_.identity; }

  std::string download_url() const;
  std::optional<std::filesystem::path> cache_file() const;
  unsigned download_failures() const { return download_failures_.load(); }
  unsigned disk_failures() const { return disk_failures_.load(); }

 private:
  struct Slot {
    std::once_flag created;
    std::mutex mutex;
    std::optional<std::string> chain;
  };
  using Certificates = util::Expected<std::vector<X509Ptr>, std::string>;
  using Fetch = std::optional<std::string> (CertChainProvider::*)();

  // The slot's chain, renewed with `fetch` when it is missing or no longer valid;
  // nothing when the slot is busy or no valid chain can be had.
  std::optional<Certificates> chain_from(Slot& slot, Fetch fetch, std::string_view renewed_text);
  void write_cache(const std::string& chain_pem);

  TlsSettings settings_;
  Slot downloaded_;
  Slot disk_;
  std::atomic<unsigned> download_failures_{0};
  std::atomic<unsigned> disk_failures_{0};
};

// The process's provider: the key and built-in chain from config_dir(), the cache in
// cache_dir(); created (with the key, when there is none yet) on first use.
CertChainProvider& tls_provider();
wire::Result<TlsServerConfig> build_tls_config();

}  // namespace vesk_core::server::tls
