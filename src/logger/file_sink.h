// The log-file output: buffered lines in "<stem>_rCURRENT.log", rotated at the first
// write of a new local calendar day, old rotated files deleted so `keep` remain.
//
// A background thread flushes the buffer every second and deletes old files after a
// rotation. Buffered lines are also written out when the process exits through
// exit() or a return from main, and every later line is written at once.
//
// Only whole lines reach the file. Lines that cannot be written (a full disk, a file
// that cannot be opened) are lost and counted: `on_loss` is told once when the losing
// begins, and once writing works again one line in the file says how many were lost.
// That line goes in only with the lines due behind it: room for it alone does not
// end the loss. At the end (flush_for_exit) the count goes in alone if it can; if
// not, it is told through `on_loss` and left in an empty file's name (log_files.h),
// and the next sink on the folder writes it first.
// Each write is tried when one would be made anyway, so a full disk costs no more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clocks/real_clock.h"
#include "log/log.h"
#include "util/clock.h"
#include "util/expected.h"

namespace vesk_core::logger {

struct LogFileOptions {
  std::filesystem::path folder;
  std::string stem;
  std::size_t keep = 30;
  // Lines are written once this much is buffered, or by the flush thread.
  std::size_t buffer_limit = 8 * 1024;
  std::chrono::milliseconds flush_interval{1000};
  // The time of the line that counts lost records.
  const util::Clock* clock = &clocks::real_clock();
  // Told, outside the sink's lock, that records are being lost and why.
  std::function<void(const std::string&)> on_loss;
};

class LogFileSink final : public Sink {
 public:
  // Opens (or continues) the current file; the error is a display text. `now` is
  // the start of a new file; a continued file counts from its last change.
  static util::Expected<std::shared_ptr<LogFileSink>, std::string> open(
      LogFileOptions options, const util::WallTime& now);
  ~LogFileSink() override;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  void write(const util::WallTime& now, const Record& record) override;
  void flush() override;

  std::filesystem::path current_path() const;
  // Waits until the deletion of old files requested by past rotations is done.
  void wait_for_pruning();

  // The end: writes the buffer and the count of lost records, or tells and keeps the
  // count for the next run; makes every later write go out at once.
  void flush_for_exit() override;

 private:
  LogFileSink(LogFileOptions options, int fd, std::int64_t start_day);
  void rotate(const util::WallTime& now);
  void reopen();
  // `at_end`: the count of lost records goes in also without lines behind it.
  void write_buffer(bool at_end = false);
  // Keeps what could not be written at the end for the next sink on the folder.
  void keep_lost_for_next_run();
  std::string lost_count_text() const;
  // What of a text that did not all go stays in the file.
  enum class Partly { whole_lines, none };
  // Appends `text`; returns how much of it stays in the file. `error` says why the
  // rest did not go.
  std::size_t append(std::string_view text, Partly partly, int& error);
  // Tells on_loss, once the lock is released, what write_buffer() found.
  void tell_loss(std::unique_lock<std::mutex>& lock);
  void upkeep_loop();

  const LogFileOptions options_;
  const std::filesystem::path current_path_;

  std::mutex mutex_;  // guards the file, the buffer and the start day
  int fd_;
  std::int64_t start_day_;  // local calendar day on which the current file began
  std::string buffer_;
  bool write_through_ = false;
  int open_error_ = 0;            // why the file could not be opened, while fd_ < 0
  std::size_t lost_records_ = 0;  // since writing last worked
  int loss_error_ = 0;            // why the first of them was lost
  std::vector<std::string> loss_untold_;
  std::optional<std::filesystem::path> lost_file_;  // the count kept for the next run

  std::mutex upkeep_mutex_;
  std::condition_variable upkeep_wake_;
  bool stopping_ = false;
  bool prune_requested_ = false;
  bool pruning_ = false;
  std::thread upkeep_;
};

}  // namespace vesk_core::logger
