/*
 * Drives the tray icon from the events of one loop. Each event passes through handle_tray_event,
 * which first chooses how long the loop waits, creates the icon on Started, takes at most one menu
 * click, acts on the event itself and last checks whether a scheduled exit is due. Reported
 * problems collect in a set, and the icon and tooltip follow its most serious member. State lives
 * in TrayApp, except the instant of the last DeviceInUse report, which the whole process shares
 * under a mutex.
 */
#include "tray/tray_app.h"

#include <mutex>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/menu_events.h"
#include "platform/process_exit.h"
#include "tray/icons.h"
#include "util/app_info.h"
#include "wire/command.h"

namespace vesk_core::tray {

namespace {

constexpr std::string_view log_target = "vesk_core";

// When the DeviceInUse text was last shown.
struct DeviceInUseLoggedAt {
  std::mutex mutex;
  std::optional<util::Instant> at;
};

DeviceInUseLoggedAt& device_in_use_logged_at() {
  static DeviceInUseLoggedAt state;
  return state;
}

// Renews the instant every time, so a steady stream of these errors is logged once.
bool device_in_use_log_due(util::Instant now) {
  auto& state = device_in_use_logged_at();
  std::lock_guard lock(state.mutex);
  // With reports at 0, 4, 8 and 13 s, those at 0 and 13 are due: each report moves the instant, so
  // 8 is measured from 4, not from 0.
  const bool due = !state.at || now - *state.at >= kDeviceInUseLogInterval;
  state.at = now;
  return due;
}

void request_exit(TrayApp& app, platform::ControlFlow& flow) {
  // A second request keeps the first deadline, so repeated clicks neither postpone the exit nor
  // send VeskExit again.
  if (app.exit_deadline) return;
  // The CommandHandler thread may have ended; the scheduled exit still comes.
  (void)app.command_sender.send(wire::Command{wire::command::VeskExit{}});
  app.exit_deadline = app.environment.clock->now() + kExitDelay;
  // Replaces the plain wait that handle_tray_event chose at its start, when there was no deadline
  // yet.
  flow.set_wait_until(*app.exit_deadline);
}

void show_idle(platform::TrayIcon& icon) {
  if (auto set = icon.set_icon(load_icon(kIdleIconPng)); !set) VLOG_ERROR("Failed to set idle icon: {}", set.error());
  if (auto set = icon.set_tooltip(kAppName); !set) VLOG_ERROR("Failed to set idle tooltip: {}", set.error());
}

}  // namespace

std::optional<UiErrorKind> most_serious(const std::set<UiErrorKind>& open_errors) {
  static constexpr UiErrorKind kMostSeriousFirst[] = {UiErrorKind::DNSLookup, UiErrorKind::PortsInUse,
                                                      UiErrorKind::Other, UiErrorKind::TindrakeDriverRequired,
                                                      UiErrorKind::DeviceInUse};
  // The array's order decides, not the set's: with DeviceInUse and PortsInUse open, PortsInUse is
  // returned. A kind missing from the array would never be shown.
  for (const UiErrorKind kind : kMostSeriousFirst) {
    if (open_errors.contains(kind)) return kind;
  }
  return std::nullopt;
}

platform::TrayMenu build_tray_menu() {
  using Kind = platform::MenuItem::Kind;
  platform::TrayMenu menu;
  menu.items = {{Kind::About, kAboutItem, fmt::format("About {}", kAppName)},
                {Kind::Separator, "", ""},
                {Kind::Text, kSaveDiagnosticsItem, "Save Diagnostics..."},
                {Kind::Separator, "", ""},
                {Kind::Text, kExitItem, "Exit"}};
  menu.about = {std::string(kAppName), std::string(kAppVersion), std::string(kAppBuildId),
                fmt::format("Copyright \u00a9 {}", kAppOrganisation), load_icon(kIdleIconPng)};
  return menu;
}

TrayApp make_tray_app(util::Sender<wire::Command> command_sender, util::Receiver<platform::MenuId>& menu_events,
                      TrayEnvironment environment) {
  TrayApp app;
  app.command_sender = std::move(command_sender);
  app.menu = build_tray_menu();
  // Only the address is kept, so the receiver must outlive the app.
  app.menu_events = &menu_events;
  app.exit_item = kExitItem;
  app.save_diagnostics_item = kSaveDiagnosticsItem;
  app.environment = std::move(environment);
  return app;
}

void show_tray_error(platform::TrayIcon& icon, UiErrorKind kind, const TrayEnvironment& environment) {
  if (auto set = icon.set_icon(load_icon(kErrorIconPng)); !set) VLOG_ERROR("Failed to set error icon: {}", set.error());
  if (auto set = icon.set_tooltip(tray_error_text(kind, environment.server)); !set) {
    VLOG_ERROR("Failed to set error tooltip: {}", set.error());
  }
}

void create_tray_icon(TrayApp& app) {
  const platform::IconImage idle = load_icon(kIdleIconPng);
  auto icon = app.environment.icons->create_tray_icon(app.menu, kAppName, idle);
  if (!icon) stop_program(icon.error());
  app.tray_icon = std::move(*icon);
  // A problem can be reported before the icon exists; shown_error has remembered it until now.
  if (app.shown_error) show_tray_error(*app.tray_icon, *app.shown_error, app.environment);
}

void handle_tray_event(TrayApp& app, const platform::LoopEvent& event, platform::ControlFlow& flow) {
  using Kind = platform::LoopEvent::Kind;
  // Chosen anew on each event, since a pending deadline must survive events that have nothing to
  // do with the exit.
  if (app.exit_deadline && !app.exiting) {
    flow.set_wait_until(*app.exit_deadline);
  } else {
    flow.set_wait();
  }

  if (event.kind == Kind::Started) create_tray_icon(app);

  if (auto click = app.menu_events->try_recv()) {
    // A click on About matches neither id below and is only logged.
    VLOG_INFO("Menu event id: {}", *click);
    if (*click == app.exit_item) {
      VLOG_INFO("Menu event exit app id: {}", *click);
      request_exit(app, flow);
    } else if (*click == app.save_diagnostics_item) {
      if (app.environment.save_diagnostics) app.environment.save_diagnostics();
    }
  }

  switch (event.kind) {
    case Kind::User:
      switch (event.user.kind) {
        case UiEvent::Kind::HandlerError:
          // Every report is logged, also one that a more serious problem keeps from being shown.
          if (event.user.error_kind != UiErrorKind::DeviceInUse || device_in_use_log_due(app.environment.clock->now())) {
            VLOG_INFO("{}", tray_error_text(event.user.error_kind, app.environment.server));
          }
          // Being a set, it holds a kind reported twice only once, and one resolve closes it.
          app.open_errors.insert(event.user.error_kind);
          // A lesser problem waits behind the one shown.
          if (most_serious(app.open_errors) != event.user.error_kind) break;
          app.shown_error = event.user.error_kind;
          if (app.tray_icon) show_tray_error(*app.tray_icon, event.user.error_kind, app.environment);
          break;
        case UiEvent::Kind::HandlerErrorResolved:
          // Resolving a kind that is not open, or one hidden behind a more serious one, leaves the
          // icon as it is.
          if (app.open_errors.erase(event.user.error_kind) == 0 || app.shown_error != event.user.error_kind) break;
          // With DNSLookup and DeviceInUse open, resolving DNSLookup brings DeviceInUse up; with
          // none left this is empty and the idle look returns.
          app.shown_error = most_serious(app.open_errors);
          if (!app.tray_icon) break;
          if (app.shown_error) {
            show_tray_error(*app.tray_icon, *app.shown_error, app.environment);
          } else {
            show_idle(*app.tray_icon);
          }
          break;
        case UiEvent::Kind::HandlerExit: flow.set_exit_with_code(0); break;
        case UiEvent::Kind::HandlerInit:
        case UiEvent::Kind::HandlerTick: break;
      }
      break;
    case Kind::CloseRequested:
      VLOG_INFO("Close requested. Exiting.");
      request_exit(app, flow);
      break;
    default: break;
  }

  // Checked after every event, whatever its kind, so a wake-up at the deadline needs no handling
  // of its own; exiting lets this run only once.
  if (!app.exiting && app.exit_deadline && *app.exit_deadline <= app.environment.clock->now()) {
    VLOG_INFO("Scheduled exit NOW.");
    app.exiting = true;
    app.tray_icon.reset();
    flow.set_exit_with_code(0);
  }
}

int run_tray_app(platform::EventLoop& loop, util::Sender<wire::Command> command_sender,
                 TrayEnvironment environment) {
  TrayApp app = make_tray_app(std::move(command_sender), platform::menu_event_receiver(), std::move(environment));
  // The lambda refers to app in this frame, so it may be called only until loop.run returns.
  return loop.run([&app](const platform::LoopEvent& event, platform::ControlFlow& flow) {
    handle_tray_event(app, event, flow);
  });
}

namespace testing {
void reset_device_in_use_logged_at() {
  auto& state = device_in_use_logged_at();
  std::lock_guard lock(state.mutex);
  state.at.reset();
}
}  // namespace testing

}  // namespace vesk_core::tray
