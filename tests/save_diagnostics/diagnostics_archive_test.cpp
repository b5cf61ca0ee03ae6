// Archives are read back by an independent reader: the system's Python zipfile module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "save_diagnostics/diagnostics_archive.h"
#include "save_diagnostics/entry_name.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace vesk_core;
using save_diagnostics::diagnostics_entry_name;
using save_diagnostics::DiagnosticsFolder;
using save_diagnostics::write_diagnostics_archive;
using vesk_test::FakeClock;
using vesk_test::LogCapture;
using vesk_test::TempFolder;

// A status of -1 stands for a command that could not be started or did not exit by itself.
struct Run {
  int status = -1;
  std::string output;
};

// The shell runs the command with its error output merged in, so a failed check can show what went
// wrong. The pipe is read to its end before pclose waits, as a command with much output would
// otherwise not be able to finish writing.
Run run(const std::string& command) {
  Run result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep blanks and other shell signs in the path as they are, as long as the path has
// no single quote itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// One line per entry: name, compression, whether its time is the file's local
// last-write time (else the time itself), Unix mode, content.
constexpr const char* kListScript = R"(
import os, sys, time, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        source = '/' + i.filename
        t = i.date_time
        if os.path.exists(source):
            local = time.localtime(os.stat(source).st_mtime)
            if t == tuple(local[:5]) + (local[5] // 2 * 2,):
                t = 'file-time'
        print(i.filename, i.compress_type, t, oct(i.external_attr >> 16), z.read(i).decode(), sep='|')
)";

// The script is passed inside double quotes, so it must not contain a double quote, dollar sign,
// backtick or backslash. ZIP times go in steps of two seconds, which is why the script rounds the
// file's seconds down, 31 to 30, before comparing. The lines are sorted because the order of the
// walk is not fixed, and an entry's content must have no line break or it would count as two.
std::vector<std::string> list_entries(const fs::path& archive) {
  const Run listed = run("/usr/bin/python3 -c \"" + std::string(kListScript) + "\" " + quoted(archive));
  EXPECT_EQ(listed.status, 0) << listed.output;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = listed.output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(listed.output.substr(start, end - start));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

void expect_valid_zip(const fs::path& archive) {
  const Run tested = run("/usr/bin/python3 -m zipfile -t " + quoted(archive));
  EXPECT_EQ(tested.status, 0) << tested.output;
}

// The line the script prints for an ordinary entry: 8 is deflate, and 0o100644 is a regular file
// that its owner can write and others can read.
std::string entry(const fs::path& file, const std::string& content) {
  return diagnostics_entry_name(file) + "|8|file-time|0o100644|" + content;
}

// Entries named by their whole path (without the root), as the listing script reads them.
DiagnosticsFolder at(const fs::path& folder) { return {folder, folder.relative_path()}; }

// logs() and cache() just build paths. The folders appear when a test writes a file into them, so
// a test that does not do so works on a missing folder.
class DiagnosticsArchive : public ::testing::Test {
 protected:
  fs::path logs() const { return root_.path() / "data" / "logs"; }
  fs::path cache() const { return root_.path() / "cache"; }

  TempFolder root_;
  FakeClock clock_;
};

TEST_F(DiagnosticsArchive, EveryRegularFileBelowBothFoldersWithOneNameAndNoLinks) {
  const fs::path log_file = root_.write_file("data/logs/vesk_rCURRENT.log", "line one, line two");
  const fs::path nested = root_.write_file("cache/sub/deeper/chain.pem", "PEM");
  const fs::path linked_target = root_.write_file("elsewhere/outside.txt", "outside");
  const fs::path key = root_.write_file("config/tls_private_key.pem", "secret");
  fs::create_directory_symlink(root_.path() / "elsewhere", logs() / "link-to-folder");
  fs::create_symlink(linked_target, logs() / "link-to-file");
  fs::create_symlink(key, cache() / "sub" / "link-to-key");
  // A hard link looks like any regular file to the walk; its link count of two is what gives it
  // away. Without that check the private key would end up in the archive under another name.
  fs::create_hard_link(key, cache() / "hard-link-to-key");
  fs::create_directories(cache() / "empty-folder");
  const fs::path output = root_.path() / "out.zip";

  ASSERT_TRUE(write_diagnostics_archive(output, {at(logs()), at(cache())}, clock_));
  expect_valid_zip(output);
  // Neither link is followed, and a file with a second name elsewhere is left out.
  EXPECT_EQ(list_entries(output), (std::vector<std::string>{entry(nested, "PEM"), entry(log_file, "line one, line two")}));
}

TEST_F(DiagnosticsArchive, EntriesAreNamedBelowTheirFoldersPrefixWithoutTheUsersPath) {
  root_.write_file("data/logs/a.log", "a");
  root_.write_file("cache/sub/b.pem", "b");
  const fs::path output = root_.path() / "out.zip";
  ASSERT_TRUE(write_diagnostics_archive(
      output, {{logs(), "data/Thorneval/Qo Zizurada/logs"}, {cache(), "cache/Thorneval/Qo Zizurada"}}, clock_));
  // The leading colons are needed: inside a test body a bare Run would find the member function of
  // testing::Test first.
  const ::Run listed = run("/usr/bin/python3 -c \"import sys, zipfile; print(*sorted(zipfile.ZipFile(sys.argv[1]).namelist()), "
                         "sep='|')\" " + quoted(output));
  EXPECT_EQ(listed.output, "cache/Thorneval/Qo Zizurada/sub/b.pem|data/Thorneval/Qo Zizurada/logs/a.log\n");
}

// What a name shows at the walk may be swapped before the file is opened: the opened
// file itself decides.
TEST_F(DiagnosticsArchive, OnlyARegularFileWithOneNameIsOpened) {
  const fs::path key = root_.write_file("config/key.pem", "secret");
  const fs::path plain = root_.write_file("data/logs/plain.log", "x");
  fs::create_symlink(key, logs() / "symlink.log");
  fs::create_hard_link(key, logs() / "hard.log");
  // A plain open of a FIFO for reading waits for a writer, and there is none here, so this case
  // also shows that the call returns.
  ASSERT_EQ(::mkfifo((logs() / "fifo.log").c_str(), 0600), 0);
  fs::create_directories(logs() / "folder.log");
  struct Case {
    const char* name;
    bool opened;
  } cases[] = {{"plain.log", true}, {"symlink.log", false}, {"hard.log", false}, {"fifo.log", false},
               {"folder.log", false}};
  for (const Case& c : cases) {
    auto opened = save_diagnostics::open_for_reading(logs() / c.name);
    EXPECT_EQ(opened.has_value(), c.opened) << c.name;
    if (!opened) {
      // A refused file gives the same kind of error as a failed open.
      EXPECT_EQ(opened.error().kind(), wire::VeskErrorKind::SystemIoError) << c.name;
    }
  }
  EXPECT_TRUE(fs::exists(plain));
}

// The output lies in a folder being archived and already exists there, so the walk could meet both
// the earlier report and the new one. Neither may become an entry.
TEST_F(DiagnosticsArchive, SavedIntoTheLogFolderItDoesNotArchiveItself) {
  const fs::path log_file = root_.write_file("data/logs/a.log", "a");
  const fs::path output = root_.write_file("data/logs/report.zip", "an earlier report");
  ASSERT_TRUE(write_diagnostics_archive(output, {at(logs()), at(cache())}, clock_));
  expect_valid_zip(output);
  EXPECT_EQ(list_entries(output), std::vector<std::string>{entry(log_file, "a")});
}

// The second folder contains the first, so a.log is reached twice, and by way of at() under the
// same name both times.
TEST_F(DiagnosticsArchive, NestedFoldersArchiveEachFileOnce) {
  const fs::path log_file = root_.write_file("data/logs/a.log", "a");
  ASSERT_TRUE(write_diagnostics_archive(root_.path() / "out.zip", {at(logs()), at(root_.path() / "data")}, clock_));
  EXPECT_EQ(list_entries(root_.path() / "out.zip"), std::vector<std::string>{entry(log_file, "a")});
}

// The log folder does not exist and the cache folder is empty. Neither is an error, and the file
// already at the output path is replaced.
TEST_F(DiagnosticsArchive, MissingOrEmptyFoldersGiveAValidEmptyArchive) {
  fs::create_directories(cache());
  const fs::path output = root_.write_file("out.zip", "old content of a file being replaced");
  ASSERT_TRUE(write_diagnostics_archive(output, {at(logs()), at(cache())}, clock_));
  expect_valid_zip(output);
  EXPECT_TRUE(list_entries(output).empty());
}

TEST_F(DiagnosticsArchive, TimeBefore1980IsReplacedByTheDefaultWithOneWarning) {
  const fs::path old = root_.write_file("data/logs/old.log", "x");
  // ZIP dates begin in 1980, and fifty years back lies before that: a run in 2024 dates the file
  // 1974.
  fs::last_write_time(old, fs::file_time_type::clock::now() - years(50));
  root_.write_file("data/logs/new.log", "y");
  // The clock stands at 10:20:30 UTC with a local offset of two hours, so an entry showing
  // 12:20:30 would have used local time.
  clock_.set_wall(sys_days{2024y / 3 / 5} + 10h + 20min + 30s, 2h);
  LogCapture log;
  ASSERT_TRUE(write_diagnostics_archive(root_.path() / "out.zip", {at(logs())}, clock_));
  // Just one line, as new.log has a time that ZIP can hold and must not warn.
  EXPECT_EQ(log.messages(logger::Level::Warn), std::vector<std::string>{"Failed to convert NaiveDateTime to ZipDateTime"});
  const auto entries = list_entries(root_.path() / "out.zip");
  ASSERT_EQ(entries.size(), 2u);
  // The default is the current time in UTC, not local time.
  EXPECT_EQ(entries[1], diagnostics_entry_name(old) + "|8|(2024, 3, 5, 10, 20, 30)|0o100644|x");
}

TEST_F(DiagnosticsArchive, AFileThatCannotBeReadFailsTheWholeArchiveAndLeavesNoArchive) {
  root_.write_file("data/logs/a.log", "a");
  const fs::path locked = root_.write_file("data/logs/b.log", "b");
  // The failure comes from the opener and not from the file's mode, which would not stop a test
  // run as root.
  const auto opener = [&](const fs::path& file) -> wire::Result<platform::UniqueFd> {
    if (file == locked) return wire::fail(wire::VeskError::SystemIoError("Permission denied (os error 13)"));
    return save_diagnostics::open_for_reading(file);
  };
  const fs::path fresh = root_.path() / "fresh.zip";
  auto failed = write_diagnostics_archive(fresh, {at(logs())}, clock_, opener);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), wire::VeskError::SystemIoError("Permission denied (os error 13)"));
  EXPECT_FALSE(fs::exists(fresh));

  // A file already at the chosen path stays as it was.
  const fs::path existing = root_.write_file("existing.zip", "previous");
  EXPECT_FALSE(write_diagnostics_archive(existing, {at(logs())}, clock_, opener));
  EXPECT_EQ(vesk_test::read_file(existing), "previous");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Listing the whole folder also shows that the failed attempt left no temporary file beside the
  // output.
  EXPECT_EQ(left, (std::vector<std::string>{"data", "existing.zip"}));

  // A read that fails part way is a failure of the file system too.
  const auto unreadable = [&](const fs::path& file) -> wire::Result<platform::UniqueFd> {
    // A folder can be opened for reading, but read on it fails, so the error comes after the open
    // has succeeded.
    if (file == locked) return platform::UniqueFd(::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY));
    return save_diagnostics::open_for_reading(file);
  };
  failed = write_diagnostics_archive(fresh, {at(logs())}, clock_, unreadable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), wire::VeskErrorKind::SystemIoError) << fmt::format("{}", failed.error());
  EXPECT_FALSE(fs::exists(fresh));
}

