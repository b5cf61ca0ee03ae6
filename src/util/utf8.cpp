/*
 * Decodes, encodes and checks UTF-8. check_at holds the rules for a well-formed sequence, and both
 * decode_utf8_at and utf8_error rely on it, so they accept the same texts. utf8_lossy copies what
 * decodes and replaces the rest.
 */
#include "util/utf8.h"

#include <fmt/format.h>

namespace vesk_core::util {

namespace {

// Length of the sequence that the lead byte begins, 0 for a byte that cannot lead.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms; above F4 the code point
  // would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `b` may follow `lead` as the second byte (excludes overlong forms,
// surrogates and code points above U+10FFFF).
bool valid_second(unsigned char lead, unsigned char b) {
  switch (lead) {
    // For example, E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell
    // the surrogate U+D800.
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

// Checks the sequence at text[i]: its length when complete and valid; otherwise 0 with
// `bad_len` the invalid length (absent when the text ends inside the sequence).
std::size_t check_at(std::string_view text, std::size_t i, std::optional<std::size_t>& bad_len) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t len = sequence_length(lead);
  if (len == 0) {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Tested before the byte is read; the bytes so far were valid, so more input could still
    // complete the sequence.
    if (i + k >= text.size()) {
      bad_len.reset();
      return 0;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    const bool ok = k == 1 ? valid_second(lead, b) : (b & 0xC0) == 0x80;
    if (!ok) {
      // Counts the bytes before the offending one, which may itself begin a new sequence: E2 82 41
      // gives 2.
      bad_len = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::size_t decode_utf8_at(std::string_view text, std::size_t i, char32_t& code_point) {
  std::optional<std::size_t> bad_len;
  const std::size_t len = check_at(text, i, bad_len);
  if (len == 0) return 0;
  const auto lead = static_cast<unsigned char>(text[i]);
  // Indexed by sequence length; keeps the lead byte's payload bits. For E2 82 AC that is 2, then
  // 0x82, then 0x20AC as six bits are added each time.
  static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = lead & lead_mask[len];
  for (std::size_t k = 1; k < len; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  code_point = c;
  return len;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so the output stays well-formed
  // whatever is passed in.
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

std::string Utf8Error::text() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::optional<std::size_t> bad_len;
    const std::size_t len = check_at(text, i, bad_len);
    // Everything before i has passed the check, so i is the length of the valid prefix.
    if (len == 0) return Utf8Error{i, bad_len};
    i += len;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: each replaced byte grows to three.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    const std::size_t length = decode_utf8_at(bytes, i, c);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Steps by one byte, not by the invalid length utf8_error would report, so E2 82 41 gives
      // two replacements and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace vesk_core::util
