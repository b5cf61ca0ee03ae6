// A zip archive being written: Deflate entries with their names and times, written
// out as a whole when finished. Until then the target is untouched, and a writer
// that is not finished leaves nothing behind.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "save_diagnostics/zip_time.h"
#include "vesk/error.h"

namespace vesk_core::save_diagnostics {

// A failure of the archive library; its display form is the library's text.
struct ZipError {
  std::string text;
};

// UnknownOrOther with the archive library's text.
vesk::VeskError from_zip_error(const ZipError& error);

class ZipWriter {
 public:
  // An archive that will replace whatever `path` holds once finished.
  static vesk::Result<ZipWriter> create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // A regular file (mode rw-r--r--) compressed with Deflate at the default level.
  // A name that is already in the archive is refused.
  vesk::Result<void> add(const std::string& name, std::vector<char> content, ZipDateTime modified);
  // Writes the archive; file-system failures are SystemIoError, the rest UnknownOrOther.
  vesk::Result<void> finish();

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk_core::save_diagnostics

template <>
struct fmt::formatter<vesk_core::save_diagnostics::ZipError> : fmt::formatter<std::string_view> {
  auto format(const vesk_core::save_diagnostics::ZipError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text, ctx);
  }
};
