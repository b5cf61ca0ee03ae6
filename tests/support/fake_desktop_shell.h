// A desktop for tests: answers the save dialog with a prepared path (or cancels), at
// once or when told to, and records every dialog, error box and file shown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop_shell.h"

namespace vesk_test {

class FakeDesktopShell final : public vesk_core::platform::DesktopShell {
 public:
  // What the save dialog answers; nothing: the user cancels.
  std::optional<std::filesystem::path> chosen_path;
  // Keeps the dialog open until answer() is called.
  bool answer_later = false;
  // Makes reveal_file fail with this text.
  std::optional<std::string> reveal_error;

  std::vector<vesk_core::platform::SaveDialogOptions> dialogs;
  std::vector<std::pair<std::string, std::string>> error_boxes;  // caption, text
  std::vector<std::filesystem::path> revealed;

  void choose_save_path(const vesk_core::platform::SaveDialogOptions& options,
                        vesk_core::platform::SavePathChosen chosen) override {
    dialogs.push_back(options);
    pending_ = std::move(chosen);
    if (!answer_later) answer();
  }
  // The open dialog answers with chosen_path.
  void answer() {
    if (auto chosen = std::exchange(pending_, nullptr)) chosen(chosen_path);
  }
  void show_error_box(std::string_view caption, std::string_view text) override {
    error_boxes.emplace_back(std::string(caption), std::string(text));
  }
  vesk_core::util::Expected<void, std::string> reveal_file(const std::filesystem::path& file) override {
    revealed.push_back(file);
    if (reveal_error) return vesk_core::util::unexpected(*reveal_error);
    return {};
  }

 private:
  vesk_core::platform::SavePathChosen pending_;
};

}  // namespace vesk_test
