/*
 * File names carry all the state here: the stem, the rotation time and attempt, or the number of
 * records lost and the reason. One group of functions builds these names and another reads them
 * back, so a change of format has to be made on both sides. Pruning picks the rotated files by
 * name, orders them by the time and attempt in it, and deletes from the oldest end; file times on
 * disk play no part.
 */
#include "logger/log_files.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logger/log_time.h"
#include "platform/executable_path.h"

namespace vesk_core::logger {

namespace {

constexpr std::string_view kRotatedMark = "_r";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kTimeLength = 19;  // 2024-03-05_10-20-30

// Orders rotated files oldest first: by the time in the name, then by the attempt.
struct Age {
  std::string time;
  unsigned long long attempt = 0;
  std::string name;
  // Compares in the order of declaration. The attempt is compared as a number, so "-2" comes
  // before "-10", which it would not as text.
  auto operator<=>(const Age&) const = default;
};

// The name must have passed is_rotated_log_file_name(), or substr() could start beyond its end.
// "vesk-core_r2024-03-05_10-20-30-1.log" gives the time "2024-03-05_10-20-30" and attempt 1. If
// what follows the time is not "-" and a number, the whole rest serves as the time, with attempt
// 0.
Age age_of(std::string_view name, std::string_view stem) {
  std::string_view rest = name.substr(stem.size() + kRotatedMark.size());
  if (rest.ends_with(kSuffix)) rest.remove_suffix(kSuffix.size());
  Age age{std::string(rest), 0, std::string(name)};
  if (rest.size() > kTimeLength + 1 && rest[kTimeLength] == '-') {
    const std::string_view digits = rest.substr(kTimeLength + 1);
    unsigned long long attempt = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), attempt);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      age.time = std::string(rest.substr(0, kTimeLength));
      age.attempt = attempt;
    }
  }
  return age;
}

}  // namespace

std::string log_file_stem() {
  const auto executable = platform::current_executable();
  return executable ? log_file_stem(*executable) : std::string("rs");
}

std::string log_file_stem(const std::filesystem::path& executable) {
  std::string name = executable.filename().string();
  // The link of a replaced executable reads "name (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  // Otherwise a run whose executable was replaced would log under "vesk-core (deleted)" and not
  // continue the files of "vesk-core".
  if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  std::string stem = std::filesystem::path(name).stem().string();
  return stem.empty() ? std::string("rs") : stem;
}

std::string current_log_file_name(std::string_view stem) {
  return fmt::format("{}_rCURRENT.log", stem);
}

std::string rotated_log_file_name(std::string_view stem, const util::WallTime& at,
                                  unsigned attempt) {
  if (attempt == 0) return fmt::format("{}_r{}.log", stem, file_name_time(at));
  return fmt::format("{}_r{}-{}.log", stem, file_name_time(at), attempt);
}

std::string lost_at_end_file_name(std::string_view stem, const LostAtEnd& lost) {
  return fmt::format("{}_lost-{}-{}", stem, lost.records, lost.error);
}

// Accepts only the exact form: "vesk-core_lost-17-28" gives 17 records and error 28. A missing
// part, a number out of range or anything after the second number gives no result.
std::optional<LostAtEnd> parse_lost_at_end_file_name(std::string_view name, std::string_view stem) {
  const std::string prefix = fmt::format("{}_lost-", stem);
  if (!name.starts_with(prefix)) return std::nullopt;
  const char* at = name.data() + prefix.size();
  const char* end = name.data() + name.size();
  LostAtEnd lost;
  const auto records = std::from_chars(at, end, lost.records);
  if (records.ec != std::errc() || records.ptr == end || *records.ptr != '-') return std::nullopt;
  const auto error = std::from_chars(records.ptr + 1, end, lost.error);
  if (error.ec != std::errc() || error.ptr != end) return std::nullopt;
  return lost;
}

// The length is checked first so that `name[at]` exists. The digit keeps the current file out of
// the pruning, as its name goes on with "C" there.
bool is_rotated_log_file_name(std::string_view name, std::string_view stem) {
  const std::size_t at = stem.size() + kRotatedMark.size();
  return name.size() > at && name.starts_with(stem) &&
         name.substr(stem.size(), kRotatedMark.size()) == kRotatedMark &&
         std::isdigit(static_cast<unsigned char>(name[at])) != 0;
}

void prune_rotated_log_files(const std::filesystem::path& folder, std::string_view stem,
                             std::size_t keep) {
  std::error_code error;
  std::vector<std::pair<Age, std::filesystem::path>> rotated;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code type_error;
    if (is_rotated_log_file_name(name, stem) && it->is_regular_file(type_error)) {
      rotated.emplace_back(age_of(name, stem), it->path());
    }
  }
  if (rotated.size() <= keep) return;
  std::sort(rotated.begin(), rotated.end());
  // With 33 files and `keep` 30, indexes 0 to 2 are removed. The early return above also means
  // that a huge `keep` cannot overflow the sum. A file that cannot be removed does not stop the
  // others.
  for (std::size_t i = 0; i + keep < rotated.size(); ++i) {
    std::filesystem::remove(rotated[i].second, error);
  }
}

}  // namespace vesk_core::logger
