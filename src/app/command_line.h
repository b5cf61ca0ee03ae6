// The service's command line: it runs without arguments; --help and --version are
// answered without starting it, and anything else is refused.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

namespace vesk_core {

// The exit status when the arguments were answered or refused (usage on `err`, 2);
// nothing when the service shall start.
std::optional<int> answer_command_line(std::span<const std::string_view> args, std::FILE* out, std::FILE* err);

}  // namespace vesk_core
