// The process-wide queue of menu clicks: the desktop layer adds the identifier of
// each clicked item, the tray takes them one at a time.
#pragma once

#include <functional>

#include "platform/tray.h"
#include "util/channel.h"

namespace vesk_core::platform {

util::Sender<MenuId> menu_event_sender();
util::Receiver<MenuId>& menu_event_receiver();

// Main thread only: the running event loop listens for clicks added to the queue.
void set_menu_activity_listener(std::function<void()> listener);
void notify_menu_activity();
// Main thread only: queues the click and wakes the running loop for it.
void report_menu_click(const MenuId& id);

}  // namespace vesk_core::platform
