#include "platform/process_exit.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "log/log.h"

namespace vesk_core {

namespace {
constexpr std::string_view log_target = "vesk_core";
}  // namespace

void end_process(int status) {
  logger::flush_for_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void stop_program(std::string_view message) {
  VLOG_ERROR("{}", message);
  logger::flush_for_exit();
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vesk_core
