// Xlib on its own: its macros (Status, None, Bool) stay out of every other file.
#include <gdk/gdkx.h>

#include <string>

#include "platform/gtk_tray_parts.h"

namespace vesk_core::platform {

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x_display = GDK_DISPLAY_XDISPLAY(display);
  // The tray's manager owns this selection while it runs.
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x_display));
  return XGetSelectionOwner(x_display, XInternAtom(x_display, selection.c_str(), False)) != None;
}

}  // namespace vesk_core::platform
