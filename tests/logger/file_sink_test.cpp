/*
 * Checks the log file sink against real files in a temporary folder: buffering, rotation at local
 * midnight, pruning of rotated files, writing at process exit, and the fate of records when the
 * file cannot grow. Each write is given its time, so a test moves to another day by passing a
 * later one, while lines the sink makes itself are stamped by the clock in its options. Lines are
 * buffered, so a test looks for them only after a flush or the end of the process. A limit on the
 * file size acts as the full disk.
 */
#include "logger/file_sink.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logger/log_files.h"
#include "support/fake_clock.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono;
using vesk_core::logger::Level;
using vesk_core::logger::LogFileOptions;
using vesk_core::logger::LogFileSink;
using vesk_core::logger::Record;
using vesk_core::util::WallTime;
using vesk_test::read_file;

// With this offset local midnight is 22:00 UTC, so a rotation by the UTC day would fail the tests.
constexpr auto kOffset = hours(2);

// Local time 2024-03-05 plus `in_day`, at +02:00.
WallTime march5(milliseconds in_day) {
  // `in_day` counts from local midnight: 10 h gives 08:00 UTC. It may pass 24 h to reach the next
  // day, as 36 h gives noon on the 6th.
  return WallTime{sys_days{2024y / 3 / 5} + in_day - kOffset, kOffset};
}

// A set makes comparisons independent of the order in which the folder is listed.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class LogFileSinkTest : public ::testing::Test {
 protected:
  // `now` is the moment of opening; `keep` is how many rotated files a pruning leaves, the current
  // file not counted.
  std::shared_ptr<LogFileSink> open(const WallTime& now, std::size_t keep = 30) {
    LogFileOptions options;
    options.folder = folder.path();
    options.stem = "vesk";
    options.keep = keep;
    auto sink = LogFileSink::open(options, now);
    EXPECT_TRUE(sink.has_value());
    return sink ? *sink : nullptr;
  }
  // A sink opened at 10:00 that stamps its own lines by `clock` and tells its losses into `told`.
  std::shared_ptr<LogFileSink> open_telling(const vesk_core::util::Clock& clock, std::vector<std::string>& told) {
    LogFileOptions options;
    options.folder = folder.path();
    options.stem = "vesk";
    options.clock = &clock;
    // The callback holds `told` by reference and the options hold the clock by pointer, so both
    // must outlive the sink. The tests declare them before it.
    options.on_loss = [&told](const std::string& text) { told.push_back(text); };
    auto sink = LogFileSink::open(options, march5(hours(10)));
    EXPECT_TRUE(sink.has_value());
    return sink ? *sink : nullptr;
  }
  void write(LogFileSink& sink, const WallTime& now, std::string_view message) {
    sink.write(now, Record{Level::Info, "vesk_core::backend", "src/backend/x.cpp", 9, message});
  }
  std::filesystem::path current() const { return folder.path() / "vesk_rCURRENT.log"; }

  vesk_test::TempFolder folder;
};

TEST_F(LogFileSinkTest, LinesAreBufferedUntilFlushed) {
  auto sink = open(march5(hours(10)));
  write(*sink, march5(hours(10) + milliseconds(1)), "first");
  EXPECT_EQ(read_file(current()), "");
  sink->flush();
  EXPECT_EQ(read_file(current()), "[2024-03-05 10:00:00.001 +02:00] INFO vesk_core::backend:9: first\n");
}

