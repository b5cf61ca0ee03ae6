/*
 * Turns PNG bytes into RGBA pixels with libpng's simplified API, handing a failure back as text,
 * and wraps that for the tray, where a failure or an empty image stops the program instead.
 */
#include "tray/icons.h"

#include <png.h>

#include <fmt/format.h>

#include "platform/process_exit.h"

namespace vesk_core::tray {

util::Expected<platform::IconImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    std::string text = image.message;
    png_image_free(&image);
    return util::unexpected(std::move(text));
  }
  image.format = PNG_FORMAT_RGBA;
  platform::IconImage icon;
  icon.width = image.width;
  icon.height = image.height;
  // Needs the format set above: as RGBA it is four bytes a pixel, so 32 x 32 gives 4096.
  icon.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr) == 0) {
    std::string text = image.message;
    png_image_free(&image);
    return util::unexpected(std::move(text));
  }
  return icon;
}

platform::IconImage load_icon(std::span<const std::uint8_t> png) {
  auto icon = decode_png(png);
  if (!icon) stop_program(fmt::format("Failed to open icon path: {}", icon.error()));
  // Widening the width to size_t first makes the whole product size_t arithmetic.
  if (icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != std::size_t{icon->width} * icon->height * 4) {
    stop_program("Failed to open icon: the image has no pixels");
  }
  return std::move(*icon);
}

}  // namespace vesk_core::tray
