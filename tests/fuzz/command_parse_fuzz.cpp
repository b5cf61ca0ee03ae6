// Fuzz target of parse_command: any input gives a command or an error text that ends
// with its position; accepted commands render and copy.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/byte_text.h"
#include "util/json_reader.h"
#include "wire/command.h"

namespace {

using namespace vesk_core::wire;
using vesk_core::util::JsonReader;

// Reads the digits that end `text`, removing them; false when there are none.
bool take_number(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && text[text.size() - 1 - n] >= '0' && text[text.size() - 1 - n] <= '9') ++n;
  text.remove_suffix(n);
  return n > 0;
}

bool take_suffix(std::string_view& text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return false;
  text.remove_suffix(suffix.size());
  return true;
}

// "... at line {} column {}" with a message before it.
bool ends_with_position(std::string_view text) {
  return take_number(text) && take_suffix(text, " column ") && take_number(text) &&
         take_suffix(text, " at line ") && !text.empty();
}

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vesk_core::util::as_text({data, size});
  auto result = parse_command(text);
  if (!result) {
    if (!ends_with_position(result.error().text)) fail("error text without position", result.error().text);
    return 0;
  }
  // An accepted command is well-formed JSON.
  JsonReader reader(text);
  if (!reader.skip() || !reader.finish()) fail("accepted text that does not read", text);
  const Command copy = *result;
  if (!(copy == *result)) fail("copy differs", text);
  const std::string display = fmt_command(copy);
  const std::string debug = vesk_core::util::debug_string(copy);
  if (display.empty() || debug.empty()) fail("empty text", text);
  return 0;
}
