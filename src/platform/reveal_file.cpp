/*
 * Selects a file in the desktop's file manager over the session bus, and opens the file's folder
 * with xdg-open when that fails for whatever reason. show_items makes a blocking call bounded by
 * its timeout, and its error text is dropped, so a caller sees only an error from open_folder.
 */
#include "platform/reveal_file.h"

#include <gio/gio.h>

#include <memory>

#include "platform/session_bus.h"

namespace vesk_core::platform {

namespace {

struct GErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

constexpr int kShowItemsTimeoutMs = 5000;

util::Expected<void, std::string> show_items(const std::filesystem::path& file) {
  // GLib fills this when a call fails; ErrorPtr then frees it once the message has been copied
  // into the string.
  GError* raw = nullptr;
  GDBusConnection* bus = shared_session_bus(&raw);
  if (bus == nullptr) return util::unexpected(std::string(ErrorPtr(raw)->message));
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &raw);
  if (uri == nullptr) {
    g_object_unref(bus);
    return util::unexpected(std::string(ErrorPtr(raw)->message));
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri);
  g_free(uri);
  // g_variant_new uses up the builder and the call takes over the new variant, so only the bus
  // reference and the reply are released here.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs,
      nullptr, &raw);
  g_object_unref(bus);
  if (reply == nullptr) return util::unexpected(std::string(ErrorPtr(raw)->message));
  g_variant_unref(reply);
  return {};
}

// Fixed arguments, no shell; the child is not waited for (nor left as a zombie).
util::Expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  std::string program = "xdg-open";
  std::string argument = folder.string();
  // GLib wants writable char pointers, so the strings are locals that live through the spawn.
  gchar* argv[] = {program.data(), argument.data(), nullptr};
  GError* raw = nullptr;
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &raw)) {
    return util::unexpected(std::string(ErrorPtr(raw)->message));
  }
  return {};
}

}  // namespace

util::Expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(file, error);
  // show_items needs an absolute path, as g_filename_to_uri refuses a relative one; in that case
  // the folder is still tried.
  if (error) absolute = file;
  if (show_items(absolute)) return {};
  return open_folder(absolute.parent_path());
}

}  // namespace vesk_core::platform
