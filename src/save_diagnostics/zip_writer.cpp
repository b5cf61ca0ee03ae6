/*
 * Builds a zip archive through libzip in two phases: add only registers entries, each with a
 * callback source, and finish makes the library pull their bytes through entry_stream and write
 * the file. Each stream has its own descriptor, opened when the library reaches that entry, and
 * the streams of one writer share a slot in Impl for the first failure, which finish prefers to
 * the library's own text. Impl owns the archive handle until finish closes or discards it; a null
 * handle marks a finished writer.
 */
#include "save_diagnostics/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <optional>

#include "platform/unique_fd.h"

namespace vesk_core::save_diagnostics {

namespace {

// The text of a libzip error, and whether the file system caused it.
struct LibraryError {
  std::string text;
  bool from_system = false;
};

// Copies the text, because the library's string belongs to the error object and goes away with it.
LibraryError library_error(zip_error_t* error) {
  return {zip_error_strerror(error), zip_error_system_type(error) == ZIP_ET_SYS};
}

LibraryError archive_error(zip_t* archive) { return library_error(zip_get_error(archive)); }

wire::VeskError to_vesk_error(const LibraryError& error) {
  return error.from_system ? wire::from_io_error(error.text) : from_zip_error(ZipError{error.text});
}

// The archive library writes no file for an archive without entries; the zip form
// of one is its end record alone.
wire::Result<void> write_empty_archive(const std::filesystem::path& path) {
  // Only four bytes are given; the language sets the other 18 to zero.
  static constexpr std::array<char, 22> kEndRecord{'P', 'K', 5, 6};
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return wire::fail(wire::from_io_error(std::error_code(errno, std::system_category())));
  const ssize_t written = ::write(fd.get(), kEndRecord.data(), kEndRecord.size());
  // Saved at once, since the close that follows can overwrite errno.
  const int write_errno = errno;
  const int close_errno = fd.reset();
  // Closing can report a write error that came late, so success needs both; otherwise the partial
  // file is removed.
  if (written == static_cast<ssize_t>(kEndRecord.size()) && close_errno == 0) return {};
  ::unlink(path.c_str());
  // A short write sets no errno, so it gets a text of its own.
  if (written >= 0 && close_errno == 0) return wire::fail(wire::from_io_error("failed to write whole buffer"));
  return wire::fail(wire::from_io_error(std::error_code(written < 0 ? write_errno : close_errno, std::system_category())));
}

}  // namespace

wire::VeskError from_zip_error(const ZipError& error) { return wire::VeskError::UnknownOrOther(error.text); }

struct ZipWriter::Impl {
  std::filesystem::path path;
  zip_t* archive = nullptr;
  // The first failure of an entry's stream while the archive is written: the
  // library's own error then only says that a read failed.
  std::optional<wire::VeskError> stream_failure;

  // The body runs before the members are destroyed, so the failure slot that the streams point to
  // still exists while the library frees them. This covers a writer dropped before finish and one
  // whose zip_close failed, which leaves the archive open.
  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

namespace {

// An entry's content for the library: opened when the library starts the entry,
// read in the library's chunks, closed when the entry is done.
struct EntryStream {
  ZipWriter::Open open;
  std::uint64_t size_hint = 0;
  std::optional<wire::VeskError>* failure = nullptr;
  platform::UniqueFd fd;
  zip_error_t error;

  // Keeps the first cause across all entries and returns the -1 that tells the library the command
  // failed; the library then fetches the details with ZIP_SOURCE_ERROR.
  zip_int64_t fail(wire::VeskError cause, int code, int system_error) {
    if (!*failure) *failure = std::move(cause);
    zip_error_set(&error, code, system_error);
    return -1;
  }
};

zip_int64_t entry_stream(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* stream = static_cast<EntryStream*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: {
      auto opened = stream->open();
      if (!opened) return stream->fail(std::move(opened).error(), ZIP_ER_OPEN, 0);
      stream->fd = std::move(*opened);
      return 0;
    }
    case ZIP_SOURCE_READ:
      for (;;) {
        const ssize_t n = ::read(stream->fd.get(), data, length);
        // Zero means end of content both to read and to the library, so the count is passed on
        // unchanged.
        if (n >= 0) return n;
        // Interrupted before any byte arrived, so the same read can be repeated.
        if (errno == EINTR) continue;
        const int read_errno = errno;
        return stream->fail(wire::from_io_error(std::error_code(read_errno, std::system_category())), ZIP_ER_READ,
                            read_errno);
      }
    case ZIP_SOURCE_CLOSE:
      stream->fd.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = stream->size_hint;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof *stat;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&stream->error, data, length);
    case ZIP_SOURCE_FREE:
      // The last command for this stream: it deletes the object behind state.
      zip_error_fini(&stream->error);
      delete stream;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The -1 ends the argument list. Seeking is not offered, so the library has to take the
      // content in order from the start.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&stream->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it. A moved-from
// writer has a null impl_, so add and finish must not be called on it.
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

wire::Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    // There is no archive to ask for its error, so an error object is built from the bare code.
    zip_error_init_with_code(&error, code);
    const LibraryError failure = library_error(&error);
    zip_error_fini(&error);
    return wire::fail(to_vesk_error(failure));
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->archive = archive;
  return ZipWriter(std::move(impl));
}

wire::Result<void> ZipWriter::add(const std::string& name, Open open, std::uint64_t size_hint,
                                  ZipDateTime modified) {
  zip_t* archive = impl_->archive;
  if (archive == nullptr) return wire::fail(from_zip_error(ZipError{"Archive already finished"}));
  // The slot's address survives a move of the writer, because Impl stays where it is on the heap.
  auto* stream = new EntryStream{std::move(open), size_hint, &impl_->stream_failure, {}, {}};
  zip_error_init(&stream->error);
  // From here on the source owns the stream and frees it.
  zip_source_t* source = zip_source_function(archive, entry_stream, stream);
  if (source == nullptr) {
    zip_error_fini(&stream->error);
    delete stream;
    return wire::fail(to_vesk_error(archive_error(archive)));
  }
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, 0);
  if (index < 0) {
    // zip_file_add takes over the source only on success. Freeing it here also frees the stream,
    // through ZIP_SOURCE_FREE.
    zip_source_free(source);
    return wire::fail(to_vesk_error(archive_error(archive)));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  constexpr zip_uint32_t kRegularFileMode = 0100644;
  // The Unix mode belongs in the upper 16 bits of the external attributes, hence the shift.
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive, entry, modified.time, modified.date, 0) != 0 ||
      zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, kRegularFileMode << 16) != 0) {
    return wire::fail(to_vesk_error(archive_error(archive)));
  }
  return {};
}

wire::Result<void> ZipWriter::finish() {
  zip_t* archive = impl_->archive;
  if (archive == nullptr) return wire::fail(from_zip_error(ZipError{"Archive already finished"}));
  if (zip_get_num_entries(archive, 0) == 0) {
    zip_discard(archive);
    // Cleared before the write, so after a failed write a second finish reports an already
    // finished archive.
    impl_->archive = nullptr;
    return write_empty_archive(impl_->path);
  }
  // The library writes a temporary file beside the target and renames it over the
  // target only once complete; on failure it removes the temporary file.
  if (zip_close(archive) != 0) {
    if (impl_->stream_failure) return wire::fail(*impl_->stream_failure);
    return wire::fail(to_vesk_error(archive_error(archive)));
  }
  // A successful close has freed the archive; without this, ~Impl would discard it a second time.
  impl_->archive = nullptr;
  return {};
}

}  // namespace vesk_core::save_diagnostics
