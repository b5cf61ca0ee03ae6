// Outside text echoed into a record: only its first 200 characters and its length, so
// that a client cannot make one record as large as its message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/debug_text.h"

namespace vesk_core::util {

inline constexpr std::size_t kEchoedCharacters = 200;

// The bytes of `text` up to and with its `max_characters`-th character (a byte that is
// not UTF-8 counts as one), all of it when it is shorter.
std::string_view leading_characters(std::string_view text, std::size_t max_characters = kEchoedCharacters);
// What follows a text cut to `head`: "... (5000 bytes)" with the whole length, or
// nothing when nothing was cut.
std::string cut_note(std::string_view text, std::string_view head);
// escape_debug of the text's first 200 characters, then its cut note.
std::string escape_debug_capped(std::string_view text);

// A string from outside as a debug value: quoted like any string, but only its first
// 200 characters, then the cut note.
struct CappedString {
  std::string_view text;
};
void fmt_debug(DebugWriter& w, const CappedString& v);

}  // namespace vesk_core::util
