// A zip archive being written: Deflate entries with their names and times, written
// out when finished, one entry at a time, each read from its stream in small chunks
// so that memory stays bounded whatever the entries' sizes. Until then the target is
// untouched, and a writer that is not finished leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"
#include "save_diagnostics/zip_time.h"
#include "wire/error.h"

namespace vesk_core::save_diagnostics {

// A failure of the archive library; its display form is the library's text.
struct ZipError {
  std::string text;
};

// UnknownOrOther with the archive library's text.
wire::VeskError from_zip_error(const ZipError& error);

class ZipWriter {
 public:
  // An archive that will replace whatever `path` holds once finished.
  static wire::Result<ZipWriter> create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Opens an entry's content for reading when the archive is written.
  using Open = std::function<wire::Result<platform::UniqueFd>()>;

  // A regular file (mode rw-r--r--) compressed with Deflate at the default level,
  // its content whatever `open` gives until its end, read when the archive is
  // written. `size_hint` is the expected size. A name that is already in the archive
  // is refused.
  wire::Result<void> add(const std::string& name, Open open, std::uint64_t size_hint, ZipDateTime modified);
  // Writes the archive; file-system failures (an entry's open or read included) are
  // SystemIoError, the rest UnknownOrOther.
  wire::Result<void> finish();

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
