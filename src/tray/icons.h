// The tray's images (idle, error), built into the program as PNG files, and their decoding.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/tray.h"
#include "util/expected.h"

namespace vesk_core::tray {

// 32 x 32 RGBA: an orange rounded square crossed by a white zig-zag trace.
extern const std::span<const std::uint8_t> kIdleIconPng;
// The same square with the trace darkened and a white exclamation mark over it.
extern const std::span<const std::uint8_t> kErrorIconPng;

// Any PNG as 8-bit RGBA; the error is the decoder's text.
util::Expected<platform::IconImage, std::string> decode_png(std::span<const std::uint8_t> png);

// The image for the tray icon; a built-in image that does not decode stops the program.
platform::IconImage load_icon(std::span<const std::uint8_t> png);

}  // namespace vesk_core::tray
