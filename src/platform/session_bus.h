// GLib's shared connection to the session bus, for every use of it in the service.
// GLib's default for that connection ends the process (it raises SIGTERM) when the bus
// goes away, as at the end of a desktop session; the service keeps serving its clients
// and sensors then, so the connection is made to stay.
#pragma once

#include <gio/gio.h>

namespace vesk_core::platform {

// A new reference to the shared connection, which no longer ends the process when it
// closes; null with `failure` set when the bus cannot be reached.
GDBusConnection* shared_session_bus(GError** failure);

}  // namespace vesk_core::platform
