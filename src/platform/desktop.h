// The user's desktop as the service uses it: the main thread's event loop, the tray
// icon and the desktop's dialogs. With a display these are GTK's, the icon a
// StatusNotifierItem where a watcher runs and an XEmbed icon elsewhere; without one the
// service runs headless: the same tray logic with an icon that only logs, and
// SIGINT / SIGTERM / SIGHUP as the request to end.
#pragma once

#include <memory>

#include "platform/desktop_shell.h"
#include "platform/event_loop.h"
#include "platform/tray.h"

namespace vesk_core::platform {

struct Desktop {
  bool headless = false;
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<TrayIconFactory> icons;
  std::unique_ptr<DesktopShell> shell;
};

// On the main thread, before any other thread uses the desktop.
Desktop open_desktop();

// The pieces, for the desktop checks and for tests.
// The tray as an item of the StatusNotifierWatcher on the session bus; nothing when
// no watcher runs there. Asked before the display is opened.
std::unique_ptr<TrayIconFactory> find_status_notifier_host();
// x11_only keeps GDK to X11, whose notification areas embed icons (XEmbed); otherwise
// GDK opens the session's own display (Wayland's too).
bool open_gtk_display(bool x11_only);
std::unique_ptr<EventLoop> create_gtk_event_loop();
// XEmbed status icons, for a display without a StatusNotifierWatcher.
std::unique_ptr<TrayIconFactory> create_gtk_tray_icons();
std::unique_ptr<DesktopShell> create_gtk_desktop_shell();

std::unique_ptr<EventLoop> create_headless_event_loop();
std::unique_ptr<TrayIconFactory> create_logging_tray_icons();
std::unique_ptr<DesktopShell> create_headless_desktop_shell();

}  // namespace vesk_core::platform
