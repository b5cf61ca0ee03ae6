#include "save_diagnostics/diagnostics_archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <set>

#include "logger/log.h"
#include "platform/unique_fd.h"
#include "save_diagnostics/entry_name.h"
#include "save_diagnostics/zip_writer.h"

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

}  // namespace

vesk::Result<std::vector<char>> read_whole_file(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return vesk::fail(vesk::from_io_error(std::error_code(errno, std::system_category())));
  std::vector<char> content;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vesk::fail(vesk::from_io_error(std::error_code(errno, std::system_category())));
    }
    if (n == 0) break;
    content.insert(content.end(), chunk.data(), chunk.data() + n);
  }
  return content;
}

vesk::Result<void> write_diagnostics_archive(const fs::path& output, const std::vector<fs::path>& folders,
                                             const util::Clock& clock, const FileReader& read) {
  auto writer = ZipWriter::create(output);
  if (!writer) return vesk::fail(std::move(writer).error());
  const fs::path output_identity = identity(output);
  std::set<fs::path> archived;
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
      const fs::path& file = walk->path();
      std::error_code type_error;
      if (!fs::is_regular_file(file, type_error)) continue;
      const fs::path file_identity = identity(file);
      if (file_identity == output_identity || !archived.insert(file_identity).second) continue;
      auto content = read(file);
      if (!content) return vesk::fail(std::move(content).error());
      if (auto added = writer->add(diagnostics_entry_name(file), std::move(*content), entry_time(file, clock));
          !added) {
        return added;
      }
    }
  }
  return writer->finish();
}

}  // namespace vesk_core::save_diagnostics
