#include "save_diagnostics/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <list>

#include "platform/unique_fd.h"

namespace vesk_core::save_diagnostics {

namespace {

// The text of a libzip error, and whether the file system caused it.
struct LibraryError {
  std::string text;
  bool from_system = false;
};

LibraryError library_error(zip_error_t* error) {
  return {zip_error_strerror(error), zip_error_system_type(error) == ZIP_ET_SYS};
}

LibraryError archive_error(zip_t* archive) { return library_error(zip_get_error(archive)); }

vesk::VeskError to_vesk_error(const LibraryError& error) {
  return error.from_system ? vesk::from_io_error(error.text) : from_zip_error(ZipError{error.text});
}

// The archive library writes no file for an archive without entries; the zip form
// of one is its end record alone.
vesk::Result<void> write_empty_archive(const std::filesystem::path& path) {
  static constexpr std::array<char, 22> kEndRecord{'P', 'K', 5, 6};
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return vesk::fail(vesk::from_io_error(std::error_code(errno, std::system_category())));
  const ssize_t written = ::write(fd.get(), kEndRecord.data(), kEndRecord.size());
  const int write_errno = errno;
  const int close_errno = fd.reset();
  if (written == static_cast<ssize_t>(kEndRecord.size()) && close_errno == 0) return {};
  ::unlink(path.c_str());
  if (written >= 0 && close_errno == 0) return vesk::fail(vesk::from_io_error("failed to write whole buffer"));
  return vesk::fail(vesk::from_io_error(std::error_code(written < 0 ? write_errno : close_errno, std::system_category())));
}

}  // namespace

vesk::VeskError from_zip_error(const ZipError& error) { return vesk::VeskError::UnknownOrOther(error.text); }

struct ZipWriter::Impl {
  std::filesystem::path path;
  zip_t* archive = nullptr;
  // Entry contents are read by the library only when the archive is written.
  std::list<std::vector<char>> contents;

  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

vesk::Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const LibraryError failure = library_error(&error);
    zip_error_fini(&error);
    return vesk::fail(to_vesk_error(failure));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->archive = archive;
  return ZipWriter(std::move(impl));
}

vesk::Result<void> ZipWriter::add(const std::string& name, std::vector<char> content, ZipDateTime modified) {
  zip_t* archive = impl_->archive;
  if (archive == nullptr) return vesk::fail(from_zip_error(ZipError{"Archive already finished"}));
  const std::vector<char>& kept = impl_->contents.emplace_back(std::move(content));
  zip_source_t* source = zip_source_buffer(archive, kept.data(), kept.size(), 0);
  if (source == nullptr) return vesk::fail(to_vesk_error(archive_error(archive)));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
  if (index < 0) {
    zip_source_free(source);
    return vesk::fail(to_vesk_error(archive_error(archive)));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  constexpr zip_uint32_t kRegularFileMode = 0100644;
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive, entry, modified.time, modified.date, 0) != 0 ||
      zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, kRegularFileMode << 16) != 0) {
    return vesk::fail(to_vesk_error(archive_error(archive)));
  }
  return {};
}

vesk::Result<void> ZipWriter::finish() {
  zip_t* archive = impl_->archive;
  if (archive == nullptr) return vesk::fail(from_zip_error(ZipError{"Archive already finished"}));
  if (zip_get_num_entries(archive, 0) == 0) {
    zip_discard(archive);
    impl_->archive = nullptr;
    return write_empty_archive(impl_->path);
  }
  // The library writes a temporary file beside the target and renames it over the
  // target only once complete; on failure it removes the temporary file.
  if (zip_close(archive) != 0) return vesk::fail(to_vesk_error(archive_error(archive)));
  impl_->archive = nullptr;
  impl_->contents.clear();
  return {};
}

}  // namespace vesk_core::save_diagnostics
