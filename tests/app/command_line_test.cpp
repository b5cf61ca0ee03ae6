/*
 * Checks how the command line is answered: which stream gets text, what it starts with and which
 * exit status goes with it. The helper gives answer_command_line two in-memory streams in place of
 * the standard ones and returns what was written to each, so no process is started.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/app_info.h"

namespace {

using vesk_core::answer_command_line;

// Standard output and error of one answer, and its exit status.
struct Answer {
  // Empty when the command line asks for no exit and the service should start.
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Takes over a buffer that open_memstream allocated: the text is copied by its size, and the
// buffer is then freed, as the caller of open_memstream has to do.
std::string take(char* buffer, std::size_t size) {
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

Answer answer(std::vector<std::string_view> args) {
  char* out_buffer = nullptr;
  char* err_buffer = nullptr;
  std::size_t out_size = 0, err_size = 0;
  std::FILE* out = open_memstream(&out_buffer, &out_size);
  std::FILE* err = open_memstream(&err_buffer, &err_size);
  Answer a;
  a.status = answer_command_line(args, out, err);
  // The buffer pointers and sizes are only valid after a flush or close, so both streams are
  // closed before take reads them.
  std::fclose(out);
  std::fclose(err);
  a.out = take(out_buffer, out_size);
  a.err = take(err_buffer, err_size);
  return a;
}

TEST(CommandLine, HelpAndVersionAnswerAndEverythingElseIsRefusedWithTheUsage) {
  const std::string version = fmt::format("vesk-core ({}) {} (build {})\n", vesk_core::kAppName,
                                          vesk_core::kAppVersion, vesk_core::kAppBuildId);
  struct Case {
    std::vector<std::string_view> args;
    int status;
    std::string out_starts;  // empty: nothing on standard output
    std::string err_starts;  // empty: nothing on standard error
  } cases[] = {
      {{"--help"}, 0, "Usage: vesk-core [--help | --version]\n", ""},
      {{"-h"}, 0, "Usage: vesk-core [--help | --version]\n", ""},
      {{"--version"}, 0, version, ""},
      {{"--verbose"}, 2, "", "vesk-core: unexpected argument \"--verbose\"\nUsage: vesk-core"},
      {{"start"}, 2, "", "vesk-core: unexpected argument \"start\"\nUsage: vesk-core"},
      {{"--help", "now"}, 2, "", "vesk-core: unexpected argument \"now\"\nUsage: vesk-core"},
      {{"--version", "--help"}, 2, "", "vesk-core: unexpected argument \"--help\"\nUsage: vesk-core"},
      {{"\x1b[2J"}, 2, "", "vesk-core: unexpected argument \"\\u{1b}[2J\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Answer a = answer(c.args);
    EXPECT_EQ(a.status, c.status);
    // Every string starts with an empty prefix, so the prefix check alone would let unexpected
    // output through; comparing emptiness catches it.
    EXPECT_EQ(a.out.empty(), c.out_starts.empty()) << a.out;
    EXPECT_TRUE(a.out.starts_with(c.out_starts)) << a.out;
    EXPECT_EQ(a.err.empty(), c.err_starts.empty()) << a.err;
    EXPECT_TRUE(a.err.starts_with(c.err_starts)) << a.err;
  }
}

TEST(CommandLine, NoArgumentsStartTheService) {
  const Answer a = answer({});
  // No status, as opposed to status 0, tells this case from --help, which also succeeds.
  EXPECT_FALSE(a.status.has_value());
  EXPECT_TRUE(a.out.empty() && a.err.empty());
}

}  // namespace
