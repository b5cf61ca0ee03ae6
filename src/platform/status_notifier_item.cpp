// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu on the
// session bus: the notification areas of most desktops host these, on Wayland too,
// so GTK needs no X11 for them. The item registers with the watcher whenever one
// appears (a panel that restarts brings a new one), also on a new session bus after the
// old one went away.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/desktop.h"
#include "platform/gtk_tray_parts.h"
#include "platform/menu_events.h"
#include "platform/session_bus.h"
#include "util/try.h"

namespace vesk_core::platform {

namespace {

constexpr std::string_view log_target = "vesk_core";

// Also the watcher's interface name: on_watcher_appeared passes it both as the destination and as
// the interface of its call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
// Calls to the bus at start-up wait no longer than this.
constexpr int kCallTimeoutMs = 2000;
// How often a new session bus is looked for once the old one went away.
constexpr guint kNewBusPollMs = 2000;

// GDBus checks incoming calls against this description, so a property listed here needs a value of
// the same type from item_property. A property that item_property does not name is answered with
// an empty string, which fits only type "s".
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The argument types here have to agree with the g_variant_get and g_variant_new formats in
// handle_menu_call. None of these signals is sent, because the entries and their properties stay
// fixed for the life of the item.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// The session bus, when one is named: no bus is started for us (GIO would launch one
// through X otherwise). Nothing when there is none or it cannot be reached.
GDBusConnection* session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code error;
  // A variable that is set but empty counts as unset. With XDG_RUNTIME_DIR at /run/user/1000 the
  // test looks for a socket at /run/user/1000/bus; the error_code overload turns a missing path
  // into plain false instead of an exception.
  const bool named = (address != nullptr && *address != '\0') ||
                     (runtime != nullptr && *runtime != '\0' &&
                      std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", error));
  if (!named) return nullptr;
  GError* failure = nullptr;
  GDBusConnection* bus = shared_session_bus(&failure);
  if (bus == nullptr) {
    VLOG_DEBUG("No session bus: {}", failure->message);
    g_error_free(failure);
  }
  return bus;
}

// A connection of our own to the session bus at the address the session names, as a
// restarted bus listens on; nothing while no bus answers there.
GDBusConnection* new_session_bus_connection() {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string address;
  // The named address wins and the runtime directory is used only without it. Whether the socket
  // exists is not checked first, as a failed connect gives the same null.
  if (named != nullptr && *named != '\0') {
    address = named;
  } else if (runtime != nullptr && *runtime != '\0') {
    address = fmt::format("unix:path={}/bus", runtime);
  } else {
    return nullptr;
  }
  // Both flags are needed: the first makes us the side that authenticates, the second makes GDBus
  // greet the bus, without which the connection gets no unique name and the bus refuses its calls.
  const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  // The error is dropped because look_for_new_bus comes here every two seconds, and a failed
  // connect is the normal case until the bus is back.
  return g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
}

// The icon as the item's pixmaps: ARGB, 32 bits a pixel, in network byte order.
GVariant* pixmaps_of(const IconImage& image) {
  std::vector<std::uint8_t> argb(image.rgba.size());
  // Alpha moves from last to first: a pixel stored as 10, 20, 30, 255 becomes 255, 10, 20, 30.
  // Writing single bytes gives network order on any machine. The bound i + 3 keeps a size that is
  // not a multiple of four from being read past its end.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add_value(
      &pixmaps, g_variant_new("(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1)));
  return g_variant_builder_end(&pixmaps);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Menu labels mark a mnemonic with "_"; ours have none, so a "_" is doubled.
std::string menu_label(std::string_view text) {
  // "my_app" becomes "my__app", which the host shows as "my_app" again.
  std::string label;
  for (const char c : text) {
    label += c;
    if (c == '_') label += '_';
  }
  return label;
}

// One icon on the bus. The program drives it through set_icon and set_tooltip, GDBus and the main
// loop through static callbacks that get `this` as data, so what was registered with `this` has to
// be undone before the object dies. When the bus closes, on_bus_closed starts a poll;
// look_for_new_bus ends it and publishes again from the stored icon, tooltip and name.
class StatusNotifierItem final : public TrayIcon {
 public:
  // Takes over the caller's reference to `bus`. Nothing is exported yet: publish does that, as it
  // can report a failure.
  StatusNotifierItem(GDBusConnection* bus, const TrayMenu& menu, std::string_view tooltip, const IconImage& image)
      : bus_(bus), menu_(menu), tooltip_(tooltip), icon_(image) {
    static int items = 0;
    // The counter keeps several icons of one process apart: process 4321 gives
    // org.kde.StatusNotifierItem-4321-1, then the same name ending in 2.
    bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++items);
    closed_handler_ = g_signal_connect(bus_, "closed", G_CALLBACK(on_bus_closed), this);
  }

  ~StatusNotifierItem() override {
    // The timer's data is this object; left running, it would call look_for_new_bus on freed
    // memory.
    if (bus_poll_ != 0) g_source_remove(bus_poll_);
    leave_bus();
    // On a closed connection there is no name left to release: the bus dropped it together with
    // the connection.
    if (closed_) {
      g_object_unref(bus_);
      return;
    }
    // The watcher sees the name go and takes the icon out of the notification area.
    GVariant* released = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "ReleaseName",
                                                     g_variant_new("(s)", bus_name_.c_str()), nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (released != nullptr) g_variant_unref(released);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  // Exports the two objects, takes the item's bus name and registers when a watcher runs.
  util::Expected<void, std::string> publish() {
    // The order matters: objects first, then the name, then the watch. A watcher that hears of the
    // item may read its properties at once, and by then they have to be there.
    for (const auto& [xml, path] : {std::pair{kItemXml, kItemPath}, std::pair{kMenuXml, kMenuPath}}) {
      GError* failure = nullptr;
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &failure);
      if (node == nullptr) return fail("the item's interface", failure);
      static const GDBusInterfaceVTable vtable{on_method_call, on_get_property, nullptr, {}};
      const guint id =
          g_dbus_connection_register_object(bus_, path, node->interfaces[0], &vtable, this, nullptr, &failure);
      // GDBus keeps its own reference to the interface it registered, so the parsed tree can go
      // here, before the check, and is freed on both paths.
      g_dbus_node_info_unref(node);
      if (id == 0) return fail(path, failure);
      objects_.push_back(id);
    }
    GError* failure = nullptr;
    // 4: do not queue; the name is ours alone (pid and counter).
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", bus_name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &failure);
    if (reply == nullptr) return fail(bus_name_, failure);
    g_variant_unref(reply);
    // The callback also runs when the watcher already owns its name, so one path covers a panel
    // that was there before us and one that starts later. No handler for a vanished watcher is
    // needed, as the next appearance registers anew.
    watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                            nullptr, this, nullptr);
    return {};
  }

  util::Expected<void, std::string> set_icon(const IconImage& image) override {
    // The buffer must hold exactly four bytes a pixel: 22 by 22 needs 1936. Widening the width
    // first has the product computed in size_t rather than in the width's own type. A refused
    // image leaves the current icon in place.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
      return util::unexpected(std::string("the image cannot be used as an icon"));
    }
    icon_ = image;
    // The signal carries no picture; the host answers it by reading IconPixmap again, so icon_ has
    // to be set before. With the bus gone nothing is sent, and the next publish shows the stored
    // icon.
    emit(kItemPath, kItemInterface, "NewIcon", nullptr);
    return {};
  }

