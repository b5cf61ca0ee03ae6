// The save dialog and the error box as GTK dialogs, run modally on the main thread.
#include <gtk/gtk.h>

#include "platform/desktop.h"
#include "platform/reveal_file.h"

namespace vesk_core::platform {

namespace {

// Lets a closed dialog disappear from the screen before the caller goes on.
void finish_pending_drawing() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Whether the user agrees to replace `path`, asked in a box above the save dialog.
bool confirm_replace(GtkWidget* parent, const std::filesystem::path& path) {
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE,
                                          "A file named \"%s\" already exists. Do you want to replace it?",
                                          path.filename().c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  const bool replace = gtk_dialog_run(GTK_DIALOG(box)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(box);
  return replace;
}

class GtkDesktopShell final : public DesktopShell {
 public:
  std::optional<std::filesystem::path> choose_save_path(const SaveDialogOptions& options) override {
    GtkWidget* dialog = gtk_file_chooser_dialog_new("Save Diagnostics", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                    nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    for (const FileFilter& entry : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, entry.name.c_str());
      gtk_file_filter_add_pattern(filter, entry.pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The dialog asks before a chosen file is replaced.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    std::optional<std::filesystem::path> chosen;
    while (!chosen && gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      gchar* name = gtk_file_chooser_get_filename(chooser);
      if (name == nullptr) break;
      std::filesystem::path path(name);
      g_free(name);
      if (options.default_extension.empty() || path.has_extension()) {
        chosen = std::move(path);
        continue;
      }
      // The extension makes it another file, which the dialog has not asked about.
      path += "." + options.default_extension;
      std::error_code error;
      if (!std::filesystem::exists(path, error) || confirm_replace(dialog, path)) chosen = std::move(path);
    }
    gtk_widget_destroy(dialog);
    finish_pending_drawing();
    return chosen;
  }

  void show_error_box(std::string_view caption, std::string_view text) override {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    finish_pending_drawing();
  }

  util::Expected<void, std::string> reveal_file(const std::filesystem::path& file) override {
    return reveal_in_file_manager(file);
  }
};

}  // namespace

bool open_gtk_display(bool x11_only) {
  // Status icons are embedded through X; on Wayland GTK then goes through XWayland.
  if (x11_only) gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

std::unique_ptr<DesktopShell> create_gtk_desktop_shell() { return std::make_unique<GtkDesktopShell>(); }

}  // namespace vesk_core::platform
