// The single-instance lock, in this process and against the real service binary.
#include <gtest/gtest.h>

#include "app/single_instance.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"
#include "util/app_info.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vesk_core;

// Taking the same name twice within one process must fail too, and with the kind Held rather than
// a general error.
TEST(SingleInstance, ASecondTakerIsRefusedUntilTheFirstLetsGo) {
  // The process id keeps test runs that go on side by side from refusing each other.
  const std::string name = "vesk-test-instance-" + std::to_string(::getpid());
  {
    const auto first = try_single_instance_lock(name);
    ASSERT_TRUE(first);
    auto second = try_single_instance_lock(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, platform::InstanceLockError::Kind::Held);

    vesk_test::LogCapture log;
    // The returned text is quoted, while the log line carries the same message without quotes.
    EXPECT_EQ(single_instance_failure(second.error()), "\"Cannot obtain exclusive lock, is Qo Zizurada already running?\"");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Cannot obtain exclusive lock, is Qo Zizurada already running?"});
  }
  // The first lock ended with the block above, so the name can be taken again.
  EXPECT_TRUE(try_single_instance_lock(name));
}

// Kind Other is logged and returned in quotes with its inner quotes escaped; CannotCreate returns
// only the system error and logs nothing, which is why the log holds a single line at the end.
TEST(SingleInstance, LockErrorsOtherThanHeld) {
  vesk_test::LogCapture log;
  const std::string other = single_instance_failure({platform::InstanceLockError::Kind::Other, EACCES});
  EXPECT_EQ(other, "\"Exclusive-lock error: Os { code: 13, message: \\\"Permission denied\\\" }\"");
  EXPECT_EQ(single_instance_failure({platform::InstanceLockError::Kind::CannotCreate, EMFILE}),
            "Os { code: 24, message: \"Too many open files\" }");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR Exclusive-lock error: Os { code: 13, message: \"Permission denied\" }"});
}

// The service binary started while this test holds the machine's lock, as a
// running instance would: it must end at once and leave the log folder alone.
TEST(SingleInstance, ASecondServiceProcessIsRefusedAndTouchesNoLogFile) {
  // Stays in scope to the end of the test, so the child process meets a held lock. If it cannot be
  // taken here, the test is skipped.
  auto held = try_single_instance_lock(kInstanceLockName);
  if (!held) GTEST_SKIP() << "an instance of the service runs on this machine";

  vesk_test::TempFolder home;
  const fs::path logs = home.path() / "data" / "Thorneval" / "Qo Zizurada" / "logs";
  // The running instance's files: its current file from yesterday, which a start
  // would rotate, and more rotated files than are kept, which a rotation would prune.
  const fs::path current = home.write_file("data/Thorneval/Qo Zizurada/logs/vesk_rCURRENT.log", "running\n");
  fs::last_write_time(current, fs::file_time_type::clock::now() - 48h);
  // Days 01 to 28 come first, then i = 28 to 34 use days 01 to 07 again with "-1" appended: i = 30
  // gives vesk_r2020-01-03_10-00-00.log-1.
  for (int i = 0; i < 35; ++i) {
    home.write_file(fmt::format("data/Thorneval/Qo Zizurada/logs/vesk_r2020-01-{:02}_10-00-00.log", i % 28 + 1) +
                    (i >= 28 ? "-1" : ""), "old\n");
  }
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted to make the two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();

  // The XDG variables point the child at the temporary folder, so that its data, cache and
  // configuration paths lead to the files prepared above.
  const auto result = vesk_test::run_child(
      {VESK_BINARY},
      {"XDG_DATA_HOME=" + (home.path() / "data").string(), "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
       "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "DISPLAY=", "WAYLAND_DISPLAY="},
      30s);
  ASSERT_EQ(result.exit_status, 1) << result.out << result.err;
  EXPECT_NE(result.out.find("ERROR vesk_core:"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(": Cannot obtain exclusive lock, is Qo Zizurada already running?\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.err, "Error: \"Cannot obtain exclusive lock, is Qo Zizurada already running?\"\n");
  // Equal names show that nothing was rotated, pruned or created; the next check shows that the
  // current file was not appended to either.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(vesk_test::read_file(current), "running\n");
  EXPECT_FALSE(fs::exists(home.path() / "config")) << "nothing else was set up";
}

}  // namespace