TEST_F(LogFileSinkTest, FirstWriteAfterLocalMidnightRotates) {
  vesk_test::FakeClock clock;
  clock.set_wall(march5(hours(23) + minutes(59) + seconds(59)).utc, kOffset);
  auto sink = open(clock.wall_now());
  write(*sink, clock.wall_now(), "before midnight");
  clock.advance(milliseconds(900));  // 23:59:59.900, same day
  write(*sink, clock.wall_now(), "still the 5th");
  EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"vesk_rCURRENT.log"});

  clock.advance(milliseconds(200));  // 00:00:00.100 on the 6th (22:00 UTC on the 5th)
  write(*sink, clock.wall_now(), "after midnight");
  sink->flush();
  // The rotated name carries the local second of the write that caused the rotation, not that of
  // the file's last line: 00:00:00.100 on the 6th gives 2024-03-06_00-00-00.
  EXPECT_EQ(names_in(folder.path()),
            (std::set<std::string>{"vesk_rCURRENT.log", "vesk_r2024-03-06_00-00-00.log"}));
  const std::string rotated = read_file(folder.path() / "vesk_r2024-03-06_00-00-00.log");
  // Nothing was flushed before the rotation, so the lines still buffered must go to the old file
  // and not to the new one.
  EXPECT_NE(rotated.find("before midnight"), std::string::npos);
  EXPECT_NE(rotated.find("still the 5th"), std::string::npos);
  EXPECT_EQ(read_file(current()),
            "[2024-03-06 00:00:00.100 +02:00] INFO vesk_core::backend:9: after midnight\n");
}

TEST_F(LogFileSinkTest, ARotationNeverReplacesAnEarlierRotatedFile) {
  // The plain name and the one ending in -1 are both taken for the second in which the rotation
  // below happens, so the next free name ends in -2.
  folder.write_file("vesk_r2024-03-06_00-00-00.log", "earlier rotation\n");
  folder.write_file("vesk_r2024-03-06_00-00-00-1.log", "and another\n");
  auto sink = open(march5(hours(12)));
  write(*sink, march5(hours(12)), "day five");
  write(*sink, march5(hours(24) + milliseconds(500)), "day six");
  sink->flush();
  EXPECT_EQ(read_file(folder.path() / "vesk_r2024-03-06_00-00-00.log"), "earlier rotation\n");
  EXPECT_EQ(read_file(folder.path() / "vesk_r2024-03-06_00-00-00-1.log"), "and another\n");
  EXPECT_NE(read_file(folder.path() / "vesk_r2024-03-06_00-00-00-2.log").find("day five"),
            std::string::npos);
  EXPECT_NE(read_file(current()).find("day six"), std::string::npos);
}

TEST_F(LogFileSinkTest, AContinuedFileFromAnEarlierDayRotatesAtTheFirstWrite) {
  const auto old = folder.write_file("vesk_rCURRENT.log", "from last week\n");
  // The text holds no date, so the file's age shows only in its modification time.
  std::filesystem::last_write_time(old, std::filesystem::file_time_type::clock::now() - days(7));
  // The real time is needed here, because the age set above is measured from the file system's own
  // clock.
  const auto now = WallTime{system_clock::now(), seconds(0)};
  auto sink = open(now);
  write(*sink, now, "today");
  sink->flush();
  const auto names = names_in(folder.path());
  ASSERT_EQ(names.size(), 2u);
  const std::string rotated = *names.begin();  // "vesk_r2..." sorts before "vesk_rC..."
  // The date in the name depends on when the test runs, so only its form is checked.
  EXPECT_TRUE(vesk_core::logger::is_rotated_log_file_name(rotated, "vesk"));
  EXPECT_EQ(read_file(folder.path() / rotated), "from last week\n");
  EXPECT_NE(read_file(current()).find("today"), std::string::npos);
}

