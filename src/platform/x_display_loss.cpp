// Xlib on its own, like xembed_tray.cpp: its macros stay out of every other file.
#include <gdk/gdkx.h>

#include "platform/x_display_loss.h"

namespace vesk_core::platform {

namespace {

struct LossWatch {
  void (*lost)(void*) = nullptr;
  void* data = nullptr;
  bool told = false;
};

LossWatch& loss_watch() {
  static LossWatch watch;
  return watch;
}

// GDK's own handler ends the process here; returning hands the loss to the exit handler.
int keep_running_after_io_error(Display*) { return 0; }

// Instead of Xlib's default exit(1): the watcher ends the process in order.
void on_connection_lost(Display*, void*) {
  LossWatch& watch = loss_watch();
  if (watch.told || watch.lost == nullptr) return;
  watch.told = true;
  watch.lost(watch.data);
}

}  // namespace

bool watch_x_display_loss(void (*lost)(void*), void* data) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  loss_watch() = {lost, data, false};
  XSetIOErrorHandler(keep_running_after_io_error);
  XSetIOErrorExitHandler(GDK_DISPLAY_XDISPLAY(display), on_connection_lost, nullptr);
  return true;
}

}  // namespace vesk_core::platform
