/*
 * Drives init_logger through whole start-ups and checks where records end up: in the log file, on
 * the console or on a client event channel. The fixture fills a LoggerEnvironment with a temporary
 * folder, a fake clock and a console backed by a temporary file, so results can be compared as
 * exact text. The VLOG macros reach the logger through process-wide state, so a test keeps the
 * returned handle alive while it logs, and the fixture reinstalls the earlier configuration at the
 * end. Failures are provoked by putting something else where a folder or the log file should be.
 */
#include "logger/init_logger.h"

#include <cstdio>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fake_clock.h"
#include "support/temp_folder.h"

namespace {

// The expected lines below carry this text as their module, so a change here has to be made there
// too.
constexpr std::string_view log_target = "vesk_core::tests::init_logger";
using vesk_core::logger::Level;
using vesk_core::logger::LevelSpec;
using vesk_test::read_file;

// A console that the test can read back.
class Console {
 public:
  Console() : file_(std::tmpfile()) {}
  ~Console() { std::fclose(file_); }
  std::FILE* get() const { return file_; }
  // Rewinds and reads to the end, so repeated calls return the whole text again. The flush comes
  // first because written bytes may still sit in the stream's buffer, and the read leaves the
  // position at the end, where later records belong.
  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[512];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
};

class InitLoggerTest : public ::testing::Test {
 protected:
  InitLoggerTest() {
    // Neither level exists yet, so init_logger has to make both. Tests that need this to fail put
    // a plain file at "a".
    environment.log_folder = folder.path() / "a" / "logs";
    environment.file_stem = "vesk";
    environment.clock = &clock;
    environment.console = console.get();
  }
  // A destructor's body runs before the members are destroyed, so the earlier configuration is
  // back while the clock and console are still alive.
  ~InitLoggerTest() override { vesk_core::logger::install(previous); }

  std::filesystem::path current() const { return *environment.log_folder / "vesk_rCURRENT.log"; }

  // Declared first, hence read before the test body can call init_logger and replace the
  // configuration.
  vesk_core::logger::LoggerConfig previous = vesk_core::logger::current_config();
  vesk_test::TempFolder folder;
  vesk_test::FakeClock clock;
  Console console;
  vesk_core::logger::LoggerEnvironment environment;
};

TEST_F(InitLoggerTest, CreatesTheFolderAndWritesAdmittedRecordsToTheFile) {
  std::uint32_t line = 0;
  {
    auto logger = vesk_core::logger::init_logger(LevelSpec{}, 30, false, nullptr, environment);
    ASSERT_TRUE(logger.has_value());
    // The statement and __LINE__ must share one source line, since the record carries the line
    // number of the macro. Splitting them would make the expected number wrong.
    line = __LINE__; VLOG_INFO("kept {}", 1);
    VLOG_DEBUG("dropped");
  }  // dropping the handle writes out the buffer and stops logging
  VLOG_ERROR("after the handle");
  // Comparing the whole file also proves that the debug record and the error logged after the
  // handle was gone are not in it.
  EXPECT_EQ(read_file(current()),
            "[2024-03-05 10:20:30.000 +00:00] INFO vesk_core::tests::init_logger:" +
                std::to_string(line) + ": kept 1\n");
  EXPECT_EQ(console.text(), "");
}

TEST_F(InitLoggerTest, AWiderSpecificationAlsoWritesTheFolderAtDebug) {
  LevelSpec spec;
  spec.default_level = Level::Debug;
  auto logger = vesk_core::logger::init_logger(spec, 30, false, nullptr, environment);
  ASSERT_TRUE(logger.has_value());
  logger->flush();
  // This record comes from the logger itself, at debug level, which is why the default
  // specification in the test above leaves it out.
  EXPECT_NE(read_file(current()).find("] DEBUG vesk_core::logger:"), std::string::npos);
  EXPECT_NE(read_file(current()).find(": Logging to directory: " + environment.log_folder->string() + "\n"),
            std::string::npos);
}

TEST_F(InitLoggerTest, AFolderThatCannotBeCreatedIsReportedAndLoggingGoesToTheConsole) {
  // With a plain file at "a", making "a/logs" fails with ENOTDIR, number 20 on Linux.
  const auto blocker = folder.write_file("a", "a file where a folder should be");
  auto logger = vesk_core::logger::init_logger(LevelSpec{}, 30, false, nullptr, environment);
  ASSERT_TRUE(logger.has_value());
  EXPECT_EQ(logger->file_sink(), nullptr);
  VLOG_WARN("no folder");
  const std::string text = console.text();
  const std::string report = "Failed to create log directory: " +
                             environment.log_folder->string() + ". Error: Not a directory (os error 20)\n";
  // The report is the very first text on the console and has no time or level in front, unlike the
  // record that follows it.
  EXPECT_EQ(text.substr(0, report.size()), report);
  EXPECT_NE(text.find("] WARN vesk_core::tests::init_logger:"), std::string::npos);
  EXPECT_TRUE(text.ends_with(": no folder\n"));
}

// A link planted in the current file's place (to ~/.bashrc, say) is not written through.
TEST_F(InitLoggerTest, ALinkInTheLogFilesPlaceIsAnErrorAndTheLinkedFileStaysAsItWas) {
  const auto target = folder.write_file("bashrc", "the user's own\n");
  std::filesystem::create_directories(*environment.log_folder);
  std::filesystem::create_symlink(target, current());
  auto logger = vesk_core::logger::init_logger(LevelSpec{}, 30, false, nullptr, environment);
  ASSERT_FALSE(logger.has_value());
  // There is a single link and its target exists, so ELOOP here means the open refused to follow a
  // link, not that links form a circle.
  EXPECT_EQ(fmt::format("{}", logger.error()),
            "Cannot open log file " + current().string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(vesk_test::read_file(target), "the user's own\n");
  EXPECT_TRUE(std::filesystem::is_symlink(current()));
}

TEST_F(InitLoggerTest, TheFoldersAndTheFileItMakesArePrivateWhateverTheUmask) {
  // With nothing masked, new files get exactly the mode asked for, so the private modes below must
  // come from the logger. The old mask is put back before the first assertion, which could leave
  // the test early. This local hides the fixture's member of the same name.
  const mode_t previous = ::umask(0);
  auto logger = vesk_core::logger::init_logger(LevelSpec{}, 30, false, nullptr, environment);
  ::umask(previous);
  ASSERT_TRUE(logger.has_value());
  auto mode = [](const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions());
  };
  EXPECT_EQ(mode(folder.path() / "a"), 0700u);
  EXPECT_EQ(mode(*environment.log_folder), 0700u);
  EXPECT_EQ(mode(current()), 0600u);
}

TEST_F(InitLoggerTest, AFileThatCannotBeOpenedIsAnError) {
  std::filesystem::create_directories(current());  // a folder in the file's place
  auto logger = vesk_core::logger::init_logger(LevelSpec{}, 30, false, nullptr, environment);
  // Unlike a folder that cannot be made, which falls back to the console, this makes init_logger
  // itself fail.
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(fmt::format("{}", logger.error()),
            "Cannot open log file " + current().string() + ": Is a directory (os error 21)");
}

TEST_F(InitLoggerTest, TheFlagAlsoEchoesToTheConsole) {
  auto logger = vesk_core::logger::init_logger(LevelSpec{}, 30, true, nullptr, environment);
  ASSERT_TRUE(logger.has_value());
  VLOG_INFO("both");
  logger->flush();
  EXPECT_TRUE(console.text().ends_with(": both\n"));
  EXPECT_TRUE(read_file(current()).ends_with(": both\n"));
}

}  // namespace

