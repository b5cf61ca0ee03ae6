/*
 * Ends the process through _Exit or abort, flushing the log explicitly first; end_process also
 * runs the step stored by set_end_step and flushes stdio, which _Exit need not do.
 */
#include "platform/process_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "log/log.h"

namespace vesk_core {

namespace {

constexpr std::string_view log_target = "vesk_core";

std::function<void()>& end_step() {
  static std::function<void()> step;
  return step;
}

}  // namespace

void set_end_step(std::function<void()> step) { end_step() = std::move(step); }

void end_process(int status) {
  static std::atomic<bool> ending{false};
  // exchange lets one caller run the step; a later one goes straight to the flush and exit.
  if (!ending.exchange(true) && end_step()) {
    try {
      end_step()();
    } catch (const std::exception& error) {
      VLOG_ERROR("The end step failed: {}", error.what());
    }
  }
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
