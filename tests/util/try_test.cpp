#include "util/try.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace {

using vesk_core::util::Expected;
using vesk_core::util::unexpected;

struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = Expected<T, Error>;

// Counts how often a fallible step ran, so a test sees both the error and what followed it.
struct Steps {
  int calls = 0;
  int after = 0;
  Result<void> step(bool ok) {
    ++calls;
    if (ok) return {};
    return unexpected(Error{"step " + std::to_string(calls)});
  }
  Result<std::unique_ptr<int>> make(bool ok, int value) {
    ++calls;
    if (ok) return std::make_unique<int>(value);
    return unexpected(Error{"make " + std::to_string(calls)});
  }
};

// The enclosing function holds another value type than the step it tries.
Result<std::string> two_steps(Steps& s, bool first_ok, bool second_ok) {
  VESK_TRY(s.step(first_ok));
  ++s.after;
  VESK_TRY(s.step(second_ok));
  ++s.after;
  return std::string("done");
}

Result<int> bound_sum(Steps& s, bool first_ok, bool second_ok) {
  VESK_TRY_BIND(auto first, s.make(first_ok, 40));
  ++s.after;
  VESK_TRY_BIND(const std::unique_ptr<int> second, s.make(second_ok, 2));
  ++s.after;
  return *first + *second;
}

// Whichever step fails, its error comes back unchanged and nothing after it runs.
template <class T>
void expect_first_error_returned(Result<T> (*run)(Steps&, bool, bool), const T& done, const std::string& step) {
  const struct {
    bool first_ok;
    bool second_ok;
    int calls;
    int after;
    const char* failed;  // which call's error comes back; nullptr: it got through
  } cases[] = {
      {true, true, 2, 2, nullptr},
      {false, true, 1, 0, "1"},
      {true, false, 2, 1, "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << step << " first_ok=" << c.first_ok << " second_ok=" << c.second_ok);
    Steps s;
    const auto got = run(s, c.first_ok, c.second_ok);
    EXPECT_EQ(s.calls, c.calls);
    EXPECT_EQ(s.after, c.after);
    if (c.failed == nullptr) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, done);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Error{step + " " + c.failed});
    }
  }
}

TEST(Try, FirstErrorReturnedUnchangedNothingAfterItRuns) {
  expect_first_error_returned<std::string>(two_steps, "done", "step");
}

// The bound value is moved out (a unique_ptr), and each step evaluated once.
TEST(Try, BindMovesTheValueOutEvaluatingOnce) { expect_first_error_returned<int>(bound_sum, 42, "make"); }

}  // namespace
