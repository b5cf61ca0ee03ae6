// What both kinds of tray icon take from GTK: icon images as pixbufs and the About box.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/tray.h"

namespace vesk_core::platform {

// A new reference; the pixbuf owns a copy of the pixels.
GdkPixbuf* pixbuf_of(const IconImage& image);

// Opens the About box (or raises the one already open) and returns at once.
void show_about_box(const AboutMetadata& about);

// Whether a notification area that embeds icons (XEmbed) runs on GDK's default display.
bool xembed_tray_present();

}  // namespace vesk_core::platform
