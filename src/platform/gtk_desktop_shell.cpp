// The save dialog and the error box as GTK dialogs on the main thread. None runs a loop
// of its own (gtk_dialog_run): each answers through its "response" signal, and the
// service's event loop, with its close requests, goes on while they are open.
#include <gtk/gtk.h>

#include <memory>

#include "platform/desktop.h"
#include "platform/reveal_file.h"

namespace vesk_core::platform {

namespace {

// The open save dialog and, while it asks, the box asking whether a file may be
// replaced. Owns itself from the dialog's opening to its answer.
struct SaveDialog {
  SaveDialogOptions options;
  SavePathChosen chosen;
  GtkWidget* dialog = nullptr;
  SaveDialog** open_slot = nullptr;  // the shell's pointer to the open dialog
  std::filesystem::path replacing;   // the file the box asks about
  std::optional<std::filesystem::path> answer;
};

// Told once the closed dialog is off the screen, outside any GTK signal.
gboolean tell_chosen(gpointer data) {
  std::unique_ptr<SaveDialog> save(static_cast<SaveDialog*>(data));
  save->chosen(std::move(save->answer));
  return G_SOURCE_REMOVE;
}

void finish(SaveDialog* save, std::optional<std::filesystem::path> answer) {
  *save->open_slot = nullptr;
  save->answer = std::move(answer);
  gtk_widget_destroy(save->dialog);
  g_idle_add(tell_chosen, save);
}

void on_replace_response(GtkDialog* box, gint response, gpointer data) {
  auto* save = static_cast<SaveDialog*>(data);
  gtk_widget_destroy(GTK_WIDGET(box));
  // Not replaced: the save dialog stays for another choice.
  if (response == GTK_RESPONSE_ACCEPT) finish(save, save->replacing);
}

// Asks, in a box above the save dialog, whether the user agrees to replace `path`.
void ask_to_replace(SaveDialog* save, std::filesystem::path path) {
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(save->dialog), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                          "A file named \"%s\" already exists. Do you want to replace it?",
                                          path.filename().c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(box), "_Cancel", GTK_RESPONSE_CANCEL, "_Replace", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CANCEL);
  gtk_window_set_title(GTK_WINDOW(box), gtk_window_get_title(GTK_WINDOW(save->dialog)));
  save->replacing = std::move(path);
  g_signal_connect(box, "response", G_CALLBACK(on_replace_response), save);
  gtk_widget_show(box);
}

void on_save_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* save = static_cast<SaveDialog*>(data);
  gchar* name = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
  if (name == nullptr) return finish(save, std::nullopt);
  std::filesystem::path path(name);
  g_free(name);
  // Without an extension the default one is added, which may name another file.
  if (!save->options.default_extension.empty() && !path.has_extension()) path += "." + save->options.default_extension;
  std::error_code error;
  if (std::filesystem::exists(path, error)) return ask_to_replace(save, std::move(path));
  finish(save, std::move(path));
}

void on_error_box_response(GtkDialog* box, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(box)); }

class GtkDesktopShell final : public DesktopShell {
 public:
  void choose_save_path(const SaveDialogOptions& options, SavePathChosen chosen) override {
    if (open_ != nullptr) {
      gtk_window_present(GTK_WINDOW(open_->dialog));
      return;
    }
    auto* save = new SaveDialog;
    save->options = options;
    save->chosen = std::move(chosen);
    save->open_slot = &open_;
    save->dialog = gtk_file_chooser_dialog_new("Save Diagnostics", nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                               GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(save->dialog);
    gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    for (const FileFilter& entry : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, entry.name.c_str());
      gtk_file_filter_add_pattern(filter, entry.pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // GTK's own question runs a loop of its own; the answer asks instead.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
    g_signal_connect(save->dialog, "response", G_CALLBACK(on_save_response), save);
    open_ = save;
    gtk_window_present(GTK_WINDOW(save->dialog));
  }

  void show_error_box(std::string_view caption, std::string_view text) override {
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            std::string(text).c_str());
    gtk_window_set_title(GTK_WINDOW(box), std::string(caption).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    g_signal_connect(box, "response", G_CALLBACK(on_error_box_response), nullptr);
    gtk_window_present(GTK_WINDOW(box));
  }

  util::Expected<void, std::string> reveal_file(const std::filesystem::path& file) override {
    return reveal_in_file_manager(file);
  }

 private:
  SaveDialog* open_ = nullptr;
};

}  // namespace

bool open_gtk_display(bool x11_only) {
  // Status icons are embedded through X; on Wayland GTK then goes through XWayland.
  if (x11_only) gdk_set_allowed_backends("x11");
  return gtk_init_check(nullptr, nullptr);
}

std::unique_ptr<DesktopShell> create_gtk_desktop_shell() { return std::make_unique<GtkDesktopShell>(); }

}  // namespace vesk_core::platform
