/*
 * Turns the data service's JSON answer into a PryxAppInfo and decides from it whether a restart
 * should be asked for. deserialize_pryx_app_info checks the UTF-8, picks the object or the array
 * reader by the kind of the first value, then requires the text to end. One JsonReader is passed
 * by reference through these steps, so each carries on where the one before stopped. The version
 * stays a plain string until pryx_version_supported parses it, so a malformed version is accepted
 * as JSON but counts as unsupported.
 */
#include "pryx/pryx_app_info.h"

#include <charconv>
#include <optional>
#include <vector>

#include "log/log.h"
#include "util/json_reader.h"
#include "util/try.h"
#include "util/utf8.h"

namespace vesk_core::pryx {

namespace {

constexpr std::string_view log_target = "vesk_core::pryx";
constexpr std::string_view kExpected = "struct PryxAppInfo";

using util::JsonKind;
using util::JsonReader;

std::string fault_text(const JsonReader& reader, const util::JsonFault& fault) {
  return util::json_fault_text(reader.text(), fault);
}

std::string_view kind_text(JsonKind kind) {
  switch (kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Boolean: return "boolean";
    case JsonKind::Number: return "number";
    case JsonKind::String: return "string";
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "value";
}

// Reads a value of `want` kind with `read`, or says which kind was found instead.
template <class Read>
auto read_typed(JsonReader& reader, JsonKind want, std::string_view expected, Read read)
    -> util::Expected<typename decltype(read())::value_type, std::string> {
  // The kind is checked before `read` runs, so a mismatch can name both sides: a number given for
  // `version` reports "invalid type: number, expected a string".
  auto kind = reader.peek();
  if (!kind) return util::unexpected(fault_text(reader, kind.error()));
  if (*kind != want) {
    return util::unexpected(fault_text(
        reader, reader.fault_here(fmt::format("invalid type: {}, expected {}", kind_text(*kind), expected))));
  }
  auto value = read();
  if (!value) return util::unexpected(fault_text(reader, value.error()));
  return std::move(*value);
}

util::Expected<PryxAppInfo, std::string> read_object(JsonReader& reader) {
  if (auto opened = reader.begin_object(); !opened) return util::unexpected(fault_text(reader, opened.error()));
  // Optionals tell a key not yet seen from one seen with false or an empty string; the duplicate
  // and missing checks below rest on that.
  std::optional<bool> installed;
  std::optional<std::string> version;
  while (true) {
    auto key = reader.next_key();
    if (!key) return util::unexpected(fault_text(reader, key.error()));
    // A result without a key is the end of the object, while a failed result above is a fault in
    // the text.
    if (!*key) break;
    if (reader.string_equals(**key, "qoSamplingAppInstalled")) {
      if (installed) return util::unexpected(fault_text(reader, reader.fault_here("duplicate field `qoSamplingAppInstalled`")));
      VESK_TRY_BIND(auto value, read_typed(reader, JsonKind::Boolean, "a boolean", [&] { return reader.read_bool(); }));
      installed = value;
    } else if (reader.string_equals(**key, "version")) {
      if (version) return util::unexpected(fault_text(reader, reader.fault_here("duplicate field `version`")));
      VESK_TRY_BIND(auto value, read_typed(reader, JsonKind::String, "a string", [&] { return reader.read_string(); }));
      version = std::move(value);
    } else if (auto skipped = reader.skip(); !skipped) {
      // An ignored key's value must still be consumed, or the next next_key would start in the
      // middle of it; only a malformed one ends the parse here.
      return util::unexpected(fault_text(reader, skipped.error()));
    }
  }
  // The checks run in this order, so an empty object reports `qoSamplingAppInstalled` as the
  // missing field, not `version`.
  if (!installed) return util::unexpected(fault_text(reader, reader.fault_here("missing field `qoSamplingAppInstalled`")));
  if (!version) return util::unexpected(fault_text(reader, reader.fault_here("missing field `version`")));
  return PryxAppInfo{*installed, std::move(*version)};
}

// Reads the positional form, where order replaces the keys. The count in the error is the number
// of elements read before the array ended: [] reports length 0 and [true] reports length 1.
util::Expected<PryxAppInfo, std::string> read_array(JsonReader& reader) {
  if (auto opened = reader.begin_array(); !opened) return util::unexpected(fault_text(reader, opened.error()));
  const auto too_short = [&](int count) {
    return util::unexpected(fault_text(
        reader, reader.fault_here(fmt::format("invalid length {}, expected {} with 2 elements", count, kExpected))));
  };
  auto more = reader.next_element();
  if (!more) return util::unexpected(fault_text(reader, more.error()));
  if (!*more) return too_short(0);
  VESK_TRY_BIND(auto installed, read_typed(reader, JsonKind::Boolean, "a boolean", [&] { return reader.read_bool(); }));
  more = reader.next_element();
  if (!more) return util::unexpected(fault_text(reader, more.error()));
  if (!*more) return too_short(1);
  VESK_TRY_BIND(auto version, read_typed(reader, JsonKind::String, "a string", [&] { return reader.read_string(); }));
  more = reader.next_element();
  if (!more) return util::unexpected(fault_text(reader, more.error()));
  // A third element is refused whatever its kind, unlike an unknown key in the object form.
  if (*more) return util::unexpected(fault_text(reader, reader.fault_here("trailing characters")));
  return PryxAppInfo{installed, std::move(version)};
}

// The code points with Unicode's White_Space property, so a no-break space separates words too,
// while the zero-width space U+200B does not.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The first white-space-separated word; empty when there is none.
std::string_view first_word(std::string_view text) {
  std::size_t begin = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t length = util::decode_utf8_at(text, i, c);
    const bool space = length != 0 && is_unicode_space(c);
    // A byte that does not decode counts as part of a word, and stepping over it by one keeps the
    // loop moving.
    if (length == 0) length = 1;
    // In " 1.13.1 beta" the word begins at 1 and the next space is at 7, so the result is the 6
    // bytes "1.13.1". It is a view into `text` and must not outlive it.
    if (space && begin != std::string_view::npos) return text.substr(begin, i - begin);
    if (!space && begin == std::string_view::npos) begin = i;
    i += length;
  }
  return begin == std::string_view::npos ? std::string_view{} : text.substr(begin);
}

// Digits, optionally after one "+", within 64 bits.
std::optional<std::uint64_t> parse_part(std::string_view part) {
  // std::from_chars accepts no plus sign, so one is removed first; a second one, or a minus, then
  // fails the parse.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part has to be used up, so "1-beta" is refused and not read as 1.
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::string version_text(const PryxVersion& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

}  // namespace

void fmt_debug(util::DebugWriter& w, const PryxAppInfo& info) {
  w.record("PryxAppInfo").field("qoSamplingAppInstalled", info.qoSamplingAppInstalled).field("version", info.version).finish();
}

util::Expected<PryxAppInfo, std::string> deserialize_pryx_app_info(std::string_view json) {
  if (auto invalid = util::utf8_error(json)) return util::unexpected(invalid->text());
  JsonReader reader(json);
  auto kind = reader.peek();
  if (!kind) return util::unexpected(fault_text(reader, kind.error()));
  if (*kind != JsonKind::Object && *kind != JsonKind::Array) {
    return util::unexpected(fault_text(
        reader, reader.fault_here(fmt::format("invalid type: {}, expected {}", kind_text(*kind), kExpected))));
  }
  // Both readers consume the closing bracket on success, which leaves only the text after the
  // value for finish to judge.
  auto info = *kind == JsonKind::Object ? read_object(reader) : read_array(reader);
  if (!info) return info;
  if (auto finished = reader.finish(); !finished) return util::unexpected(fault_text(reader, finished.error()));
  return info;
}

std::optional<PryxVersion> parse_pryx_version(std::string_view version) {
  const std::string_view word = first_word(version);
  if (word.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = word.find('.', start);
    // "1.13.1" splits at offsets 1 and 4 into "1", "13" and "1". Empty pieces are kept, so "1..1"
    // has three parts and fails on the middle one, and "1.13.1." has four and fails on the count.
    parts.push_back(word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  const auto major = parse_part(parts[0]);
  const auto minor = parse_part(parts[1]);
  const auto patch = parse_part(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  return PryxVersion{*major, *minor, *patch};
}

bool pryx_version_supported(const PryxAppInfo& info) {
  const auto version = parse_pryx_version(info.version);
  if (!version) return false;
  // The comparison goes by major, then minor, then patch, as numbers: 1.9.0 is below 1.13.1
  // because 9 is less than 13, and 2.0.0 is above it. A version that did not parse was refused
  // before this without a log line.
  if (*version >= kMinPryxVersion) return true;
  VLOG_INFO("PRYX dataservice version {} is less than the minimum required version {}",
            version_text(*version), version_text(kMinPryxVersion));
  return false;
}

bool pryx_restart_needed(const PryxAppInfo& info) {
  // Once the service knows the application, its version is not looked at, so an old or unreadable
  // version logs nothing here.
  if (info.qoSamplingAppInstalled) {
    VLOG_INFO("PRYX dataservice is already running and knows Vesk is installed, no need to restart");
    return false;
  }
  return pryx_version_supported(info);
}

}  // namespace vesk_core::pryx
