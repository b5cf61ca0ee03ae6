#include "save_diagnostics/diagnostics_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "log/log.h"
#include "platform/unique_fd.h"
#include "save_diagnostics/entry_name.h"
#include "save_diagnostics/zip_writer.h"
#include "util/try.h"

namespace vesk_core::save_diagnostics {

namespace {

constexpr std::string_view log_target = "vesk_core::save_diagnostics";
namespace fs = std::filesystem;

// The file's last-write time in zip form, or the default (with a Warn line when the
// time lies outside what a zip entry can hold).
ZipDateTime entry_time(const fs::path& file, const util::Clock& clock) {
  const ZipDateTime fallback = default_zip_date_time(clock.wall_now().utc);
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(file, error);
  if (error) return fallback;
  const auto moment = std::chrono::time_point_cast<util::SystemTime::duration>(
      std::chrono::file_clock::to_sys(written));
  if (auto converted = local_zip_date_time(moment)) return *converted;
  VLOG_WARN("Failed to convert NaiveDateTime to ZipDateTime");
  return fallback;
}

// The same file however it is reached (a missing one by its normalised absolute path).
fs::path identity(const fs::path& file) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(fs::absolute(file, error), error);
  return error ? fs::absolute(file).lexically_normal() : canonical;
}

// A regular file with no second name; a link is none.
bool single_regular_file(const fs::path& file) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  if (error || status.type() != fs::file_type::regular) return false;
  const std::uintmax_t links = fs::hard_link_count(file, error);
  return !error && links == 1;
}

}  // namespace

wire::Result<platform::UniqueFd> open_for_reading(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return wire::fail(wire::from_io_error(std::error_code(errno, std::system_category())));
  // What was opened, not what the name shows now.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return wire::fail(wire::from_io_error(std::error_code(errno, std::system_category())));
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
    return wire::fail(wire::from_io_error(file.string() + " is not a regular file with a single name"));
  }
  return fd;
}

namespace {

// Every entry below `folder`, depth first in the order the file system lists them;
// links to folders are not followed. A folder that cannot be opened, or whose
// listing fails part way, gives what could be listed, and the walk goes on.
void walk(const fs::path& folder, const std::function<void(const fs::path&)>& visit) {
  constexpr auto kOptions = fs::directory_options::skip_permission_denied;
  std::vector<fs::directory_iterator> open_folders;
  std::error_code error;
  fs::directory_iterator top(folder, kOptions, error);
  if (error) return;
  open_folders.push_back(std::move(top));
  while (!open_folders.empty()) {
    fs::directory_iterator& current = open_folders.back();
    if (current == fs::directory_iterator()) {
      open_folders.pop_back();
      continue;
    }
    const fs::directory_entry entry = *current;
    current.increment(error);
    if (error) current = fs::directory_iterator();  // the rest of this folder is unreadable
    visit(entry.path());
    std::error_code type_error;
    if (entry.is_symlink(type_error) || !entry.is_directory(type_error)) continue;
    fs::directory_iterator below(entry.path(), kOptions, error);
    if (!error) open_folders.push_back(std::move(below));
  }
}

}  // namespace

wire::Result<void> write_diagnostics_archive(const fs::path& output, const std::vector<DiagnosticsFolder>& folders,
                                             const util::Clock& clock, const FileOpener& open) {
  VESK_TRY_BIND(auto writer, ZipWriter::create(output));
  const fs::path output_identity = identity(output);
  std::set<fs::path> archived;
  std::optional<wire::VeskError> failure;
  for (const DiagnosticsFolder& folder : folders) {
    walk(folder.folder, [&](const fs::path& file) {
      if (failure) return;
      if (!single_regular_file(file)) return;
      const fs::path file_identity = identity(file);
      if (file_identity == output_identity || !archived.insert(file_identity).second) return;
      std::error_code size_error;
      const std::uintmax_t size = fs::file_size(file, size_error);
      auto added = writer.add(
          diagnostics_entry_name(folder.entry_prefix / file.lexically_relative(folder.folder)),
          [&open, file] { return open(file); }, size_error ? 0 : size,
          entry_time(file, clock));
      if (!added) failure = std::move(added).error();
    });
    if (failure) return wire::fail(std::move(*failure));
  }
  return writer.finish();
}

}  // namespace vesk_core::save_diagnostics