  util::Expected<void, std::string> set_tooltip(std::string_view text) override {
    tooltip_ = text;
    emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
    return {};
  }

 private:
  // Takes ownership of `failure`, which may be null; the message is copied into the text before
  // the error is freed.
  static util::Expected<void, std::string> fail(std::string_view what, GError* failure) {
    std::string text = fmt::format("Failed to publish the tray icon on the session bus ({}): {}", what,
                                   failure != nullptr ? failure->message : "unknown error");
    if (failure != nullptr) g_error_free(failure);
    return util::unexpected(std::move(text));
  }

  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    if (closed_) return;
    GError* failure = nullptr;
    // With no destination the signal is a broadcast. A failure is only logged, since the new value
    // stays stored for the next property read.
    if (!g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, parameters, &failure)) {
      VLOG_DEBUG("Tray signal {} not sent: {}", signal, failure->message);
      g_error_free(failure);
    }
  }

  // Undoes on the current bus_ what was set up there with `this` as data. It has to run while
  // bus_, closed_handler_ and the ids still belong together, and once per connection, since
  // closed_handler_ is not reset.
  void leave_bus() {
    g_signal_handler_disconnect(bus_, closed_handler_);
    // Zeroing watch_ matters when publish fails on a new bus before it sets a watch: the next
    // leave_bus would otherwise unwatch an id that is already gone.
    if (watch_ != 0) g_bus_unwatch_name(std::exchange(watch_, 0));
    for (const guint id : objects_) g_dbus_connection_unregister_object(bus_, id);
    objects_.clear();
  }

  // The session went (a logout, a bus that ended): with it the notification area and
  // the icon in it. The service goes on; changes of the icon wait for a new bus.
  static void on_bus_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (self->closed_) return;
    self->closed_ = true;
    VLOG_WARN("The session bus went away ({}): the tray icon is gone until a session bus comes back; the service "
              "runs on",
              error != nullptr ? error->message : "closed");
    // bus_ keeps its reference to the dead connection until look_for_new_bus replaces it, so
    // leave_bus can still disconnect from it.
    self->bus_poll_ = g_timeout_add(kNewBusPollMs, look_for_new_bus, self);
  }

  // A restarted bus: the item is published there and registers once its watcher runs.
  static gboolean look_for_new_bus(gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    GDBusConnection* bus = new_session_bus_connection();
    if (bus == nullptr) return G_SOURCE_CONTINUE;
    // Returning G_SOURCE_REMOVE destroys this timer; a stale id here would make the destructor
    // remove a source that no longer exists.
    self->bus_poll_ = 0;
    // The old handler, watch and object ids belong to the old connection, so they are undone
    // before bus_ lets go of it and changes.
    self->leave_bus();
    g_object_unref(self->bus_);
    self->bus_ = bus;
    self->closed_ = false;
    self->closed_handler_ = g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), self);
    if (auto published = self->publish(); !published) {
      VLOG_WARN("{}", published.error());
    } else {
      VLOG_INFO("A session bus is back: the tray icon is published on it");
    }
    return G_SOURCE_REMOVE;
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    // Asynchronous, so a slow watcher does not hold up the main loop. The data for on_registered
    // is null because the reply may come after this item was destroyed; on_registered must not
    // come to need the item.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallTimeoutMs, nullptr, on_registered, nullptr);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* failure = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &failure);
    if (reply != nullptr) {
      g_variant_unref(reply);
      VLOG_DEBUG("Tray icon registered with the StatusNotifierWatcher");
      return;
    }
    VLOG_WARN("The StatusNotifierWatcher did not take the tray icon: {}", failure->message);
    g_error_free(failure);
  }

  // The four parts are icon name, icon pixmaps, title and text; our tooltip goes into the title
  // and the rest stays empty.
  GVariant* tooltip_value() const {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), tooltip_.c_str(), "");
  }

  // The values are returned floating and GDBus takes them over, so nothing here releases them.
  GVariant* item_property(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("vesk-core");
    if (name == "Title") return g_variant_new_string(menu_.about.name.c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconPixmap") return pixmaps_of(icon_);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
    if (name == "ToolTip") return tooltip_value();
    // Left-click opens the menu as well: the item has nothing else to do.
    if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the icon, overlay and attention names and paths
  }

  GVariant* menu_property(std::string_view name) const {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // An empty list of names asks for all properties. With only "label" in the list, "label" is
  // wanted and "visible" is not.
  static gboolean wanted(GVariant* names, const char* name) {
    if (g_variant_n_children(names) == 0) return TRUE;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const gchar* wanted_name = nullptr;
      g_variant_get_child(names, i, "&s", &wanted_name);
      if (g_strcmp0(wanted_name, name) == 0) return TRUE;
    }
    return FALSE;
  }

  // Menu entries have ids 1 to n in menu order; 0 is the root.
  bool has_entry(gint32 id) const { return id >= 1 && static_cast<std::size_t>(id) <= menu_.items.size(); }

  // The id has to be 0 or pass has_entry, as the index below is not checked; id 3 reads
  // menu_.items[2]. A separator asked only for "label" gives an empty dictionary, not an error.
  GVariant* entry_properties(gint32 id, GVariant* names) const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(names, "children-display")) {
        g_variant_builder_add(&properties, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
      return g_variant_builder_end(&properties);
    }
    const MenuItem& item = menu_.items[static_cast<std::size_t>(id) - 1];
    if (item.kind == MenuItem::Kind::Separator) {
      if (wanted(names, "type")) g_variant_builder_add(&properties, "{sv}", "type", g_variant_new_string("separator"));
    } else {
      if (wanted(names, "label")) {
        g_variant_builder_add(&properties, "{sv}", "label", g_variant_new_string(menu_label(item.text).c_str()));
      }
      if (wanted(names, "enabled")) g_variant_builder_add(&properties, "{sv}", "enabled", g_variant_new_boolean(TRUE));
    }
    if (wanted(names, "visible")) g_variant_builder_add(&properties, "{sv}", "visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&properties);
  }

  // The menu is flat, so only the root has children, and each is laid out with depth 0. With three
  // entries, id 0 and depth -1 (all levels) give children 1, 2 and 3, while id 0 and depth 0 give
  // the root alone.
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (std::size_t i = 1; i <= menu_.items.size(); ++i) {
        g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i), 0, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, entry_properties(id, names), &children);
  }

  // A click on an entry: About opens its box at once; every click goes to the tray.
  void clicked(gint32 id) const {
    // Callers have to check has_entry first. A click that a host sends for a separator is dropped
    // below.
    const MenuItem& item = menu_.items[static_cast<std::size_t>(id) - 1];
    if (item.kind == MenuItem::Kind::Separator) return;
    if (item.kind == MenuItem::Kind::About) show_about_box(menu_.about);
    // This is the MenuItem's own id, not the position the host sent.
    report_menu_click(item.id);
  }

  // Each path answers the invocation once, and the answer gives it up: neither it nor strings
  // borrowed from `parameters` may be used afterwards.
  void handle_menu_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view name = method;
    if (name == "GetLayout") {
      gint32 parent = 0;
      gint32 depth = 0;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      if (parent != 0 && !has_entry(parent)) {
        g_variant_unref(names);
        return no_such_entry(invocation, parent);
      }
      GVariant* tree = layout(parent, depth, names);
      g_variant_unref(names);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", kRevision, tree));
    }
    if (name == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      GVariantBuilder found;
      g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
      for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        // Ids that name no entry are left out: for ids 2 and 9 in a menu of three, only 2 comes
        // back.
        if (id == 0 || has_entry(id)) g_variant_builder_add(&found, "(i@a{sv})", id, entry_properties(id, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
    }
    if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* property = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &property);
      GVariant* value = nullptr;
      if (id == 0 || has_entry(id)) {
        // An empty list makes wanted accept every name, so `all` holds each property the entry
        // has. Both values start out floating, and ref_sink makes them ours to release.
        GVariant* every_name = g_variant_ref_sink(g_variant_new_strv(nullptr, 0));
        GVariant* all = g_variant_ref_sink(entry_properties(id, every_name));
        value = g_variant_lookup_value(all, property, nullptr);
        g_variant_unref(all);
        g_variant_unref(every_name);
      }
      // Null covers both an unknown entry and a property the entry lacks, such as "label" on a
      // separator.
      if (value == nullptr) {
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "entry %d has no property %s", id, property);
      }
      return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
    if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!has_entry(id)) return no_such_entry(invocation, id);
      // Compared before the reply, because `event` points into the call's parameters, which may be
      // freed with the invocation. Events other than a click are accepted and ignored.
      const bool click = g_strcmp0(event, "clicked") == 0;
      // The host gets its answer before the click runs, so what the click starts cannot hold the
      // host up.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (click) clicked(id);
      return;
    }
    if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      // Clicks are gathered and run after the reply, in the order sent. For clicks on 2, 9 and 1
      // in a menu of three, the reply lists 9 as an error, then 2 and 1 are run.
      std::vector<gint32> clicks;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (!has_entry(id)) {
          g_variant_builder_add(&errors, "i", id);
        } else if (g_strcmp0(event, "clicked") == 0) {
          clicks.push_back(id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
      for (const gint32 clicked_id : clicks) clicked(clicked_id);
      return;
    }
    // False tells the host that the layout it already has still holds.
    if (name == "AboutToShow") return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    if (name == "AboutToShowGroup") {
      return g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    }
    // GDBus itself refuses methods that kMenuXml does not declare, so this answers one declared
    // there without a branch above.
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }

  static void no_such_entry(GDBusMethodInvocation* invocation, gint32 id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu entry %d", id);
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             gpointer data) {
    auto* self = static_cast<StatusNotifierItem*>(data);
    if (g_strcmp0(interface, kMenuInterface) == 0) return self->handle_menu_call(method, parameters, invocation);
    // ContextMenu, Activate, SecondaryActivate, Scroll: the host shows the menu itself.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* property, GError**, gpointer data) {
    const auto* self = static_cast<const StatusNotifierItem*>(data);
    return g_strcmp0(interface, kMenuInterface) == 0 ? self->menu_property(property)
                                                     : self->item_property(property);
  }

  // The menu never changes.
  static constexpr guint32 kRevision = 1;

  // Holds one reference, released by the destructor or when look_for_new_bus swaps the connection.
  GDBusConnection* bus_;
  TrayMenu menu_;
  std::string tooltip_;
  IconImage icon_;
  std::string bus_name_;
  // These ids count only on the current bus_, so leave_bus empties the list before another
  // connection takes over.
  std::vector<guint> objects_;
  guint watch_ = 0;
  gulong closed_handler_ = 0;
  // True from on_bus_closed until look_for_new_bus gets a connection. Meanwhile emit sends nothing
  // and the destructor skips releasing the name.
  bool closed_ = false;
  guint bus_poll_ = 0;  // looks for a new bus while the old one is gone
};

