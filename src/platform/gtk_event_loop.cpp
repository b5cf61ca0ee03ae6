// The event loop on GTK's main loop. Posts from other threads add an idle callback
// to the main context (which is thread-safe); the handler sees one event at a time,
// also when it runs a dialog of its own, whose nested loop only queues events.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/menu_events.h"
#include "platform/process_exit.h"
#include "platform/x_display_loss.h"
#include "log/log.h"
#include "clocks/real_clock.h"
#include "util/channel.h"

namespace vesk_core::platform {

namespace {

constexpr std::string_view log_target = "vesk_core";
constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr util::Duration kBackstopMargin = std::chrono::seconds(1);

struct LoopState {
  // Guards the wake-up side, used by any thread.
  std::mutex mutex;
  bool open = true;
  // Wake-ups whose event has not been taken yet, and whether an idle callback is due.
  std::size_t unmatched_wakes = 0;
  bool pump_scheduled = false;

  // The rest belongs to the main thread.
  util::Receiver<UiEvent> events;
  GMainLoop* main_loop = nullptr;
  const LoopHandler* handler = nullptr;
  ControlFlow flow;
  std::deque<LoopEvent> pending;
  bool dispatching = false;
  bool quitting = false;
  guint timer = 0;
};

void deliver(LoopState& state, LoopEvent event);

gboolean on_timer(gpointer data) {
  auto& state = *static_cast<LoopState*>(data);
  state.timer = 0;
  deliver(state, LoopEvent::ResumeTimeReached());
  return G_SOURCE_REMOVE;
}

void apply_flow(LoopState& state) {
  if (state.timer != 0) {
    g_source_remove(state.timer);
    state.timer = 0;
  }
  switch (state.flow.kind()) {
    case ControlFlow::Kind::Wait: break;
    case ControlFlow::Kind::WaitUntil: {
      const auto left = state.flow.deadline() - clocks::real_clock().now();
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      state.timer = g_timeout_add(static_cast<guint>(std::max<long long>(ms, 0)), on_timer, &state);
      break;
    }
    case ControlFlow::Kind::ExitWithCode:
      state.quitting = true;
      g_main_loop_quit(state.main_loop);
      break;
  }
}

// Hands the event to the handler, or queues it while the handler is busy.
void deliver(LoopState& state, LoopEvent event) {
  if (state.quitting || state.handler == nullptr) return;
  state.pending.push_back(event);
  if (state.dispatching) return;
  state.dispatching = true;
  while (!state.pending.empty() && !state.quitting) {
    const LoopEvent next = state.pending.front();
    state.pending.pop_front();
    (*state.handler)(next, state.flow);
    apply_flow(state);
  }
  state.dispatching = false;
}

gboolean pump_user_events(gpointer data) {
  auto& state = *static_cast<LoopState*>(data);
  while (auto event = state.events.try_recv()) {
    {
      std::lock_guard lock(state.mutex);
      if (state.unmatched_wakes > 0) --state.unmatched_wakes;
    }
    deliver(state, LoopEvent::User(*event));
  }
  std::lock_guard lock(state.mutex);
  // A post between its wake-up and its send: its event comes in a moment.
  if (state.unmatched_wakes > 0 && !state.quitting) return G_SOURCE_CONTINUE;
  state.pump_scheduled = false;
  return G_SOURCE_REMOVE;
}

gboolean on_menu_activity(gpointer data) {
  deliver(*static_cast<LoopState*>(data), LoopEvent::MenuActivity());
  return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer data) {
  deliver(*static_cast<LoopState*>(data), LoopEvent::CloseRequested());
  return G_SOURCE_CONTINUE;
}

// Ends the process a moment after the scheduled exit should have ended it, should the
// main thread be held up on the dead display (an Xlib call there may wait for ever).
void arm_end_backstop(util::Instant exit_deadline) {
  std::thread([exit_deadline] {
    const auto wait = exit_deadline + kBackstopMargin - clocks::real_clock().now();
    if (wait > util::Duration::zero()) std::this_thread::sleep_for(wait);
    VLOG_WARN("The end without the display is held up: the service ends now.");
    end_process(0);
  }).detach();
}

// The display is gone. Nothing of GTK's may run any more: an Xlib call that waits on
// the dead connection (a status icon that embeds again asks the server's time) never
// returns. So the end runs here, on the main thread, without the main loop: the tray
// takes the close request and the posted events until it ends, or until its scheduled
// exit has come.
[[noreturn]] void end_without_display(LoopState& state) {
  VLOG_WARN("The connection to display {} was lost: the service ends",
            gdk_display_get_name(gdk_display_get_default()));
  ControlFlow& flow = state.flow;
  if (state.handler != nullptr) (*state.handler)(LoopEvent::CloseRequested(), flow);
  arm_end_backstop(flow.kind() == ControlFlow::Kind::WaitUntil ? flow.deadline() : clocks::real_clock().now());
  while (state.handler != nullptr && flow.kind() == ControlFlow::Kind::WaitUntil) {
    const auto left = flow.deadline() - clocks::real_clock().now();
    if (left <= util::Duration::zero()) break;
    if (auto event = state.events.recv_timeout(left)) (*state.handler)(LoopEvent::User(*event), flow);
  }
  if (flow.kind() != ControlFlow::Kind::ExitWithCode) VLOG_WARN("Scheduled exit NOW, without the display.");
  end_process(flow.kind() == ControlFlow::Kind::ExitWithCode ? flow.exit_code() : 0);
}

class GtkWaker final : public UiEventWaker {
 public:
  explicit GtkWaker(std::shared_ptr<LoopState> state) : state_(std::move(state)) {}
  bool wake() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->open) return false;
    ++state_->unmatched_wakes;
    if (!state_->pump_scheduled) {
      state_->pump_scheduled = true;
      g_idle_add(pump_user_events, state_.get());
    }
    return true;
  }

