// The connection to the X display breaking (its server ended, as at a logout): GDK
// ends the process then with status 1, the sensors left sampling and the last log
// records unwritten. Watched, the loss is told instead and the process goes on.
#pragma once

namespace vesk_core::platform {

// Has `lost(data)` called, once, on the main thread inside the Xlib call that found
// the loss; later Xlib calls on the dead connection do nothing. False where GDK's
// display is not X11's.
bool watch_x_display_loss(void (*lost)(void*), void* data);

}  // namespace vesk_core::platform
