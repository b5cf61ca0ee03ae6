/*
 * Holds each folder's entries and PEM texts in maps that a test can also read and edit directly.
 * Each operation first passes through refused(), which counts the call and may fail it before
 * anything is touched. Successful changes are then logged in order, while reads and failures leave
 * no line in the log.
 */
#include "support/fake_nss_tool.h"

#include <algorithm>
#include <fstream>

namespace vesk_test {

using vesk_core::platform::NssEntry;
using vesk_core::platform::NssError;

// Replaces the folder's entries if it already had some, but leaves the texts in pems alone. Called
// directly, it counts as neither a call nor a change.
void FakeNssTool::put(const std::filesystem::path& folder, std::vector<NssEntry> entries) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "cert9.db") << "fake";
  databases[folder] = std::move(entries);
}

std::optional<NssError> FakeNssTool::refused(const std::filesystem::path& folder) const {
  ++calls;
  // A missing tool takes precedence over a refusing folder.
  if (missing) return NssError{"certutil is not installed", true};
  if (refusing.contains(folder)) return NssError{"SEC_ERROR_READ_ONLY: security library: read-only database."};
  return std::nullopt;
}

FakeNssTool::Result FakeNssTool::create(const std::filesystem::path& folder) {
  if (auto error = refused(folder)) return vesk_core::util::unexpected(*error);
  put(folder);
  changes.push_back("create " + folder.string());
  return {};
}

vesk_core::util::Expected<std::vector<NssEntry>, NssError> FakeNssTool::list(const std::filesystem::path& folder) {
  if (auto error = refused(folder)) return vesk_core::util::unexpected(*error);
  auto found = databases.find(folder);
  // Looked up with find, so that asking about an unknown folder does not create a database for it.
  if (found == databases.end()) return vesk_core::util::unexpected(NssError{"SEC_ERROR_BAD_DATABASE"});
  return found->second;
}

FakeNssTool::Result FakeNssTool::add(const std::filesystem::path& folder, const std::string& nickname,
                                     const std::string& trust, const std::string& certificate_pem) {
  if (auto error = refused(folder)) return vesk_core::util::unexpected(*error);
  databases[folder].push_back({nickname, trust});
  // Appended, so adding A and then B under one nickname makes two entries, and certificates()
  // returns both texts joined.
  pems[folder][nickname] += certificate_pem;
  changes.push_back("add " + folder.string() + " " + nickname + " " + trust);
  return {};
}

vesk_core::util::Expected<std::string, NssError> FakeNssTool::certificates(const std::filesystem::path& folder,
                                                                            const std::string& nickname) {
  if (auto error = refused(folder)) return vesk_core::util::unexpected(*error);
  const auto& entries = databases[folder];
  // The entries decide whether a nickname exists. One given to put() without text in pems is found
  // and yields an empty string.
  if (std::none_of(entries.begin(), entries.end(), [&](const NssEntry& e) { return e.nickname == nickname; })) {
    return vesk_core::util::unexpected(NssError{"could not find certificate named " + nickname});
  }
  return pems[folder][nickname];
}

FakeNssTool::Result FakeNssTool::remove(const std::filesystem::path& folder, const std::string& nickname) {
  if (auto error = refused(folder)) return vesk_core::util::unexpected(*error);
  auto& entries = databases[folder];
  auto found = std::find_if(entries.begin(), entries.end(), [&](const NssEntry& e) { return e.nickname == nickname; });
  if (found == entries.end()) return vesk_core::util::unexpected(NssError{"could not find certificate named " + nickname});
  entries.erase(found);
  pems[folder].erase(nickname);
  changes.push_back("remove " + folder.string() + " " + nickname);
  return {};
}

}  // namespace vesk_test
