/*
 * Keeps one click queue and one listener for the process, both made on first use; a click is
 * queued and then announced.
 */
#include "platform/menu_events.h"

namespace vesk_core::platform {

namespace {

struct MenuEvents {
  util::Sender<MenuId> sender;
  util::Receiver<MenuId> receiver;
};

std::function<void()>& menu_activity_listener() {
  static std::function<void()> listener;
  return listener;
}

MenuEvents& menu_events() {
  static MenuEvents events = [] {
    auto [tx, rx] = util::channel<MenuId>();
    return MenuEvents{std::move(tx), std::move(rx)};
  }();
  return events;
}

}  // namespace

util::Sender<MenuId> menu_event_sender() { return menu_events().sender; }
util::Receiver<MenuId>& menu_event_receiver() { return menu_events().receiver; }

void set_menu_activity_listener(std::function<void()> listener) { menu_activity_listener() = std::move(listener); }

void notify_menu_activity() {
  // Without a listener nothing is called, and a reported click simply waits in the queue.
  if (menu_activity_listener()) menu_activity_listener()();
}

void report_menu_click(const MenuId& id) {
  (void)menu_event_sender().send(id);
  // Comes after the send, so that the listener finds the click already queued.
  notify_menu_activity();
}

}  // namespace vesk_core::platform