namespace {

using vesk_core::wire::ServerEvent;

// Messages of the Log events waiting on the channel, in order.
std::vector<std::string> log_messages(vesk_core::util::Receiver<ServerEvent>& rx) {
  std::vector<std::string> messages;
  // try_recv takes only what is already waiting, so the loop ends at the first empty answer.
  // Another kind of event becomes a marker text instead of being skipped, which makes the
  // comparison fail visibly.
  while (auto event = rx.try_recv()) {
    const auto* ok = event->ok_event();
    const auto* log = ok ? std::get_if<vesk_core::wire::event::Log>(ok) : nullptr;
    messages.push_back(log ? log->message : "not a Log event");
  }
  return messages;
}

TEST_F(InitLoggerTest, RecordsGoToTheFileAndInfoAndAboveToClients) {
  auto [tx, rx] = vesk_core::util::channel<ServerEvent>();
  LevelSpec spec;
  spec.default_level = Level::Debug;
  auto logger = vesk_core::logger::init_logger(
      spec, 30, false, vesk_core::logger::share_event_sender(tx), environment);
  ASSERT_TRUE(logger.has_value());
  VLOG_ERROR("e");
  VLOG_WARN("w");
  VLOG_INFO("i");
  VLOG_DEBUG("d");
  logger->flush();
  // The specification admits debug records, yet "d" is missing here and present in the file:
  // clients have a fixed floor at info.
  EXPECT_EQ(log_messages(rx), (std::vector<std::string>{"e", "w", "i"}));
  const std::string file = read_file(current());
  EXPECT_NE(file.find("] DEBUG vesk_core::tests::init_logger:"), std::string::npos);
  EXPECT_TRUE(file.ends_with(": d\n"));
}

TEST_F(InitLoggerTest, WithoutAFolderRecordsGoToClientsOnly) {
  folder.write_file("a", "a file where a folder should be");
  auto [tx, rx] = vesk_core::util::channel<ServerEvent>();
  auto logger = vesk_core::logger::init_logger(
      LevelSpec{}, 30, false, vesk_core::logger::share_event_sender(tx), environment);
  ASSERT_TRUE(logger.has_value());
  VLOG_INFO("to clients");
  EXPECT_EQ(log_messages(rx), std::vector<std::string>{"to clients"});
  EXPECT_TRUE(console.text().starts_with("Failed to create log directory: "));
  // Once clients receive the records, the console gets just the report about the folder, not the
  // records themselves.
  EXPECT_EQ(console.text().find("to clients"), std::string::npos);
}

}  // namespace
