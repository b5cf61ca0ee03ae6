// The connection to the X display breaking (its server ended, as at a logout): GDK
// ends the process then with status 1, the sensors left sampling and the last log
// records unwritten. Watched, the loss is told instead, to end the process in order.
#pragma once

namespace vesk_core::platform {

// Has `lost(data)` called, once, on the main thread inside the Xlib call that found
// the loss. It should end the process and not return: some Xlib calls on the dead
// connection (one that waits for an event) never return. False where GDK's display
// is not X11's.
bool watch_x_display_loss(void (*lost)(void*), void* data);

}  // namespace vesk_core::platform
