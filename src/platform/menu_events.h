// The process-wide queue of menu clicks: the desktop layer adds the identifier of
// each clicked item, the tray takes them one at a time.
#pragma once

#include "platform/tray.h"
#include "util/channel.h"

namespace vesk_core::platform {

util::Sender<MenuId> menu_event_sender();
util::Receiver<MenuId>& menu_event_receiver();

}  // namespace vesk_core::platform
