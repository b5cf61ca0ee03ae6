// Browsers' certificate databases (NSS, the sql: kind: cert9.db in a folder), read and
// changed through Debian's certutil (package libnss3-tools). Tests use a fake.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/expected.h"

namespace vesk_core::platform {

struct NssEntry {
  std::string nickname;
  std::string trust;  // certutil's form: "C,," trusts an authority for TLS servers only
};

struct NssError {
  std::string text;
  bool tool_missing = false;  // certutil is not installed
};

class NssTool {
 public:
  virtual ~NssTool() = default;
  // An empty database with no password in `folder`, made with its parents.
  virtual util::Expected<void, NssError> create(const std::filesystem::path& folder) = 0;
  virtual util::Expected<std::vector<NssEntry>, NssError> list(const std::filesystem::path& folder) = 0;
  // Adds the PEM certificate `certificate_pem` under `nickname` (no colons) with `trust`:
  // these bytes, whatever a file of them holds meanwhile.
  virtual util::Expected<void, NssError> add(const std::filesystem::path& folder, const std::string& nickname,
                                             const std::string& trust, const std::string& certificate_pem) = 0;
  // The PEM text of every certificate stored under `nickname`.
  virtual util::Expected<std::string, NssError> certificates(const std::filesystem::path& folder,
                                                             const std::string& nickname) = 0;
  virtual util::Expected<void, NssError> remove(const std::filesystem::path& folder, const std::string& nickname) = 0;
};

// Whether `folder` holds a database of this kind (cert9.db a file, not a symbolic link).
bool nss_database_exists(const std::filesystem::path& folder);
// Whether certutil would write in `folder` alone: neither the folder nor a file of its
// database (or their journals) is a symbolic link or other than a plain file, and no
// such file has a second (hard) link. True for a folder that does not exist yet.
bool nss_database_without_links(const std::filesystem::path& folder);

// certutil, each call bounded in time.
std::unique_ptr<NssTool> certutil_tool();

// The shell command that adds the certificate by hand (what the service would do).
std::string certutil_add_command(const std::filesystem::path& folder, const std::string& nickname,
                                 const std::string& trust, const std::filesystem::path& certificate_file);

// The entries of a `certutil -L` listing.
std::vector<NssEntry> parse_certutil_listing(const std::string& listing);

}  // namespace vesk_core::platform
