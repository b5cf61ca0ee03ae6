// The USB vendor and product ids of Ze Rezedi sensors.
#pragma once

#include <cstdint>

namespace vesk_core::wire::zerezedi {

inline constexpr std::uint16_t kZeRezediVendorId = 0x08F7;
inline constexpr std::uint16_t kZeRezediProductId = 0x0010;

}  // namespace vesk_core::wire::zerezedi
