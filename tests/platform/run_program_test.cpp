/*
 * Runs real programs through run_program and checks the two ways it can end: a result with the
 * exit status and the merged output, or an error that tells a missing program from one that
 * overran its time limit. It needs sh, cat and sleep on the machine, and /proc mounted.
 */
#include "platform/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vesk_core::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProgramTest, GivesTheExitStatusAndBothOutputsInTheOrderWritten) {
  auto ran = run_program({"sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->exit_status, 3);
  EXPECT_EQ(ran->output, "out\nerr\n");
}

TEST(RunProgramTest, TheProgramReadsNothingAndInheritsNoDescriptorOfTheService) {
  const int inherited = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  // The child has its own 0 to 2, so a lower number would look like a leak.
  ASSERT_GE(inherited, 3);
  auto ran = run_program({"sh", "-c", fmt::format("cat; test -e /proc/self/fd/{} && echo leaked; exit 0", inherited)},
                         10s);
  ::close(inherited);
  ASSERT_TRUE(ran) << ran.error().text;
  EXPECT_EQ(ran->output, "");
}

TEST(RunProgramTest, AMissingProgramAndOneThatRunsTooLongAreErrors) {
  auto missing = run_program({"vesk-no-such-program"}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_installed);

  auto slow = run_program({"sleep", "30"}, 100ms);
  ASSERT_FALSE(slow);
  EXPECT_FALSE(slow.error().not_installed);
  EXPECT_EQ(slow.error().text, "sleep did not end within 100 ms");
}

}  // namespace
}  // namespace vesk_core::platform
