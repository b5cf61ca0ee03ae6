// Browsers' certificate databases in memory, with the failures of real ones: a database
// that cannot be opened or written, and a tool that is not installed. A database it
// creates also gets its cert9.db file, so the folder is seen to hold one.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/nss_tool.h"

namespace vesk_test {

class FakeNssTool final : public vesk_core::platform::NssTool {
 public:
  // An existing database in `folder` holding `entries`.
  void put(const std::filesystem::path& folder, std::vector<vesk_core::platform::NssEntry> entries = {});

  using Result = vesk_core::util::Expected<void, vesk_core::platform::NssError>;
  Result create(const std::filesystem::path& folder) override;
  vesk_core::util::Expected<std::vector<vesk_core::platform::NssEntry>, vesk_core::platform::NssError> list(
      const std::filesystem::path& folder) override;
  Result add(const std::filesystem::path& folder, const std::string& nickname, const std::string& trust,
             const std::string& certificate_pem) override;
  vesk_core::util::Expected<std::string, vesk_core::platform::NssError> certificates(
      const std::filesystem::path& folder, const std::string& nickname) override;
  Result remove(const std::filesystem::path& folder, const std::string& nickname) override;

  std::map<std::filesystem::path, std::vector<vesk_core::platform::NssEntry>> databases;
  // The PEM text stored under each nickname of a database: what add was given, or put here.
  std::map<std::filesystem::path, std::map<std::string, std::string>> pems;
  std::set<std::filesystem::path> refusing;  // every call on these fails
  bool missing = false;                      // every call fails as certutil not installed
  std::vector<std::string> changes;          // "create F", "add F N T", "remove F N", in order
  mutable std::size_t calls = 0;             // of every kind, reads too

 private:
  std::optional<vesk_core::platform::NssError> refused(const std::filesystem::path& folder) const;
};

}  // namespace vesk_test
