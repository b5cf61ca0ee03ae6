/*
 * Shortens text by whole characters rather than bytes and, when something was cut, adds the full
 * length in bytes.
 */
#include "util/capped_text.h"

#include <fmt/format.h>

namespace vesk_core::util {

std::string_view leading_characters(std::string_view text, std::size_t max_characters) {
  std::size_t characters = 0;
  std::size_t rest = 0;  // continuation bytes the character begun last may still take
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A continuation byte that no character is waiting for falls through and counts as a character
    // itself.
    if ((byte & 0xC0) == 0x80 && rest > 0) {
      --rest;
      continue;
    }
    // Tested only when the next character begins, so the last one keeps its continuation bytes:
    // with a limit of 2, "aéb" is cut at index 3, after both bytes of "é".
    if (characters == max_characters) return text.substr(0, i);
    ++characters;
    rest = byte >= 0xF0 && byte < 0xF8 ? 3 : byte >= 0xE0 && byte < 0xF0 ? 2 : byte >= 0xC0 && byte < 0xE0 ? 1 : 0;
  }
  return text;
}

std::string cut_note(std::string_view text, std::string_view head) {
  if (head.size() == text.size()) return {};
  return fmt::format("... ({} bytes)", text.size());
}

std::string escape_debug_capped(std::string_view text) {
  const std::string_view head = leading_characters(text);
  return escape_debug(head) + cut_note(text, head);
}

void fmt_debug(DebugWriter& w, const CappedString& v) {
  const std::string_view head = leading_characters(v.text);
  w.quoted(head);
  w.raw(cut_note(v.text, head));
}

}  // namespace vesk_core::util
