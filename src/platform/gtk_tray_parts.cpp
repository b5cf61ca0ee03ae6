/*
 * Turns raw RGBA images into pixbufs and shows the About dialog.
 */
#include "platform/gtk_tray_parts.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

namespace vesk_core::platform {

GdkPixbuf* pixbuf_of(const IconImage& image) {
  // The vector must outlive this call, because the pixbuf points into it; the callback deletes it
  // when the pixbuf goes.
  auto* pixels = new std::vector<std::uint8_t>(image.rgba);
  return gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height),
      static_cast<int>(image.width * 4),
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, pixels);
}

void show_about_box(const AboutMetadata& about) {
  const std::string version = fmt::format("{} ({})", about.version, about.short_version);
  GdkPixbuf* logo = about.logo.rgba.empty() ? nullptr : pixbuf_of(about.logo);
  gtk_show_about_dialog(nullptr, "program-name", about.name.c_str(), "version", version.c_str(), "copyright",
                        about.copyright.c_str(), "logo", logo, nullptr);
  // The dialog holds a reference of its own, so only ours is dropped here.
  if (logo != nullptr) g_object_unref(logo);
}

}  // namespace vesk_core::platform
