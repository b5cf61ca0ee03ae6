/*
 * Brings browsers' NSS certificate databases in line with the service's local authority, working
 * through an NssTool. trust_local_authority_in_browsers collects the process's inputs;
 * trust_identity_in_browsers then decides from the identity whether to leave the databases alone,
 * clear them or update them. An update runs through trust_in_browsers, which calls update_database
 * for each database. Nicknames carry the ownership: entries that start with the installation's
 * family may be removed, others are skipped. A failing database does not stop the rest, but a
 * missing tool does.
 */
#include "server/tls/browser_trust.h"

#include <openssl/evp.h>

#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/storage_paths.h"
#include "server/tls/cert_chain_provider.h"
#include "server/tls/local_authority.h"
#include "server/tls/pem.h"
#include "util/try.h"

namespace vesk_core::server::tls {

namespace {

constexpr std::string_view log_target = "vesk_core::server::tls";
// Part of the stored nicknames: with another length, authorities added earlier would no longer
// match the family and would stay in the databases.
constexpr std::size_t kTagDigits = 8;
constexpr std::size_t kFingerprintDigits = 16;

// Hashes the folder's path text, with "." and ".." resolved by lexically_normal and no look at the
// disk, so a moved configuration folder gets a new tag. Two digits a byte: 8 digits use the first
// 4 of the 32 digest bytes.
std::string installation_tag(const std::filesystem::path& config_folder) {
  const std::string text = config_folder.lexically_normal().string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string tag;
  for (unsigned int i = 0; i < length && tag.size() < kTagDigits; ++i) tag += fmt::format("{:02X}", digest[i]);
  return tag;
}

// The start of every nickname of the installation whose configuration is `config_folder`.
std::string installation_nickname_family(const std::filesystem::path& config_folder) {
  // Ends with a space so that the tag matches as a whole word. nickname_family must cut out this
  // same text, or trust_in_browsers and clear_database would disagree about which entries are the
  // installation's.
  return fmt::format("{} {} ", kLocalAuthorityName, installation_tag(config_folder));
}

// Keeps everything up to and including the last space: "Name 1A2B3C4D 99FF" gives "Name 1A2B3C4D
// ". The nickname needs a space: without one rfind gives npos, npos + 1 wraps to 0, and the empty
// family would match every entry.
std::string nickname_family(const std::string& nickname) { return nickname.substr(0, nickname.rfind(' ') + 1); }

using Step = util::Expected<void, platform::NssError>;

// Nothing unless the text holds exactly one certificate; holds_exactly then answers false.
std::optional<std::string> fingerprint_of(const std::string& pem) {
  auto certificates = read_certificates(pem);
  if (!certificates || certificates->size() != 1) return std::nullopt;
  return sha256_fingerprint(certificates->front().get());
}

// Whether the database holds the authority alone under its nickname: judged by the
// bytes, since anyone may store a certificate under any nickname.
util::Expected<bool, platform::NssError> holds_exactly(const TrustedAuthority& authority,
                                                      const platform::BrowserDatabase& database,
                                                      platform::NssTool& tool) {
  VESK_TRY_BIND(auto text, tool.certificates(database.folder, authority.nickname));
  // Text that cannot be parsed counts as "not ours" and not as an error, so update_database
  // replaces the entry. A failure of the tool itself has already returned above.
  auto stored = read_certificates(text);
  const auto ours = fingerprint_of(authority.pem);
  return stored && stored->size() == 1 && ours && sha256_fingerprint(stored->front().get()) == *ours;
}

// Every certificate under `nickname` out of the database; certutil may take one a call.
Step remove_every(const std::string& nickname, const platform::BrowserDatabase& database, platform::NssTool& tool) {
  // Bounds the loop in case the tool reports success while the nickname still resolves: one
  // removal before the loop and at most 15 in it.
  constexpr int kMostUnderOneNickname = 16;
  if (auto removed = tool.remove(database.folder, nickname); !removed) return removed;
  // A failed lookup is taken to mean that nothing is left under the nickname, which ends the loop
  // as a success.
  for (int i = 1; i < kMostUnderOneNickname && tool.certificates(database.folder, nickname); ++i) {
    if (auto removed = tool.remove(database.folder, nickname); !removed) return removed;
  }
  return {};
}

// Every authority of the family out of a database that holds one; none is made.
Step clear_database(const std::string& family, const platform::BrowserDatabase& database, platform::NssTool& tool,
                    std::size_t& removed) {
  // Skipped without an error, whereas update_database reports a linked database: there is no trust
  // to set up here.
  if (!platform::database_without_links(database) || !platform::nss_database_exists(database.folder)) return {};
  VESK_TRY_BIND(auto entries, tool.list(database.folder));
  // Removes once per listed entry, so a nickname listed twice is removed twice. A failure ends the
  // loop, and `removed` keeps what was taken out before it.
  for (const platform::NssEntry& entry : entries) {
    if (!entry.nickname.starts_with(family)) continue;
    if (auto taken = tool.remove(database.folder, entry.nickname); !taken) return taken;
    ++removed;
  }
  return {};
}

// One database brought up to date; the counts of what changed are added to `count`.
Step update_database(const TrustedAuthority& authority, const platform::BrowserDatabase& database,
                     platform::NssTool& tool, BrowserTrustCount& count) {
  // Again just before certutil runs: a confined browser may have changed its folder since.
  if (!platform::database_without_links(database)) {
    return util::unexpected(
        platform::NssError{"the folder or a file of its database is a symbolic link or has a second name"});
  }
  // Must come before the listing, which needs a database to read.
  if (!platform::nss_database_exists(database.folder)) {
    if (auto created = tool.create(database.folder); !created) return created;
  }
  VESK_TRY_BIND(auto entries, tool.list(database.folder));
  const std::string family = nickname_family(authority.nickname);
  bool present = false;
  bool judged = false;  // a listing names each certificate of a nickname: one judgement for all
  for (const platform::NssEntry& entry : entries) {
    if (!entry.nickname.starts_with(family)) continue;
    if (entry.nickname != authority.nickname) {
      // An older authority of ours.
      if (auto removed = tool.remove(database.folder, entry.nickname); !removed) return removed;
      ++count.removed;
      continue;
    }
    if (std::exchange(judged, true)) continue;
    VESK_TRY_BIND(auto ours, holds_exactly(authority, database, tool));
    // Both must hold: the right bytes with other trust flags go through the removal below as well,
    // and `present` stays false so that the authority is added afresh.
    if (ours && entry.trust == kServerAuthorityTrust) {
      present = true;
      continue;
    }
    // Ours with other trust, or other bytes under its nickname: out (added again below).
    if (auto removed = remove_every(entry.nickname, database, tool); !removed) return removed;
  }
  if (!present) {
    auto added = tool.add(database.folder, authority.nickname, std::string(kServerAuthorityTrust), authority.pem);
    if (!added) return added;
    ++count.added;
  }
  // Reached only when every step before it succeeded, so a database counts as trusting or as
  // failed, not both. `added` and `removed` may already include changes made before a later
  // failure.
  ++count.trusting;
  return {};
}

}  // namespace

std::string authority_nickname(const std::filesystem::path& config_folder, const std::string& authority_pem) {
  auto certificates = read_certificates(authority_pem);
  // The first certificate names the authority. If none can be read the fingerprint is empty, and
  // the nickname is then the bare family with its trailing space.
  const std::string fingerprint =
      certificates && !certificates->empty() ? sha256_fingerprint(certificates->front().get()) : std::string();
  return installation_nickname_family(config_folder) + fingerprint.substr(0, kFingerprintDigits);
}

BrowserTrustCount trust_in_browsers(const TrustedAuthority& authority,
                                    const std::vector<platform::BrowserDatabase>& databases, platform::NssTool& tool) {
  BrowserTrustCount count;
  for (const platform::BrowserDatabase& database : databases) {
    auto updated = update_database(authority, database, tool, count);
    if (updated) continue;
    if (updated.error().tool_missing) {
      VLOG_WARN("certutil is not installed (Debian package libnss3-tools): browsers are not told to trust the "
                "service's certificate authority {}",
                authority.file.string());
      // Every database not yet trusting ends up as failed, including this one and those not tried.
      // With 5 databases, 2 trusting and 1 failed, this adds 2, so failed becomes 3 and 2 + 3 = 5.
      count.failed += databases.size() - count.trusting - count.failed;
      break;
    }
    ++count.failed;
    VLOG_WARN("{} certificate database {} does not trust the service ({}); to add its authority by hand: {}",
              database.browser, database.folder.string(), updated.error().text,
              platform::certutil_add_command(database.folder, authority.nickname, std::string(kServerAuthorityTrust),
                                             authority.file));
  }
  return count;
}

void trust_identity_in_browsers(const ServerIdentity& identity, const std::filesystem::path& config_folder,
                                const platform::BrowserHomes& homes, platform::NssTool& tool) {
  // Without its key the folder may hold anyone's chain: nothing of it reaches a browser.
  if (!identity.private_key_pem) {
    VLOG_INFO("No TLS key: browsers' certificate databases are left as they are");
    return;
  }
  // Comes before the check for an authority below, so a refused one is not added even if the
  // identity carries its PEM. The family is built from the folder alone, since no certificate is
  // needed to find the older entries.
  if (identity.refused_authority) {
    const std::string family = installation_nickname_family(config_folder);
    std::size_t removed = 0;
    for (const platform::BrowserDatabase& database : platform::browser_databases(homes)) {
      auto cleared = clear_database(family, database, tool, removed);
      if (cleared) continue;
      // Every other database would meet the same missing tool; the summary below still reports
      // what was removed.
      if (cleared.error().tool_missing) break;
      VLOG_WARN("{} certificate database {} may still trust an earlier authority of the service's ({})",
                database.browser, database.folder.string(), cleared.error().text);
    }
    VLOG_INFO("Browsers are not told to trust the certificate chain's authority; authorities of the service's "
              "taken out of their databases: {}",
              removed);
    return;
  }
  if (!identity.authority_pem || !identity.authority_file) {
    VLOG_INFO("No local certificate authority of the service's: browsers' certificate databases are left as they are");
    return;
  }
  // The nickname is derived from the same PEM that is handed to the databases, so a new authority
  // gets a new nickname and update_database recognises the former one as older.
  const TrustedAuthority authority{*identity.authority_file, *identity.authority_pem,
                                   authority_nickname(config_folder, *identity.authority_pem)};
  const auto databases = platform::browser_databases(homes);
  const BrowserTrustCount count = trust_in_browsers(authority, databases, tool);
  VLOG_INFO("Browser certificate databases that trust the service's authority: {} of {} ({} newly, {} older "
            "authorities removed)",
            count.trusting, databases.size(), count.added, count.removed);
}

void trust_local_authority_in_browsers() {
  const auto config_folder = config_dir();
  const auto homes = platform::system_browser_homes();
  // Checked before tls_provider() is called, because its first use loads the server identity.
  if (!config_folder || !homes) {
    VLOG_INFO("No local certificate authority of the service's: browsers' certificate databases are left as they are");
    return;
  }
  trust_identity_in_browsers(tls_provider().identity(), *config_folder, *homes, *platform::certutil_tool());
}

}  // namespace vesk_core::server::tls