// The size seen by the walk must not be relied on: the first file grows from 5 to 204805 bytes
// before it is read, and the second shrinks from 102400 to 3.
TEST_F(DiagnosticsArchive, EachFileIsArchivedAsItIsWhenItIsRead) {
  // A log file goes on growing (or is cut) between the walk and the read.
  struct Case {
    std::string before, when_read;
  };
  const Case cases[] = {
      {"start", "start" + std::string(200 * 1024, 'x')},
      {std::string(100 * 1024, 'y'), "cut"},
  };
  for (const auto& c : cases) {
    const fs::path file = root_.write_file("data/logs/live.log", c.before);
    // The archive calls the opener after its walk, so rewriting the file here puts the change
    // between the two.
    const auto opener = [&](const fs::path& path) {
      root_.write_file("data/logs/live.log", c.when_read);
      return save_diagnostics::open_for_reading(path);
    };
    const fs::path output = root_.path() / "out.zip";
    ASSERT_TRUE(write_diagnostics_archive(output, {at(logs())}, clock_, opener));
    expect_valid_zip(output);
    const auto entries = list_entries(output);
    ASSERT_EQ(entries.size(), 1u);
    // The time between these two parts is left unchecked, since the rewrite changes the file's
    // time while the archive is being made.
    EXPECT_TRUE(entries[0].starts_with(diagnostics_entry_name(file) + "|8|"));
    EXPECT_TRUE(entries[0].ends_with("|0o100644|" + c.when_read)) << c.when_read.size();
  }
}