TEST_F(LogFileSinkTest, ARotationLeavesTheNewestRotatedFilesAndNothingElse) {
  // This includes a 30 February: names count as rotated files by their form, even if no such day
  // exists. The thirty files just fill the default `keep`, so one more rotation pushes out the
  // oldest.
  for (int day = 1; day <= 30; ++day) {
    folder.write_file(fmt::format("vesk_r2024-02-{:02}_08-00-00.log", day), "old\n");
  }
  // Near misses that pruning must pass over: the right stem without a date, a dated name with
  // another stem, and names of other kinds.
  const std::set<std::string> others{"vesk_rnotes.log", "other_r2024-01-01_00-00-00.log",
                                     "vesk.txt", "readme"};
  for (const auto& name : others) folder.write_file(name, "keep me\n");

  auto sink = open(march5(hours(12)));
  write(*sink, march5(hours(12)), "day five");
  write(*sink, march5(hours(36)), "day six");  // the 31st rotated file
  // Pruning may still be running when the write returns, so the folder is listed only after it has
  // ended.
  sink->wait_for_pruning();

  const auto names = names_in(folder.path());
  EXPECT_FALSE(names.contains("vesk_r2024-02-01_08-00-00.log"));
  EXPECT_TRUE(names.contains("vesk_r2024-02-02_08-00-00.log"));
  EXPECT_TRUE(names.contains("vesk_r2024-03-06_12-00-00.log"));
  EXPECT_TRUE(names.contains("vesk_rCURRENT.log"));
  for (const auto& name : others) EXPECT_TRUE(names.contains(name)) << name;
  // 31 rotated files less the oldest, the current file, and the four others: 35 names.
  EXPECT_EQ(names.size(), 30u + 1u + others.size());
}

// Sorting the names as text would get this wrong: '-' comes before '.', so the file ending in -1
// would pass for the older one. Keeping two drops the 5th; keeping one must then leave the -1
// file.
TEST(LogFilePruning, ASecondRotationWithinASecondCountsAsNewer) {
  vesk_test::TempFolder folder;
  folder.write_file("vesk_r2024-03-06_00-00-00-1.log");
  folder.write_file("vesk_r2024-03-06_00-00-00.log");
  folder.write_file("vesk_r2024-03-05_23-59-59.log");
  vesk_core::logger::prune_rotated_log_files(folder.path(), "vesk", 2);
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"vesk_r2024-03-06_00-00-00-1.log",
                                                            "vesk_r2024-03-06_00-00-00.log"}));
  vesk_core::logger::prune_rotated_log_files(folder.path(), "vesk", 1);
  EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"vesk_r2024-03-06_00-00-00-1.log"});
}

TEST_F(LogFileSinkTest, BufferedLinesAreWrittenWhenTheProcessExits) {
  // The forked child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  // std::exit destroys no local objects, so the line can reach the file only through work done at
  // process exit. The parent then reads it from the folder it shares with the child.
  EXPECT_EXIT(
      {
        auto sink = open(march5(hours(10)));
        write(*sink, march5(hours(10)), "last words");
        std::exit(0);  // the sink is never destroyed
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(current()),
            "[2024-03-05 10:00:00.000 +02:00] INFO vesk_core::backend:9: last words\n");
}

// The file may grow only so far, as on a disk that fills: a write crossing the limit is
// short, the next fails (EFBIG, the signal ignored). Restored when the test ends.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Ignored before the limit is lowered, since the signal's default action would end the process
    // at the first write over it.
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    set(bytes);
  }
  // Undone in reverse: the limit is lifted first, so no write can meet it with the default signal
  // action back in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_signal_);
  }
  void set(rlim_t bytes) {
    rlimit limit = before_;
    // Only the soft limit moves, and never above the hard one, which an ordinary process may not
    // exceed. Because the hard limit stays, a later call can raise the soft one again;
    // RLIM_INFINITY then gives the former hard limit.
    limit.rlim_cur = std::min(bytes, before_.rlim_max);
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }

 private:
  rlimit before_{};
  void (*previous_signal_)(int) = SIG_DFL;
};

