// The desktop without a display: the loop waits on the posted events with short
// time-outs, SIGINT, SIGTERM and SIGHUP are the request to end, and the icon only logs.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <algorithm>
#include <chrono>

#include "log/log.h"
#include "platform/desktop.h"
#include "platform/reveal_file.h"
#include "clocks/real_clock.h"
#include "util/channel.h"

namespace vesk_core::platform {

namespace {

constexpr std::string_view log_target = "vesk_core";
// How soon a signal is noticed while no event comes.
constexpr util::Duration kSignalCheck = std::chrono::milliseconds(50);

// Shared between the signal handler, which adds to it, and run(), which empties it. An atomic
// counter is used because a handler may interrupt any code and must not lock or allocate.
std::atomic<int> close_signals{0};

extern "C" void count_close_signal(int) { close_signals.fetch_add(1, std::memory_order_relaxed); }

void catch_close_signals() {
  struct sigaction action {};
  action.sa_handler = count_close_signal;
  sigemptyset(&action.sa_mask);
  // Blocking calls that can be restarted resume after a signal instead of failing with EINTR, so
  // run() does not count on being interrupted and looks at the counter itself.
  action.sa_flags = SA_RESTART;
  // A closed terminal hangs up; a logout sends SIGTERM and then SIGHUP.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

class OpenWaker final : public UiEventWaker {
 public:
  std::atomic<bool> open{true};
  // There is nothing to interrupt here, as the loop already waits on the channel; the result only
  // tells whether the loop has yet to finish.
  bool wake() override { return open.load(); }
};

class HeadlessEventLoop final : public EventLoop {
 public:
  HeadlessEventLoop() : waker_(std::make_shared<OpenWaker>()) {
    auto [tx, rx] = util::channel<UiEvent>();
    sender_ = std::move(tx);
    events_ = std::move(rx);
  }

  UiEventProxy proxy() override { return UiEventProxy(waker_, sender_); }

  // Runs the handler on the calling thread until it asks to exit, even if that is in answer to
  // Started. Each pass delivers at most one event: a posted one first, then a close request, then
  // a reached deadline.
  int run(const LoopHandler& handler) override {
    catch_close_signals();
    const util::Clock& clock = clocks::real_clock();
    // One value lives through the whole run, so a deadline stays in force over later events until
    // the handler changes it.
    ControlFlow flow;
    const auto handle = [&](const LoopEvent& event) {
      handler(event, flow);
      return flow.kind() == ControlFlow::Kind::ExitWithCode;
    };
    bool done = handle(LoopEvent::Started());
    while (!done) {
      util::Duration wait = kSignalCheck;
      if (flow.kind() == ControlFlow::Kind::WaitUntil) {
        // A deadline 200 ms away waits 50 ms and goes round again, one 20 ms away waits 20 ms, and
        // one already past waits not at all. The upper bound keeps signals noticed during long
        // waits.
        wait = std::clamp<util::Duration>(flow.deadline() - clock.now(), util::Duration::zero(), kSignalCheck);
      }
      if (auto event = events_.recv_timeout(wait)) {
        // While posted events keep coming, signals stay counted and deadlines wait.
        done = handle(LoopEvent::User(*event));
      } else if (close_signals.exchange(0) > 0) {
        // Taking the whole count at once merges signals that arrived since the last look into one
        // request.
        done = handle(LoopEvent::CloseRequested());
      } else if (flow.kind() == ControlFlow::Kind::WaitUntil && clock.now() >= flow.deadline()) {
        // If the handler leaves the passed deadline in place, the next wait is zero and this event
        // comes again at once.
        done = handle(LoopEvent::ResumeTimeReached());
      }
    }
    // Proxies share the waker, so from here on their wake() reports that the loop has ended.
    waker_->open = false;
    return flow.exit_code();
  }

 private:
  std::shared_ptr<OpenWaker> waker_;
  util::Sender<UiEvent> sender_;
  util::Receiver<UiEvent> events_;
};

class LoggingTrayIcon final : public TrayIcon {
 public:
  util::Expected<void, std::string> set_icon(const IconImage&) override { return {}; }
  util::Expected<void, std::string> set_tooltip(std::string_view text) override {
    VLOG_DEBUG("Tray tooltip: {}", text);
    return {};
  }
};

class LoggingTrayIcons final : public TrayIconFactory {
 public:
  // With a display, only its notification area is missing.
  explicit LoggingTrayIcons(bool display) : display_(display) {}

  util::Expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(const TrayMenu&, std::string_view tooltip,
                                                                           const IconImage&) override {
    if (display_) {
      VLOG_WARN("No notification area found: neither a StatusNotifierWatcher on the session bus nor an X display "
                "for an XEmbed system tray; the service runs on without a visible icon");
    } else {
      VLOG_INFO("No display: running without a tray icon; SIGINT, SIGTERM or SIGHUP ends the service");
    }
    VLOG_DEBUG("Tray tooltip: {}", tooltip);
    return std::unique_ptr<TrayIcon>(std::make_unique<LoggingTrayIcon>());
  }

 private:
  bool display_;
};

class HeadlessDesktopShell final : public DesktopShell {
 public:
  // Answers at once that no path was chosen; the callback runs before this method returns, so
  // callers must be ready for that.
  void choose_save_path(const SaveDialogOptions&, SavePathChosen chosen) override { chosen(std::nullopt); }
  void show_error_box(std::string_view, std::string_view) override {}
  util::Expected<void, std::string> reveal_file(const std::filesystem::path& file) override {
    return reveal_in_file_manager(file);
  }
};

}  // namespace

std::unique_ptr<EventLoop> create_headless_event_loop() { return std::make_unique<HeadlessEventLoop>(); }
std::unique_ptr<TrayIconFactory> create_logging_tray_icons() { return std::make_unique<LoggingTrayIcons>(false); }
std::unique_ptr<DesktopShell> create_headless_desktop_shell() { return std::make_unique<HeadlessDesktopShell>(); }

// Picks loop, icons and shell as a matching set. A status notifier host wins over XEmbed, which is
// considered only without a host and with a non-empty DISPLAY. If GTK cannot open a display,
// everything is headless, and a host found earlier goes unused.
Desktop open_desktop() {
  Desktop desktop;
  auto status_notifier = find_status_notifier_host();
  // XEmbed needs X; a Wayland session without X still gets GTK's dialogs, but no icon.
  const char* x_display = std::getenv("DISPLAY");
  const bool xembed = status_notifier == nullptr && x_display != nullptr && *x_display != '\0';
  if (open_gtk_display(xembed)) {
    desktop.loop = create_gtk_event_loop();
    if (status_notifier) {
      desktop.icons = std::move(status_notifier);
    } else if (xembed) {
      desktop.icons = create_gtk_tray_icons();
    } else {
      // GTK works here but neither kind of icon does, hence the warning rather than the plain note
      // about a missing display.
      desktop.icons = std::make_unique<LoggingTrayIcons>(true);
    }
    desktop.shell = create_gtk_desktop_shell();
  } else {
    desktop.headless = true;
    desktop.loop = create_headless_event_loop();
    desktop.icons = create_logging_tray_icons();
    desktop.shell = create_headless_desktop_shell();
  }
  return desktop;
}

}  // namespace vesk_core::platform
