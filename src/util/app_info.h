// Names and versions built into the program.
#pragma once

#include <string_view>

namespace vesk_core {

inline constexpr std::string_view APP_NAME = "Qo Zizurada";
inline constexpr std::string_view APP_VERSION = VESK_APP_VERSION;
// The short version the About box shows beside APP_VERSION.
inline constexpr std::string_view APP_BUILD_ID = "556f692";
inline constexpr std::string_view APP_ORGANISATION = "Thorneval";
inline constexpr std::string_view INSTANCE_LOCK_NAME = "vesk-core";

}  // namespace vesk_core