class StatusNotifierIcons final : public TrayIconFactory {
 public:
  explicit StatusNotifierIcons(GDBusConnection* bus) : bus_(bus) {}
  ~StatusNotifierIcons() override { g_object_unref(bus_); }

  util::Expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(const TrayMenu& menu,
                                                                           std::string_view tooltip,
                                                                           const IconImage& image) override {
    // The item's destructor drops one reference, so it is given one of its own; the factory may
    // then go before or after its icons.
    auto item = std::make_unique<StatusNotifierItem>(G_DBUS_CONNECTION(g_object_ref(bus_)), menu, tooltip, image);
    VESK_TRY(item->publish());
    return std::unique_ptr<TrayIcon>(std::move(item));
  }

 private:
  GDBusConnection* bus_;
};

}  // namespace

// Checks that a session bus is there and that the watcher's name has an owner right now. Null
// tells the caller that no such host was found.
std::unique_ptr<TrayIconFactory> find_status_notifier_host() {
  GDBusConnection* bus = session_bus();
  if (bus == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  // Stays false when the call fails or times out, so a bus that does not answer counts as one
  // without a watcher.
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (!owned) {
    g_object_unref(bus);
    return nullptr;
  }
  // The reference from session_bus moves into the factory, whose destructor drops it.
  return std::make_unique<StatusNotifierIcons>(bus);
}

}  // namespace vesk_core::platform
