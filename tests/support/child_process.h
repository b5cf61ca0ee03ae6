// Runs a program as a child process with extra environment variables, collects its
// output and exit status, and kills it if it has not ended within the bound.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk_test {

struct ChildResult {
  std::optional<int> exit_status;  // nothing when it was killed or died by a signal
  std::string out;
  std::string err;
};

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_environment,
                      std::chrono::milliseconds bound);

}  // namespace vesk_test
