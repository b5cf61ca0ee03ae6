/*
 * Builds a relative archive name from a file's path, part by part.
 */
#include "save_diagnostics/entry_name.h"

namespace vesk_core::save_diagnostics {

std::string diagnostics_entry_name(const std::filesystem::path& file) {
  std::string name;
  for (const auto& part : file.lexically_normal().relative_path()) {
    const std::string text = part.string();
    // Normalizing keeps the leading ".." of a relative path, so "../a.log" becomes "a.log" only
    // here.
    if (text.empty() || text == "." || text == "..") continue;
    if (!name.empty()) name += '/';
    for (const char c : text) {
      if (c == ':') {
        name += "-drive";
      } else {
        name += c;
      }
    }
  }
  return name;
}

}  // namespace vesk_core::save_diagnostics
