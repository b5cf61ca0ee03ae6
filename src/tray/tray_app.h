// The tray: its icon, tooltip and menu, driven by the events of the main thread's
// event loop. Of the problems other threads report and have not resolved, it shows the
// most serious, turns the Exit item into the VeskExit command and ends the process
// kExitDelay later at the latest.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "platform/event_loop.h"
#include "clocks/real_clock.h"
#include "platform/tray.h"
#include "tray/tray_texts.h"
#include "util/channel.h"
#include "util/clock.h"
#include "platform/ui_event.h"
#include "wire/command_fwd.h"

namespace vesk_core::tray {

// Longer than the command handler's own orderly end (up to 3 s for the sensors to stop
// and close, then up to 2 s for the clients to take the last status): the scheduled
// exit is for a handler that does not end, and must not cut short, on a loaded machine,
// one that is stopping the sensors and writing its last record.
inline constexpr util::Duration kExitDelay = std::chrono::seconds(6);
// The DeviceInUse text is logged again only after this long without it.
inline constexpr util::Duration kDeviceInUseLogInterval = std::chrono::seconds(5);

inline const platform::MenuId kAboutItem = "about";
inline const platform::MenuId kSaveDiagnosticsItem = "save_diagnostics";
inline const platform::MenuId kExitItem = "exit";

// What the tray uses beyond its own state.
struct TrayEnvironment {
  platform::TrayIconFactory* icons = nullptr;
  std::function<void()> save_diagnostics;
  const util::Clock* clock = &clocks::real_clock();
  ServerAddress server;
};

struct TrayApp {
  util::Sender<wire::Command> command_sender;
  std::unique_ptr<platform::TrayIcon> tray_icon;
  std::optional<util::Instant> exit_deadline;
  platform::TrayMenu menu;
  util::Receiver<platform::MenuId>* menu_events = nullptr;
  platform::MenuId exit_item;
  platform::MenuId save_diagnostics_item;
  bool exiting = false;
  std::set<UiErrorKind> open_errors;      // reported and not resolved
  std::optional<UiErrorKind> shown_error;  // the most serious of them
  TrayEnvironment environment;
};

// The most serious open problem: no listening server (its host name, its ports), then
// no client served (Other: no TLS identity, or the server failed otherwise), then no
// Qo sensor found (the driver), then one device held elsewhere.
std::optional<UiErrorKind> most_serious(const std::set<UiErrorKind>& open_errors);

// About, separator, Save Diagnostics..., separator, Exit.
platform::TrayMenu build_tray_menu();

TrayApp make_tray_app(util::Sender<wire::Command> command_sender, util::Receiver<platform::MenuId>& menu_events,
                      TrayEnvironment environment);

// One event of the loop, on the UI thread.
void handle_tray_event(TrayApp& app, const platform::LoopEvent& event, platform::ControlFlow& flow);

void create_tray_icon(TrayApp& app);
void show_tray_error(platform::TrayIcon& icon, UiErrorKind kind, const TrayEnvironment& environment);

// Runs the tray on the main thread until the loop ends; returns its exit status.
int run_tray_app(platform::EventLoop& loop, util::Sender<wire::Command> command_sender,
                 TrayEnvironment environment);

namespace testing {
// Forgets when the DeviceInUse text was last logged.
void reset_device_in_use_logged_at();
}  // namespace testing

}  // namespace vesk_core::tray