 private:
  std::shared_ptr<LoopState> state_;
};

class GtkEventLoop final : public EventLoop {
 public:
  GtkEventLoop() : state_(std::make_shared<LoopState>()) {
    auto [tx, rx] = util::channel<UiEvent>();
    sender_ = std::move(tx);
    state_->events = std::move(rx);
    waker_ = std::make_shared<GtkWaker>(state_);
  }

  UiEventProxy proxy() override { return UiEventProxy(waker_, sender_); }

  int run(const LoopHandler& handler) override {
    LoopState& state = *state_;
    state.main_loop = g_main_loop_new(nullptr, FALSE);
    state.handler = &handler;
    // A closed terminal hangs up; a logout sends SIGTERM and then SIGHUP.
    std::vector<guint> signal_sources;
    for (const int signal : kCloseSignals) signal_sources.push_back(g_unix_signal_add(signal, on_signal, &state));
    // A display that ends (a logout) asks for the same orderly end.
    watch_x_display_loss([](void* data) { end_without_display(*static_cast<LoopState*>(data)); }, &state);
    // Clicks are handled once the menu has closed.
    set_menu_activity_listener([&state] { g_idle_add(on_menu_activity, &state); });
    deliver(state, LoopEvent::Started());
    if (!state.quitting) g_main_loop_run(state.main_loop);
    {
      std::lock_guard lock(state.mutex);
      state.open = false;
    }
    set_menu_activity_listener(nullptr);
    for (const guint source : signal_sources) g_source_remove(source);
    // GLib has restored the default actions. The process is ending: a later request
    // changes nothing, and must not kill it before its last records are written.
    for (const int signal : kCloseSignals) std::signal(signal, SIG_IGN);
    state.handler = nullptr;
    g_main_loop_unref(state.main_loop);
    return state.flow.exit_code();
  }

 private:
  // Idle callbacks may outlive a run; the state stays until the loop object goes.
  std::shared_ptr<LoopState> state_;
  util::Sender<UiEvent> sender_;
  std::shared_ptr<GtkWaker> waker_;
};

}  // namespace

std::unique_ptr<EventLoop> create_gtk_event_loop() { return std::make_unique<GtkEventLoop>(); }

}  // namespace vesk_core::platform
