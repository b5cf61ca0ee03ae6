/*
 * Each record is formatted into a buffer under `mutex_`, and write_buffer() appends that buffer to
 * the current file when it is full, on a flush, before a rotation and at the end. Lines that do
 * not reach the file become a count, which goes ahead of later lines once writing works again.
 * `upkeep_mutex_` guards only the flags shared with the background thread. rotate() takes it while
 * `mutex_` is held, so code that holds `upkeep_mutex_` must release it before it calls anything
 * that takes `mutex_`.
 */
#include "logger/file_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logger/log_files.h"
#include "logger/log_line.h"
#include "logger/log_time.h"
#include "platform/file_rename.h"
#include "clocks/local_time.h"
#include "util/os_error.h"

namespace vesk_core::logger {

namespace {

constexpr std::string_view log_target = "vesk_core::logger";

// Enough for any number of rotations within one second.
constexpr unsigned kRotationAttempts = 1000;

// This gives the number of records, because write() ends each one with a single '\n' and
// format_log_line() escapes line ends inside messages.
std::size_t lines_in(std::string_view text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// O_APPEND puts each write at the end of the file as it then is, also after append() has cut it
// back. O_NONBLOCK keeps the call from waiting for a reader if the path is a FIFO.
int open_append(const std::filesystem::path& path) {
  int fd;
  do {
    // A link planted in its place is not written through.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Sinks whose buffers the exit handler writes out. Never destroyed, like the facade.
struct ExitFlush {
  std::mutex mutex;
  std::vector<LogFileSink*> sinks;
};

ExitFlush& exit_flush() {
  static ExitFlush* const instance = new ExitFlush;
  return *instance;
}

// The registry stays locked for the whole loop, so a sink being destroyed waits in
// unregister_for_exit() and the raw pointers stay valid. `on_loss` may run in here and must not
// open or destroy a LogFileSink, which would need the same lock.
void flush_sinks_at_exit() {
  ExitFlush& registry = exit_flush();
  std::lock_guard lock(registry.mutex);
  for (LogFileSink* sink : registry.sinks) sink->flush_for_exit();
}

void register_for_exit(LogFileSink* sink) {
  static std::once_flag handler_installed;
  std::call_once(handler_installed, [] { std::atexit(flush_sinks_at_exit); });
  ExitFlush& registry = exit_flush();
  std::lock_guard lock(registry.mutex);
  registry.sinks.push_back(sink);
}

void unregister_for_exit(LogFileSink* sink) {
  ExitFlush& registry = exit_flush();
  std::lock_guard lock(registry.mutex);
  std::erase(registry.sinks, sink);
}

}  // namespace

util::Expected<std::shared_ptr<LogFileSink>, std::string> LogFileSink::open(
    LogFileOptions options, const util::WallTime& now) {
  const auto path = options.folder / current_log_file_name(options.stem);
  std::int64_t start_day = local_day(now);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    // Every line of a current file is from the day of its last line.
    const util::SystemTime changed{std::chrono::duration_cast<util::SystemTime::duration>(
        std::chrono::seconds{existing.st_mtim.tv_sec} +
        std::chrono::nanoseconds{existing.st_mtim.tv_nsec})};
    // A file last changed yesterday at 23:50 gets yesterday's day number, so the first write today
    // rotates it instead of adding to it.
    start_day = local_day({changed, clocks::local_utc_offset(changed)});
  }
  const int fd = open_append(path);
  if (fd < 0) {
    return util::unexpected(
        fmt::format("Cannot open log file {}: {}", path.string(), util::os_error_text(errno)));
  }
  std::shared_ptr<LogFileSink> sink(new LogFileSink(std::move(options), fd, start_day));
  // Records an earlier run lost at its end are counted in the first lines written.
  std::error_code error;
  for (std::filesystem::directory_iterator it(sink->options_.folder, error), end; !error && it != end;
       it.increment(error)) {
    const auto lost = parse_lost_at_end_file_name(it->path().filename().string(), sink->options_.stem);
    if (!lost) continue;
    // Counts of several such files add up: 17 and 3 give 20. The reason kept is that of the first
    // one found.
    if (sink->lost_records_ == 0) sink->loss_error_ = lost->error;
    sink->lost_records_ += lost->records;
    // Kept until the count is in the file.
    if (sink->lost_file_) std::filesystem::remove(*sink->lost_file_, error);
    sink->lost_file_ = it->path();
  }
  // From here on the exit handler and the thread can reach the sink, so the loss fields above, set
  // without `mutex_`, must be complete by now.
  register_for_exit(sink.get());
  // The thread gets a raw pointer because a shared one would keep the sink alive for good; the
  // destructor joins the thread before the members go.
  sink->upkeep_ = std::thread([raw = sink.get()] { raw->upkeep_loop(); });
  return sink;
}

LogFileSink::LogFileSink(LogFileOptions options, int fd, std::int64_t start_day)
    : options_(std::move(options)),
      current_path_(options_.folder / current_log_file_name(options_.stem)),
      fd_(fd),
      start_day_(start_day) {
  // The extra room takes the line that crosses the limit, so that a usual line does not make the
  // buffer grow.
  buffer_.reserve(options_.buffer_limit + 1024);
}

// The order matters: first the exit handler loses sight of the sink, then the thread is stopped
// and joined, and only then is `mutex_` taken. The thread may be inside flush(), so joining it
// with `mutex_` held could wait forever. A pruning request the thread did not get to is carried
// out here.
LogFileSink::~LogFileSink() {
  unregister_for_exit(this);
  {
    std::lock_guard lock(upkeep_mutex_);
    stopping_ = true;
  }
  upkeep_wake_.notify_all();
  if (upkeep_.joinable()) upkeep_.join();
  if (prune_requested_) prune_rotated_log_files(options_.folder, options_.stem, options_.keep);
  std::lock_guard lock(mutex_);
  write_buffer();
  if (fd_ >= 0) ::close(fd_);
}

void LogFileSink::write(const util::WallTime& now, const Record& record) {
  std::unique_lock lock(mutex_);
  // Only a later day rotates; a clock set back to yesterday goes on in the same file. Rotating
  // before formatting keeps the new line out of the old day's file.
  if (local_day(now) > start_day_) rotate(now);
  format_log_line(buffer_, now, record);
  buffer_ += '\n';
  if (write_through_ || buffer_.size() >= options_.buffer_limit) write_buffer();
  tell_loss(lock);
}

void LogFileSink::flush() {
  std::unique_lock lock(mutex_);
  write_buffer();
  tell_loss(lock);
}

void LogFileSink::flush_for_exit() {
  std::unique_lock lock(mutex_);
  write_buffer(true);
  write_through_ = true;
  // write_buffer() has set the count to zero if it got into the file, so what is left here still
  // has to be kept for the next run.
  if (lost_records_ > 0) keep_lost_for_next_run();
  tell_loss(lock);
}

std::string LogFileSink::lost_count_text() const {
  return fmt::format("{} log records were lost: the log file could not be written: {}", lost_records_,
                     util::os_error_text(loss_error_));
}

void LogFileSink::keep_lost_for_next_run() {
  std::error_code error;
  // The count is part of the name, so a changed count means a different file. If the old name for
  // 17 stayed beside a new one for 20, the next open() would add them up to 37.
  if (lost_file_) std::filesystem::remove(*lost_file_, error);
  lost_file_ = options_.folder / lost_at_end_file_name(options_.stem, {lost_records_, loss_error_});
  const int fd = ::open(lost_file_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else {
    lost_file_.reset();
  }
  loss_untold_.push_back(lost_count_text());
}

// The texts are taken out under the lock, so no other thread tells them again, and told without
// it, so a slow callback does not hold up writers. The lock may be released on return: callers
// must not touch guarded state afterwards.
void LogFileSink::tell_loss(std::unique_lock<std::mutex>& lock) {
  if (loss_untold_.empty()) return;
  const std::vector<std::string> texts = std::exchange(loss_untold_, {});
  lock.unlock();
  for (const std::string& text : texts) {
    if (options_.on_loss) options_.on_loss(text);
  }
}

std::filesystem::path LogFileSink::current_path() const { return current_path_; }

void LogFileSink::wait_for_pruning() {
  std::unique_lock lock(upkeep_mutex_);
  upkeep_wake_.wait(lock, [this] { return stopping_ || (!prune_requested_ && !pruning_); });
}

// Needs `mutex_` held. The buffer goes out first because its lines belong to the file about to be
// renamed.
void LogFileSink::rotate(const util::WallTime& now) {
  write_buffer();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  bool rotated = false;
  // A plain rename would replace a file rotated earlier within the same second.
  for (unsigned attempt = 0; attempt < kRotationAttempts; ++attempt) {
    const auto target = options_.folder / rotated_log_file_name(options_.stem, now, attempt);
    const std::error_code error = platform::rename_no_replace(current_path_, target);
    if (!error) rotated = true;
    // Success leaves the loop here too, since an empty error code is not file_exists. Only a name
    // already taken leads to the next attempt.
    if (error != std::errc::file_exists) break;
  }
  // Without a rotation the lines go on in the same file until the next day.
  start_day_ = local_day(now);
  reopen();
  if (rotated) {
    {
      std::lock_guard lock(upkeep_mutex_);
      prune_requested_ = true;
    }
    upkeep_wake_.notify_all();
  }
}

// Called ahead of each append, so a file that could not be opened is tried again with the next
// lines due.
void LogFileSink::reopen() {
  if (fd_ >= 0) return;
  fd_ = open_append(current_path_);
  open_error_ = fd_ < 0 ? errno : 0;
}

// While a loss is pending, the count line and the buffer go in as one text. With 17 lost and 3
// lines buffered, success sets the count to 0 and failure makes it 20, without telling `on_loss`
// again. The buffer ends up empty either way, so it cannot grow while the disk is full.
void LogFileSink::write_buffer(bool at_end) {
  if (buffer_.empty() && !(at_end && lost_records_ > 0)) return;
  reopen();
  int error = 0;
  if (lost_records_ > 0) {
    // The count goes in with the lines due behind it or not at all: the free rest of a
    // full disk's last block takes the short count line alone, and the loss would end
    // only to begin again, told anew. At the end no loss follows.
    std::string text;
    format_log_line(text, options_.clock->wall_now(),
                    Record{Level::Warn, log_target, __FILE__, __LINE__, lost_count_text()});
    text += '\n';
    text += buffer_;
    if (append(text, Partly::none, error) == text.size()) {
      lost_records_ = 0;
      std::error_code kept_error;
      if (lost_file_) std::filesystem::remove(*std::exchange(lost_file_, std::nullopt), kept_error);
    } else {
      lost_records_ += lines_in(buffer_);
    }
    buffer_.clear();
    return;
  }
  const std::size_t written = append(buffer_, Partly::whole_lines, error);
  if (written < buffer_.size()) {
    loss_error_ = error;
    loss_untold_.push_back(fmt::format("Log records are being lost: the log file {} cannot be written: {}",
                                       current_path_.string(), util::os_error_text(error)));
    // `written` ends at a line end, so the rest holds whole lines: if 2 of 5 stayed in the file, 3
    // are counted.
    lost_records_ = lines_in(std::string_view(buffer_).substr(written));
  }
  buffer_.clear();
}

std::size_t LogFileSink::append(std::string_view text, Partly partly, int& error) {
  error = open_error_;
  if (fd_ < 0) return 0;
  // The size before the append is the base for cutting back a partial write; it is negative where
  // the descriptor cannot seek, and nothing is cut then.
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes is taken as a full disk, as repeating it might never end.
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (written == text.size()) return written;
  // A line cut short would run into the next one written: it is taken out again.
  std::size_t kept = 0;
  if (partly == Partly::whole_lines && written > 0) {
    // If 4 bytes of "ab\ncd\n" were written, the last line end is at 2, so 3 bytes are kept and
    // the stray "c" is cut off.
    const std::size_t last_end = text.rfind('\n', written - 1);
    kept = last_end == std::string_view::npos ? 0 : last_end + 1;
  }
  if (kept < written && start >= 0) (void)!::ftruncate(fd_, start + static_cast<off_t>(kept));
  return kept;
}

void LogFileSink::upkeep_loop() {
  auto next_flush = std::chrono::steady_clock::now() + options_.flush_interval;
  std::unique_lock lock(upkeep_mutex_);
  while (!stopping_) {
    upkeep_wake_.wait_until(lock, next_flush, [this] { return stopping_ || prune_requested_; });
    if (stopping_) break;
    if (prune_requested_) {
      // Cleared before the work starts, so a rotation during the pruning asks for another pass.
      // The lock is released meanwhile so that rotate() does not wait for file deletions.
      prune_requested_ = false;
      pruning_ = true;
      lock.unlock();
      prune_rotated_log_files(options_.folder, options_.stem, options_.keep);
      lock.lock();
      pruning_ = false;
      upkeep_wake_.notify_all();
    }
    // A wake-up for pruning can come before the flush is due. The lock is dropped around flush()
    // because a writer in rotate() may hold `mutex_` while it waits for this one.
    if (std::chrono::steady_clock::now() >= next_flush) {
      lock.unlock();
      flush();
      lock.lock();
      next_flush = std::chrono::steady_clock::now() + options_.flush_interval;
    }
  }
}

}  // namespace vesk_core::logger
