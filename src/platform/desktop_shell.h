// What the service asks of the user's desktop besides the tray: a save dialog, an
// error message box, and showing a file in the file manager.
#pragma once

#include <filesystem>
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

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
  // The path the user chose; nothing when cancelled or when no dialog can be shown.
  virtual std::optional<std::filesystem::path> choose_save_path(const SaveDialogOptions& options) = 0;
  // A modal error box with an OK button; returns once it is closed.
  virtual void show_error_box(std::string_view caption, std::string_view text) = 0;
  // Opens a file-manager window on the file without waiting for it; the error is
  // the system's text.
  virtual util::Expected<void, std::string> reveal_file(const std::filesystem::path& file) = 0;
};

}  // namespace vesk_core::platform
