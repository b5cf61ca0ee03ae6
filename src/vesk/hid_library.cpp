#include "vesk/hid_library.h"

#include <hidapi/hidapi.h>

#include <string>

namespace vesk_core::vesk {

namespace {

// The library's texts are wide strings (code points on this system).
std::string utf8_from_wide(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    auto c = static_cast<char32_t>(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

Result<void> init_hid_library() {
  if (hid_init() == 0) return {};
  const wchar_t* text = hid_error(nullptr);
  return fail(from_hid_error(text != nullptr ? utf8_from_wide(text) : std::string("hid_init failed")));
}

}  // namespace vesk_core::vesk
