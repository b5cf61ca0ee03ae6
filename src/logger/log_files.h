// Names of the log files and the removal of old rotated ones.
//
// In the log folder, for the executable stem "vesk-core":
//   vesk-core_rCURRENT.log                 the file being written
//   vesk-core_r2024-03-05_10-20-30.log     a rotated file (local time of the rotation)
//   vesk-core_r2024-03-05_10-20-30-1.log   a second rotation within the same second
//   vesk-core_lost-17-28                   empty: 17 records lost at the end of a run
//                                          (errno 28), for the next run to count
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace vesk_core::logger {

// The executable's file name without extension, "rs" when unknown.
std::string log_file_stem();
// The stem of an executable path ("rs" when it has none).
std::string log_file_stem(const std::filesystem::path& executable);

std::string current_log_file_name(std::string_view stem);
// `attempt` 0 gives the plain name; later attempts add "-1", "-2", ...
std::string rotated_log_file_name(std::string_view stem, const util::WallTime& at,
                                  unsigned attempt = 0);
// The stem, "_r" and a digit.
bool is_rotated_log_file_name(std::string_view name, std::string_view stem);

// An empty file's name holds the count: it takes no space on a full disk.
struct LostAtEnd {
  std::size_t records = 0;
  int error = 0;  // why the first of them was lost
};
std::string lost_at_end_file_name(std::string_view stem, const LostAtEnd& lost);
std::optional<LostAtEnd> parse_lost_at_end_file_name(std::string_view name, std::string_view stem);

// Deletes the oldest rotated files of `stem` in `folder` so that `keep` remain.
// The current file and every other file are left alone. Errors are ignored.
void prune_rotated_log_files(const std::filesystem::path& folder, std::string_view stem,
                             std::size_t keep);

}  // namespace vesk_core::logger