TEST_F(LogFileSinkTest, LinesThatCannotBeWrittenAreLostWholeToldOnceAndCountedOnceWritingWorks) {
  vesk_test::FakeClock clock;
  // The clock says 11:00 while the records carry 10:00, so a stamp shows whether the sink made a
  // line itself.
  clock.set_wall(sys_days{2024y / 3 / 5} + hours(11) - kOffset, kOffset);
  std::vector<std::string> told;
  auto sink = open_telling(clock, told);
  const std::string first = "[2024-03-05 10:00:00.000 +02:00] INFO vesk_core::backend:9: first\n";
  write(*sink, march5(hours(10)), "first");
  sink->flush();
  // The limit and all offsets below build on the length of this text, so the test stops here if it
  // differs.
  ASSERT_EQ(read_file(current()), first);

  {
    // Room for half of the next line only.
    FileSizeLimit limit(first.size() + first.size() / 2);
    // The first line has 66 bytes, so the limit is 99 and only 33 bytes of the 67 for "second"
    // fit. The three lines wait in the buffer and fail together in one flush.
    for (const char* message : {"second", "third", "fourth"}) write(*sink, march5(hours(10)), message);
    sink->flush();
    write(*sink, march5(hours(10)), "fifth");
    sink->flush();
    // The half line that did fit must be taken out again, leaving the file as it was after the
    // last good flush.
    EXPECT_EQ(read_file(current()), first) << "a torn line stayed";
    // Two flushes have failed by now, but they belong to one loss and are told once.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], fmt::format("Log records are being lost: the log file {} cannot be written: "
                                   "File too large (os error 27)",
                                   current().string()));
    limit.set(RLIM_INFINITY);
    write(*sink, march5(hours(10) + seconds(1)), "sixth");
    sink->flush();
  }
  EXPECT_EQ(told.size(), 1u);
  const std::string text = read_file(current());
  ASSERT_TRUE(text.starts_with(first)) << text;
  std::vector<std::string> later;
  // Cuts the rest of the file into lines; text without a closing newline is a torn line and ends
  // the test.
  for (std::size_t at = first.size(); at < text.size();) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a torn line: " << text.substr(at);
    later.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(later.size(), 2u) << text;
  EXPECT_TRUE(later[0].starts_with("[2024-03-05 11:00:00.000 +02:00] WARN vesk_core::logger:")) << later[0];
  // The four are "second" to "fifth". They are counted, not written late, and the count stands
  // ahead of the first line that fits again.
  EXPECT_TRUE(later[0].ends_with(": 4 log records were lost: the log file could not be written: "
                                 "File too large (os error 27)"))
      << later[0];
  EXPECT_EQ(later[1], "[2024-03-05 10:00:01.000 +02:00] INFO vesk_core::backend:9: sixth");
}

// A full disk keeps the free rest of its last block: room for the short line that
// counts the lost records, not for the lines due behind it. Until those fit too the
// loss goes on, told once and counted in one line.
TEST_F(LogFileSinkTest, WhileLinesAreLostTheCountGoesInOnlyWithTheLinesDueBehindIt) {
  vesk_test::FakeClock clock;
  clock.set_wall(sys_days{2024y / 3 / 5} + hours(11) - kOffset, kOffset);
  std::vector<std::string> told;
  auto sink = open_telling(clock, told);
  write(*sink, march5(hours(10)), "first");
  sink->flush();
  const std::string first = read_file(current());
  const std::string long_message(200, 'x');
  {
    // A count line is some 140 bytes, a line of the long message some 260.
    FileSizeLimit limit(first.size() + 200);
    for (int flush = 0; flush < 3; ++flush) {
      write(*sink, march5(hours(10)), long_message);
      sink->flush();
      EXPECT_EQ(read_file(current()), first) << "after flush " << flush;
    }
    // A count written too early would close the loss, and the next failed flush would open and
    // tell a new one.
    EXPECT_EQ(told.size(), 1u);
    limit.set(RLIM_INFINITY);
    write(*sink, march5(hours(10) + seconds(1)), "after");
    sink->flush();
  }
  EXPECT_EQ(told.size(), 1u);
  const std::string text = read_file(current());
  ASSERT_TRUE(text.starts_with(first)) << text;
  // Takes the line behind the first one, its newline included, so that the comparison below starts
  // exactly at the next line.
  const std::string count = text.substr(first.size(), text.find('\n', first.size()) + 1 - first.size());
  EXPECT_TRUE(count.starts_with("[2024-03-05 11:00:00.000 +02:00] WARN vesk_core::logger:")) << count;
  // One record was lost in each of the three flushes, and all are summed in a single line.
  EXPECT_TRUE(count.ends_with(": 3 log records were lost: the log file could not be written: "
                              "File too large (os error 27)\n"))
      << count;
  EXPECT_EQ(text.substr(first.size() + count.size()),
            "[2024-03-05 10:00:01.000 +02:00] INFO vesk_core::backend:9: after\n");
}


