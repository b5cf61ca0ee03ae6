// The service's entry point. It runs without arguments; --help and --version answer and
// exit (src/app/command_line.h).
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/command_line.h"
#include "app/lib.h"
#include "app/single_instance.h"
#include "logger/client_log_sink.h"
#include "logger/init_logger.h"
#include "platform/large_allocations.h"
#include "server/websocket_server/listener.h"
#include "util/app_info.h"
#include "util/debug_text.h"

namespace {

using namespace vesk_core;

constexpr std::size_t kLogFilesKept = 30;

// `error` is already in its debug form.
int fail(const std::string& error) {
  logger::flush();
  std::fflush(stdout);
  fmt::print(stderr, "Error: {}\n", error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = answer_command_line(args, stdout, stderr)) return *status;

  (void)platform::give_large_blocks_their_own_pages();  // without it the service only keeps more memory
  auto [server_events_tx, server_events_rx] = util::channel<wire::ServerEvent>();
  auto logger_events = logger::share_event_sender(server_events_tx);

  // Taken before logging starts: a refused start must not rotate or prune the
  // running instance's log files, so it reports on standard output only.
  auto instance_lock = try_single_instance_lock(kInstanceLockName);
  if (!instance_lock) {
    logger::LoggerEnvironment console = logger::system_logger_environment();
    console.log_folder.reset();
    auto console_logger = logger::init_logger(logger::LevelSpec{}, kLogFilesKept, false, nullptr, console);
    return fail(single_instance_failure(instance_lock.error()));
  }

  auto logger = logger::init_logger(logger::LevelSpec{}, kLogFilesKept, false, logger_events);
  if (!logger) {
    const std::string text = fmt::format("Unable to configure logger. Exiting app. {}", logger.error());
    fmt::print("{}\n", text);
    return fail(fmt::format("{}", util::dbg(text)));
  }

  run_service(server::websocket_server::kServerPorts, std::move(server_events_tx), std::move(server_events_rx),
              backend::kBuiltInSettings);
}
