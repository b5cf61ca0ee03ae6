// The USB vendor and product ids of Qo sensors.
#pragma once

#include <cstdint>

namespace vesk_core::wire::qo {

inline constexpr std::uint16_t kQoVendorId = 0x06EC;
inline constexpr std::uint16_t kQoProductId = 0x0001;

}  // namespace vesk_core::wire::qo
