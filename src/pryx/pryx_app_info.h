// What the local Pryx data service says about itself, and whether it must be
// restarted so that it learns about this application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/debug_text.h"
#include "util/expected.h"

namespace vesk_core::pryx {

struct PryxAppInfo {
  bool qoSamplingAppInstalled = false;
  std::string version;

  bool operator==(const PryxAppInfo&) const = default;
};

void fmt_debug(util::DebugWriter& w, const PryxAppInfo& info);

// major.minor.patch of a data-service version.
struct PryxVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const PryxVersion&) const = default;
};

// The oldest data service that can be asked to restart.
inline constexpr PryxVersion kMinPryxVersion{1, 13, 1};

// An object with both keys (any order, other keys ignored) or the array
// [installed, version]; only white space may follow. The error is a text.
util::Expected<PryxAppInfo, std::string> deserialize_pryx_app_info(std::string_view json);

// The first white-space-separated word of `version` read as three decimal numbers
// joined by "."; nothing when it is not of that form.
std::optional<PryxVersion> parse_pryx_version(std::string_view version);

// At least kMinPryxVersion (an older one logs both versions).
bool pryx_version_supported(const PryxAppInfo& info);
// Not yet aware of this application, and new enough to be asked.
bool pryx_restart_needed(const PryxAppInfo& info);

}  // namespace vesk_core::pryx
