// Names and versions built into the program.
#pragma once

#include <string_view>

namespace vesk_core {

inline constexpr std::string_view kAppName = "Qo Zizurada";
inline constexpr std::string_view kAppVersion = VESK_APP_VERSION;
// The short version the About box shows beside kAppVersion.
inline constexpr std::string_view kAppBuildId = "556f692";
inline constexpr std::string_view kAppOrganisation = "Thorneval";
inline constexpr std::string_view kInstanceLockName = "vesk-core";

}  // namespace vesk_core
