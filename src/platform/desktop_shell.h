// What the service asks of the user's desktop besides the tray: a save dialog, an
// error message box, and showing a file in the file manager.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace vesk_core::platform {

struct FileFilter {
  std::string name;     // "Zip Files (*.zip)"
  std::string pattern;  // "*.zip"
};

struct SaveDialogOptions {
  std::string default_name;
  std::vector<FileFilter> filters;
  // Appended (after a ".") to a chosen name without extension.
  std::string default_extension;
};

// Told the path the user chose; nothing when cancelled or when no dialog can be shown.
using SavePathChosen = std::function<void(std::optional<std::filesystem::path>)>;

// The dialogs run no loop of their own: each call returns at once, and what the user
// does comes later through the main thread's event loop, which goes on meanwhile (a
// close request ends the service whatever dialog is open).
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // Opens the save dialog; `chosen` is called once, on the main thread, when the
  // user's part is over. While one is open, another request raises it and is dropped.
  virtual void choose_save_path(const SaveDialogOptions& options, SavePathChosen chosen) = 0;
  // An error box with an OK button, which closes it.
  virtual void show_error_box(std::string_view caption, std::string_view text) = 0;
  // Opens a file-manager window on the file without waiting for it; the error is
  // the system's text.
  virtual util::Expected<void, std::string> reveal_file(const std::filesystem::path& file) = 0;
};

}  // namespace vesk_core::platform
