// Runs a helper program to its end: no standard input, no terminal, its output
// collected, killed when it takes too long.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/expected.h"

namespace vesk_core::platform {

struct ProgramResult {
  int exit_status = 0;  // -1 when a signal ended it
  std::string output;   // standard output and error, in the order written
};

struct ProgramError {
  bool not_installed = false;  // the program is not on PATH
  std::string text;
};

// argv[0] is looked up on PATH. The program runs in a session of its own (so it cannot
// ask for a password on the service's terminal) with only descriptors 0-2 open.
util::Expected<ProgramResult, ProgramError> run_program(const std::vector<std::string>& argv,
                                                        std::chrono::milliseconds timeout);

}  // namespace vesk_core::platform
