// The tray icon as a GTK status icon: shown by notification areas that embed icons
// (XEmbed), with the tooltip that the service changes as problems come and go. Used
// where no StatusNotifierWatcher runs on the session bus.
#include <gtk/gtk.h>

#include "log/log.h"
#include "platform/desktop.h"
#include "platform/gtk_tray_parts.h"
#include "platform/menu_events.h"

namespace vesk_core::platform {

namespace {

constexpr std::string_view log_target = "vesk_core";

// A status icon and its menu; the status-icon calls are marked deprecated by GTK but
// are its only way to an icon with a tooltip in such notification areas.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

struct ClickedItem {
  MenuId id;
  AboutMetadata about;  // shown when the item is the About item
  bool is_about = false;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto& item = *static_cast<ClickedItem*>(data);
  if (item.is_about) show_about_box(item.about);
  report_menu_click(item.id);
}

GtkWidget* build_menu(const TrayMenu& menu) {
  GtkWidget* widget = gtk_menu_new();
  for (const MenuItem& entry : menu.items) {
    GtkWidget* item = entry.kind == MenuItem::Kind::Separator ? gtk_separator_menu_item_new()
                                                               : gtk_menu_item_new_with_label(entry.text.c_str());
    if (entry.kind != MenuItem::Kind::Separator) {
      auto* clicked = new ClickedItem{entry.id, menu.about, entry.kind == MenuItem::Kind::About};
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), clicked,
                            [](gpointer data, GClosure*) { delete static_cast<ClickedItem*>(data); },
                            static_cast<GConnectFlags>(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
  }
  gtk_widget_show_all(widget);
  return widget;
}

void popup(GtkStatusIcon* icon, guint button, guint32 time, gpointer menu) {
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

void on_popup_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer menu) { popup(icon, button, time, menu); }
void on_activate(GtkStatusIcon* icon, gpointer menu) { popup(icon, 1, gtk_get_current_event_time(), menu); }

class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(const TrayMenu& menu, std::string_view tooltip, const IconImage& image)
      : menu_(build_menu(menu)) {
    g_object_ref_sink(menu_);
    GdkPixbuf* pixbuf = pixbuf_of(image);
    icon_ = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    // Not named: naming a shown status icon unrealizes and re-shows its window, which
    // under some panels (xfce4-panel) ends in a Gdk-CRITICAL about unbalanced updates.
    gtk_status_icon_set_title(icon_, menu.about.name.c_str());
    gtk_status_icon_set_tooltip_text(icon_, std::string(tooltip).c_str());
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), menu_);
    g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), menu_);
    gtk_status_icon_set_visible(icon_, TRUE);
  }

  ~GtkTrayIcon() override {
    gtk_status_icon_set_visible(icon_, FALSE);
    g_object_unref(icon_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    // Let the notification area see the icon go before the process ends.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  util::Expected<void, std::string> set_icon(const IconImage& image) override {
    GdkPixbuf* pixbuf = pixbuf_of(image);
    if (pixbuf == nullptr) return util::unexpected(std::string("the image cannot be used as an icon"));
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
    g_object_unref(pixbuf);
    return {};
  }

  util::Expected<void, std::string> set_tooltip(std::string_view text) override {
    gtk_status_icon_set_tooltip_text(icon_, std::string(text).c_str());
    return {};
  }

 private:
  GtkWidget* menu_;
  GtkStatusIcon* icon_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

class GtkTrayIcons final : public TrayIconFactory {
 public:
  util::Expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(const TrayMenu& menu,
                                                                           std::string_view tooltip,
                                                                           const IconImage& image) override {
    // The icon is still made: a panel started later embeds it.
    if (!xembed_tray_present()) {
      VLOG_WARN("No notification area found: neither a StatusNotifierWatcher on the session bus nor an XEmbed "
                "system tray on display {}; the service runs on without a visible icon",
                gdk_display_get_name(gdk_display_get_default()));
    }
    return std::unique_ptr<TrayIcon>(std::make_unique<GtkTrayIcon>(menu, tooltip, image));
  }
};

}  // namespace

std::unique_ptr<TrayIconFactory> create_gtk_tray_icons() { return std::make_unique<GtkTrayIcons>(); }

}  // namespace vesk_core::platform
