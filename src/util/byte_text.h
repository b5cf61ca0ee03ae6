// Bytes read as characters and characters sent as bytes, unchanged (nothing decoded):
// views for comparing, slicing and writing what a device sends and is sent.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vesk_core::util {

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vesk_core::util