// A chain of folders whose deepest paths are longer than the system takes, made and
// removed relative to each level, so that the walk cannot enter the deepest ones.
class TooDeepFolders {
 public:
  explicit TooDeepFolders(const fs::path& parent) {
    // fds_[0] is the parent and fds_[i] the folder at level i; each level is made through the
    // descriptor of the one above it, so no long path is needed.
    fds_.push_back(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < 20; ++level) {
      ::mkdirat(fds_.back(), name_.c_str(), 0755);
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
  }
  // A folder must be empty to be removed, so this goes from the deepest level up, removing each
  // one through its parent's descriptor. The parent itself is just closed.
  ~TooDeepFolders() {
    for (std::size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      ::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }

 private:
  std::string name_ = std::string(250, 'd');
  std::vector<int> fds_;
};

TEST_F(DiagnosticsArchive, AFolderTheWalkCannotEnterIsSkippedAndTheWalkGoesOn) {
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    const std::string name = fmt::format("data/logs/{:02}.log", i);
    expected.push_back(entry(root_.write_file(name, name), name));
  }
  // Made in the test's body, so it is destroyed before the fixture's root_ and the chain is gone
  // by the time the temporary folder is cleaned up. With 30 files beside it, a walk that stopped
  // at the chain would be likely to miss some.
  const TooDeepFolders deep(logs());
  std::sort(expected.begin(), expected.end());
  const fs::path output = root_.path() / "out.zip";
  ASSERT_TRUE(write_diagnostics_archive(output, {at(logs())}, clock_));
  EXPECT_EQ(list_entries(output), expected);
}

TEST_F(DiagnosticsArchive, AnOutputThatCannotBeCreatedIsAnIoError) {
  root_.write_file("data/logs/a.log", "a");
  // Neither parent folder is ever created. The second case passes no folders to archive, so the
  // error has to come from creating the output even when there is nothing to put in it.
  for (const fs::path& output : {root_.path() / "no-such-folder" / "out.zip", root_.path() / "empty" / "out.zip"}) {
    const bool with_files = output.parent_path().filename() == "no-such-folder";
    auto failed = write_diagnostics_archive(output, with_files ? std::vector{at(logs())} : std::vector<DiagnosticsFolder>{}, clock_);
    ASSERT_FALSE(failed) << output;
    EXPECT_EQ(failed.error().kind(), wire::VeskErrorKind::SystemIoError) << fmt::format("{}", failed.error());
    EXPECT_FALSE(fs::exists(output));
  }
}

}  // namespace
