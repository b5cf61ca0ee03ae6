/*
 * Builds a FirmwareVersion from either a version string or the packed fields of a firmware header,
 * and turns it back into display text. Parsing never fails: a part that is missing or unreadable
 * falls back to a default, so a wrong string shows up as zeros or a dev stage and not as an error.
 */
#include "wire/qo/firmware_version.h"

#include <vector>

#include "log/log.h"
#include "util/byte_text.h"
#include "util/split.h"
#include "util/utf8.h"

namespace vesk_core::wire::qo {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::firmware_version";

// A decimal u8: an optional "+", then digits only, at most 255; anything else is 0.
std::uint8_t read_u8(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  unsigned value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value cannot overflow however long the part is: "300"
    // passes 3 and 30, then returns 0 at 300.
    if (value > 255) return 0;
  }
  return static_cast<std::uint8_t>(value);
}

// Only the first letter counts, in either case. A missing or empty part means Release, while any
// other character, a digit included, means Dev.
std::uint8_t stage_of(std::string_view part) {
  if (part.empty()) return static_cast<std::uint8_t>(ReleaseStage::Release);
  switch (part.front()) {
    case 'A': case 'a': return static_cast<std::uint8_t>(ReleaseStage::Alpha);
    case 'B': case 'b': return static_cast<std::uint8_t>(ReleaseStage::Beta);
    case 'F': case 'f': return static_cast<std::uint8_t>(ReleaseStage::Fc);
    case 'R': case 'r': return static_cast<std::uint8_t>(ReleaseStage::Release);
    default: return static_cast<std::uint8_t>(ReleaseStage::Dev);
  }
}

std::string_view without_trailing_nuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

}  // namespace

FirmwareVersion FirmwareVersion::parse(std::string_view version, std::optional<std::string_view> pack_time) {
  if (version.empty() || version == "^No application image" || version == "None" ||
      version == "none") {
    VLOG_WARN("Received {} firmware version string, defaulting to 0.0.0", version);
    return {};
  }
  // At every blank and full stop, adjacent separators giving empty parts.
  const std::vector<std::string_view> parts = util::split_at_any_of(version, " .");
  const auto part = [&](std::size_t i) -> std::optional<std::string_view> {
    if (i < parts.size()) return parts[i];
    return std::nullopt;
  };
  FirmwareVersion v;
  v.maj = read_u8(part(0).value_or("0"));
  v.min = read_u8(part(1).value_or("0"));
  v.release = read_u8(part(2).value_or("0"));
  v.stage = stage_of(part(3).value_or(""));
  v.build = read_u8(part(4).value_or("0"));
  if (pack_time) {
    const std::string_view text = without_trailing_nuls(*pack_time);
    if (!text.empty()) v.pack_time = std::string(text);
  }
  return v;
}

FirmwareVersion FirmwareVersion::from_header(std::uint8_t maj, std::uint8_t min, std::uint16_t release_field,
                                 const std::array<std::uint8_t, 20>& pack_time) {
  FirmwareVersion v;
  v.maj = maj;
  v.min = min;
  // One decimal number packs three values: 2304 is release 2, stage 3 (fc), build 4. The largest
  // field, 65535, gives release 65, so the casts lose nothing, but the stage digit can reach 9 and
  // then shows as "unknown".
  v.release = static_cast<std::uint8_t>(release_field / 1000);
  v.stage = static_cast<std::uint8_t>(release_field % 1000 / 100);
  v.build = static_cast<std::uint8_t>(release_field % 100);
  // The header's bytes need not be valid UTF-8, so they are converted before the padding is cut.
  // Unlike parse, this sets pack_time even when nothing remains.
  const std::string text = util::utf8_lossy(util::as_text(pack_time));
  v.pack_time = std::string(without_trailing_nuls(text));
  return v;
}

std::string_view stage_text(std::uint8_t stage) {
  switch (stage) {
    case 0: return "dev";
    case 1: return "alpha";
    case 2: return "beta";
    case 3: return "fc";
    case 4: return "";
    default: return "unknown";
  }
}

std::string display_text(const FirmwareVersion& v) {
  // A release shows neither build nor pack time: 1.2.3 with build 7 reads "1.2.3", whereas a beta
  // reads "1.2.3 beta 7" plus any pack time.
  if (v.stage == static_cast<std::uint8_t>(ReleaseStage::Release)) {
    return fmt::format("{}.{}.{}", v.maj, v.min, v.release);
  }
  std::string text = fmt::format("{}.{}.{} {} {}", v.maj, v.min, v.release, stage_text(v.stage), v.build);
  if (v.pack_time) {
    text += ' ';
    text += *v.pack_time;
  }
  return text;
}

}  // namespace vesk_core::wire::qo