// The end's flush is the last write: it puts the count of lost records in alone if it
// fits; if not, it tells the count at once and the next run's sink on the folder writes
// it first. Either way it is counted once.
TEST_F(LogFileSinkTest, RecordsLostAtTheEndAreCountedThenOrFirstByTheNextRun) {
  const std::string count = "2 log records were lost: the log file could not be written: File too large (os error 27)";
  for (const bool space_back_by_the_end : {true, false}) {
    SCOPED_TRACE(space_back_by_the_end ? "space back by the end" : "still full at the end");
    // Both rounds use the fixture's one folder, so the files of the first are removed before the
    // second. names_in returns a finished set, so removing files does not disturb the loop.
    for (const std::string& name : names_in(folder.path())) std::filesystem::remove(folder.path() / name);
    vesk_test::FakeClock clock;
    clock.set_wall(sys_days{2024y / 3 / 5} + hours(11) - kOffset, kOffset);
    std::vector<std::string> told;
    {
      auto sink = open_telling(clock, told);
      write(*sink, march5(hours(10)), "first");
      sink->flush();
      {
        // The limit equals the present size, so not one byte more can be written.
        FileSizeLimit limit(std::filesystem::file_size(current()));
        write(*sink, march5(hours(10)), "second");
        write(*sink, march5(hours(10)), "Vesk exiting ...");
        sink->flush();
        // Called while the limit still holds, so the count cannot go into the file; the call after
        // this block runs once the limit is lifted.
        if (!space_back_by_the_end) sink->flush_for_exit();
      }
      if (space_back_by_the_end) sink->flush_for_exit();
    }
    // The start of the loss is told in both rounds. The count is told as well only when it could
    // not be written.
    ASSERT_EQ(told.size(), space_back_by_the_end ? 1u : 2u);
    EXPECT_TRUE(told[0].starts_with("Log records are being lost: ")) << told[0];
    if (!space_back_by_the_end) {
      EXPECT_EQ(told[1], count);
    }

    // An hour later, so the stamp of the count line shows which run wrote it.
    clock.set_wall(sys_days{2024y / 3 / 5} + hours(12) - kOffset, kOffset);
    std::vector<std::string> told_next;
    {
      auto next = open_telling(clock, told_next);
      write(*next, march5(hours(12)), "next run");
      next->flush_for_exit();
    }
    // The loss belongs to the run before, so the next one writes its count without telling it
    // again.
    EXPECT_TRUE(told_next.empty());
    const std::string first = "[2024-03-05 10:00:00.000 +02:00] INFO vesk_core::backend:9: first\n";
    const std::string text = read_file(current());
    ASSERT_TRUE(text.starts_with(first)) << text;
    const std::string later = text.substr(first.size());
    const std::size_t line_end = later.find('\n');
    ASSERT_NE(line_end, std::string::npos) << later;
    // 11:00 means the first run wrote the count at its end, 12:00 that the next run did.
    const std::string stamp = space_back_by_the_end ? "11:00:00" : "12:00:00";
    EXPECT_TRUE(later.starts_with("[2024-03-05 " + stamp + ".000 +02:00] WARN vesk_core::logger:")) << later;
    EXPECT_TRUE(later.substr(0, line_end).ends_with(": " + count)) << later;
    // Compared to the end of the file, so a second count line would fail here.
    EXPECT_EQ(later.substr(line_end + 1), "[2024-03-05 12:00:00.000 +02:00] INFO vesk_core::backend:9: next run\n");
    // However the count reached the next run, nothing but the log itself may remain in the folder.
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"vesk_rCURRENT.log"});
  }
}

}  // namespace
