// Tells the user's browsers to trust the service's local authority, for TLS servers only,
// so a web page reaches the service with no step of the user's; authorities this
// installation made before are taken out again.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/browser_databases.h"
#include "platform/nss_tool.h"
#include "server/tls/server_identity.h"

namespace vesk_core::server::tls {

// Trust for TLS servers, not for mail or code.
inline constexpr std::string_view kServerAuthorityTrust = "C,,";

struct TrustedAuthority {
  std::filesystem::path file;  // where its PEM certificate is kept, named to the user
  std::string pem;             // the certificate as checked: what databases are given
  // kLocalAuthorityName, a tag of the installation's folder and the start of the
  // certificate's fingerprint: one installation's authorities share all but the last.
  std::string nickname;
};

// The nickname of `authority_pem` for the installation whose configuration is `config_folder`.
std::string authority_nickname(const std::filesystem::path& config_folder, const std::string& authority_pem);

struct BrowserTrustCount {
  std::size_t trusting = 0;  // databases that trust the authority now
  std::size_t added = 0;     // of them, those it was added to
  std::size_t removed = 0;   // older authorities of this installation taken out
  std::size_t failed = 0;    // databases that could not be read or changed
};

// Brings every database up to date. One Warn for each that cannot be read or changed,
// naming it and the command that would add the authority by hand; one in all when the
// tool is missing.
BrowserTrustCount trust_in_browsers(const TrustedAuthority& authority,
                                    const std::vector<platform::BrowserDatabase>& databases, platform::NssTool& tool);

// What a start does: the identity's authority, when it is the service's own, in every
// database of the browsers below `homes`; when the chain's authority is refused, the
// installation's authorities out of them (earlier versions named any); logs what became
// of it.
void trust_identity_in_browsers(const ServerIdentity& identity, const std::filesystem::path& config_folder,
                                const platform::BrowserHomes& homes, platform::NssTool& tool);
// The same for the process's own identity, this user's folders and certutil.
void trust_local_authority_in_browsers();

}  // namespace vesk_core::server::tls
