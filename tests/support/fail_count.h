// Fails the Nth step of an operation (a transport call, a request to a simulated
// sensor): armed with N and the fault, it counts the steps and hands the fault to the
// Nth, once. A test loops N from 1 until the knob no longer fires, so that every step
// of the operation fails once, a step added later included.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace vesk_test {

template <class Fault>
class FailCount {
 public:
  // `n` counts from 1: the next step is 1.
  void arm(std::size_t n, Fault fault) {
    remaining_ = n;
    fault_ = std::move(fault);
    fired_ = false;
  }
  // Counts one step; the fault when it is the one picked.
  std::optional<Fault> step() {
    if (remaining_ == 0 || --remaining_ > 0) return std::nullopt;
    fired_ = true;
    return std::move(fault_);
  }
  bool fired() const { return fired_; }

 private:
  std::size_t remaining_ = 0;
  std::optional<Fault> fault_;
  bool fired_ = false;
};

// Runs `attempt(n)` for n = 1, 2, ... until it returns false (its knob did not fire:
// the operation has fewer than n steps); the number of steps. Stops at the first n that
// fails an expectation, and fails the test, rather than looping on, past `limit`.
template <class Attempt>
std::size_t fail_each_step(Attempt attempt, std::size_t limit = 2000) {
  for (std::size_t n = 1; n <= limit; ++n) {
    SCOPED_TRACE(::testing::Message() << "step " << n << " failed");
    if (!attempt(n)) return n - 1;
    if (::testing::Test::HasFailure()) return n;
  }
  ADD_FAILURE() << "more than " << limit << " steps";
  return limit;
}

}  // namespace vesk_test
