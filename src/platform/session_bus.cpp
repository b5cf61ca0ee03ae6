/*
 * Fetches GLib's shared session connection and clears its exit-on-close flag before handing out
 * the reference.
 */
#include "platform/session_bus.h"

namespace vesk_core::platform {

GDBusConnection* shared_session_bus(GError** failure) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, failure);
  if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

}  // namespace vesk_core::platform
