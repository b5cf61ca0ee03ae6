#include "app/command_line.h"

#include <fmt/format.h>

#include "util/app_info.h"
#include "util/debug_text.h"

namespace vesk_core {

namespace {

constexpr std::string_view kUsage =
    "Usage: vesk-core [--help | --version]\n"
    "Runs the {} service: finds the sensors on USB and serves them to client\n"
    "applications over a TLS WebSocket on wss://localhost:65495 (60243 when that port\n"
    "is taken). It takes no other arguments; SIGINT, SIGTERM or SIGHUP ends it.\n"
    "  --help     show this text and exit\n"
    "  --version  show the version and build id and exit\n";

void print_usage(std::FILE* to) { fmt::print(to, fmt::runtime(kUsage), kAppName); }

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

}  // namespace

std::optional<int> answer_command_line(std::span<const std::string_view> args, std::FILE* out, std::FILE* err) {
  if (args.empty()) return std::nullopt;
  if (args.size() == 1 && is_help(args[0])) {
    print_usage(out);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    fmt::print(out, "vesk-core ({}) {} (build {})\n", kAppName, kAppVersion, kAppBuildId);
    return 0;
  }
  // The argument is outside input: escaped, so that it cannot forge terminal output.
  // Each option stands alone: beside another argument, that one is the unexpected one.
  const bool known = is_help(args[0]) || args[0] == "--version";
  const std::string_view unexpected = known ? args[1] : args[0];
  fmt::print(err, "vesk-core: unexpected argument \"{}\"\n", util::escape_debug(unexpected));
  print_usage(err);
  return 2;
}

}  // namespace vesk_core
