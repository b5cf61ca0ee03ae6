#include "vesk/hid_library.h"

#include "util/utf8.h"

#include <hidapi/hidapi.h>

#include <string>

namespace vesk_core::vesk {

namespace {

// The library's texts are wide strings (code points on this system).
std::string utf8_from_wide(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    util::append_utf8(out, static_cast<char32_t>(*text));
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
