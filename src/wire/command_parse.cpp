// Reading a client command from its JSON text.
//
// The whole text is read and checked first; the command's entries (or elements) are
// kept as spans of the text and decoded into typed fields once the variant is known,
// after the closing bracket. Faults found while decoding are reported at that point.
#include <array>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/capped_text.h"
#include "util/float_text.h"
#include "util/json_reader.h"
#include "wire/command.h"

namespace vesk_core::server {

using util::JsonFault;
using util::JsonKind;
using util::JsonNumber;
using util::JsonReader;
using util::JsonResult;
using util::JsonSpan;
using util::json_fault_text;

namespace {

// A fault found while decoding: its text, without a position.
using Decoded = util::Expected<void, std::string>;

Decoded fail(std::string message) { return util::unexpected(std::move(message)); }

template <class T>
Decoded fail(JsonResult<T>&& result) {
  return util::unexpected(std::move(result).error().message);
}

// An object entry kept for decoding; `name` is the field name it matched.
struct NamedValue {
  std::string_view name;
  JsonSpan value;
};

constexpr std::size_t kMaxFields = 5;

// The entries of a record's object, or the elements of its array.
struct Collected {
  bool array_form = false;
  std::vector<NamedValue> entries;
  std::array<JsonSpan, kMaxFields> elements{};
  std::size_t element_count = 0;

  void add_element(JsonSpan span) {
    if (element_count < kMaxFields) elements[element_count] = span;
    ++element_count;
  }
};

// ---- What was found, for invalid-type and invalid-value faults.

std::string integer_text(const JsonNumber& n) {
  if (const auto* u = std::get_if<std::uint64_t>(&n)) return fmt::format("integer `{}`", *u);
  if (const auto* i = std::get_if<std::int64_t>(&n)) return fmt::format("integer `{}`", *i);
  std::string out = "floating point `";
  util::append_shortest_f64(out, std::get<double>(n));
  out += '`';
  return out;
}

std::string found_text(const JsonReader& doc, JsonSpan span) {
  switch (span.kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Boolean:
      return doc.text()[span.begin] == 't' ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number: return integer_text(doc.number_at(span));
    case JsonKind::String: return "string " + util::debug_string(util::CappedString{doc.string_at(span)});
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "map";
}

std::string invalid_type(const std::string& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

Decoded fail_type(const JsonReader& doc, JsonSpan span, std::string_view expected) {
  return fail(invalid_type(found_text(doc, span), expected));
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

template <std::size_t N>
std::string unknown_variant(std::string_view given, const std::array<std::string_view, N>& names) {
  // The given name is outside input: escaped, so that it cannot forge log lines, and cut.
  std::string out = fmt::format("unknown variant `{}`, expected one of ", util::escape_debug_capped(given));
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
  }
  return out;
}

// ---- Field values.

template <class Int>
Decoded integer_from(const JsonNumber& n, Int& out, std::string_view expected) {
  using Limits = std::numeric_limits<Int>;
  if (const auto* u = std::get_if<std::uint64_t>(&n)) {
    if (*u > static_cast<std::uint64_t>(Limits::max())) {
      return fail(fmt::format("invalid value: {}, expected {}", integer_text(n), expected));
    }
    out = static_cast<Int>(*u);
    return {};
  }
  if (const auto* i = std::get_if<std::int64_t>(&n)) {
    if (*i < static_cast<std::int64_t>(Limits::min())) {
      return fail(fmt::format("invalid value: {}, expected {}", integer_text(n), expected));
    }
    out = static_cast<Int>(*i);
    return {};
  }
  return fail(invalid_type(integer_text(n), expected));
}

template <class Int>
Decoded decode_integer(const JsonReader& doc, JsonSpan span, Int& out, std::string_view expected) {
  if (span.kind != JsonKind::Number) return fail_type(doc, span, expected);
  return integer_from(doc.number_at(span), out, expected);
}

Decoded decode(const JsonReader& doc, JsonSpan span, std::uint8_t& out) {
  return decode_integer(doc, span, out, "u8");
}
Decoded decode(const JsonReader& doc, JsonSpan span, std::uint32_t& out) {
  return decode_integer(doc, span, out, "u32");
}

Decoded decode(const JsonReader& doc, JsonSpan span, std::string& out) {
  if (span.kind != JsonKind::String) return fail_type(doc, span, "a string");
  out = doc.string_at(span);
  return {};
}

// Samples straight from the text into the list.
Decoded decode(const JsonReader& doc, JsonSpan span, std::vector<std::int16_t>& out) {
  if (span.kind != JsonKind::Array) return fail_type(doc, span, "a sequence");
  JsonReader reader(doc.text(), span);
  if (auto open = reader.begin_array(); !open) return fail(std::move(open));
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(std::move(more));
    if (!*more) return {};
    auto kind = reader.peek();
    if (!kind) return fail(std::move(kind));
    if (*kind != JsonKind::Number) {
      auto element = reader.skip();
      if (!element) return fail(std::move(element));
      return fail_type(doc, *element, "i16");
    }
    auto number = reader.read_number();
    if (!number) return fail(std::move(number));
    std::int16_t sample = 0;
    if (auto ok = integer_from(*number, sample, "i16"); !ok) return ok;
    out.push_back(sample);
  }
}

Decoded decode(const JsonReader& doc, JsonSpan span, ChannelMode& out);
Decoded decode(const JsonReader& doc, JsonSpan span, StartAnalogOutChannel& out);
Decoded decode(const JsonReader& doc, JsonSpan span, SensorStartCommand& out);

template <class Record>
Decoded decode(const JsonReader& doc, JsonSpan span, std::vector<Record>& out) {
  if (span.kind != JsonKind::Array) return fail_type(doc, span, "a sequence");
  JsonReader reader(doc.text(), span);
  if (auto open = reader.begin_array(); !open) return fail(std::move(open));
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(std::move(more));
    if (!*more) return {};
    auto element = reader.skip();
    if (!element) return fail(std::move(element));
    Record record{};
    if (auto ok = decode(doc, *element, record); !ok) return ok;
    out.push_back(std::move(record));
  }
}

// null is the same as a missing field.
template <class T>
Decoded decode(const JsonReader& doc, JsonSpan span, std::optional<T>& out) {
  if (span.kind == JsonKind::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto ok = decode(doc, span, value); !ok) return ok;
  out = std::move(value);
  return {};
}

// ---- Variant tags.

// The tag of a DriverCommand: its name, or its index as an integer.
Decoded decode_driver_tag(const JsonReader& doc, JsonSpan span, DriverCommand& out) {
  if (span.kind == JsonKind::String) {
    const std::string name = doc.string_at(span);
    for (std::size_t i = 0; i < kDriverCommandNames.size(); ++i) {
      if (name == kDriverCommandNames[i]) {
        out = static_cast<DriverCommand>(i);
        return {};
      }
    }
    return fail(unknown_variant(name, kDriverCommandNames));
  }
  if (span.kind == JsonKind::Number) {
    const JsonNumber n = doc.number_at(span);
    if (const auto* u = std::get_if<std::uint64_t>(&n)) {
      if (*u >= kDriverCommandNames.size()) {
        return fail(fmt::format("invalid value: {}, expected variant index 0 <= i < 3",
                                integer_text(n)));
      }
      out = static_cast<DriverCommand>(*u);
      return {};
    }
  }
  return fail_type(doc, span, "variant identifier");
}

Decoded decode(const JsonReader& doc, JsonSpan span, DriverCommand& out) {
  JsonReader reader(doc.text(), span);
  if (span.kind == JsonKind::Object) {
    if (auto open = reader.begin_object(); !open) return fail(std::move(open));
    bool tagged = false;
    for (;;) {
      auto key = reader.next_key();
      if (!key) return fail(std::move(key));
      if (!*key) break;
      const bool is_tag = reader.string_equals(**key, "type");
      if (is_tag && tagged) return fail("duplicate field `type`");
      auto value = reader.skip();
      if (!value) return fail(std::move(value));
      if (is_tag) {
        tagged = true;
        if (auto ok = decode_driver_tag(doc, *value, out); !ok) return ok;
      }
    }
    if (!tagged) return fail("missing field `type`");
    return {};
  }
  if (span.kind == JsonKind::Array) {
    if (auto open = reader.begin_array(); !open) return fail(std::move(open));
    std::size_t count = 0;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return fail(std::move(more));
      if (!*more) break;
      auto element = reader.skip();
      if (!element) return fail(std::move(element));
      if (count++ == 0) {
        if (auto ok = decode_driver_tag(doc, *element, out); !ok) return ok;
      }
    }
    if (count == 0) return fail("missing field `type`");
    if (count > 1) return fail(invalid_length(count - 1, elements_in_sequence(0)));
    return {};
  }
  return fail_type(doc, span, "internally tagged enum DriverCommand");
}

// ---- Records: their fields in declared order.

template <class R, class T>
struct Field {
  std::string_view name;
  T R::*member;
};
template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member) {
  return {name, member};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class R>
struct RecordInfo;  // name, whether it is a variant of Command, fields()

template <>
struct RecordInfo<ChannelMode> {
  static constexpr std::string_view name = "ChannelMode";
  static constexpr bool is_command = false;
  static constexpr auto fields() {
    return std::tuple{field("channel", &ChannelMode::channel),
                      field("gain_id", &ChannelMode::gain_id),
                      field("ac_coupling", &ChannelMode::ac_coupling)};
  }
};

template <>
struct RecordInfo<StartAnalogOutChannel> {
  static constexpr std::string_view name = "StartAnalogOutChannel";
  static constexpr bool is_command = false;
  static constexpr auto fields() {
    using R = StartAnalogOutChannel;
    return std::tuple{field("channel", &R::channel), field("sampler_interval", &R::sampler_interval),
                      field("samples", &R::samples), field("gain_id", &R::gain_id),
                      field("samples_generation", &R::samples_generation)};
  }
};

template <>
struct RecordInfo<SensorStartCommand> {
  static constexpr std::string_view name = "SensorStartCommand";
  static constexpr bool is_command = false;
  static constexpr auto fields() {
    using R = SensorStartCommand;
    return std::tuple{field("serial_number", &R::serial_number),
                      field("sample_period_us", &R::sample_period_us),
                      field("device_mode", &R::device_mode),
                      field("analog_out_channel", &R::analog_out_channel)};
  }
};

template <class R>
constexpr std::string_view command_name_of() {
  constexpr std::size_t index = []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = 0;
    ((std::is_same_v<R, std::variant_alternative_t<I, Command>> ? (found = I, 0) : 0), ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<Command>>{});
  return kCommandNames[index];
}

template <class R>
struct CommandRecordInfo {
  static constexpr std::string_view name = command_name_of<R>();
  static constexpr bool is_command = true;
};

template <class R>
concept SerialNumberOnly =
    std::is_same_v<R, command::CloseDevice> || std::is_same_v<R, command::Connect> ||
    std::is_same_v<R, command::RestartDevice> || std::is_same_v<R, command::ZeroInputs> ||
    std::is_same_v<R, command::ZeRezediModesInfo> || std::is_same_v<R, command::SpecCalibrate> ||
    std::is_same_v<R, command::SpecWarmupStatus> || std::is_same_v<R, command::TakeDarkSample>;

template <SerialNumberOnly R>
struct RecordInfo<R> : CommandRecordInfo<R> {
  static constexpr auto fields() { return std::tuple{field("serial_number", &R::serial_number)}; }
};

template <class R>
  requires(std::is_same_v<R, command::AnalogOutSamples> || std::is_same_v<R, command::Stimulate>)
struct RecordInfo<R> : CommandRecordInfo<R> {
  static constexpr auto fields() {
    return std::tuple{field("serial_number", &R::serial_number), field("channel", &R::channel),
                      field("samples", &R::samples),
                      field("samples_generation", &R::samples_generation)};
  }
};

template <>
struct RecordInfo<command::StartSampling> : CommandRecordInfo<command::StartSampling> {
  static constexpr auto fields() { return std::tuple{field("sensors", &command::StartSampling::sensors)}; }
};

template <>
struct RecordInfo<command::ConfigureDevice> : CommandRecordInfo<command::ConfigureDevice> {
  static constexpr auto fields() {
    using R = command::ConfigureDevice;
    return std::tuple{field("serial_number", &R::serial_number),
                      field("sample_period_us", &R::sample_period_us),
                      field("device_mode", &R::device_mode)};
  }
};

template <>
struct RecordInfo<command::Drivers> : CommandRecordInfo<command::Drivers> {
  static constexpr auto fields() { return std::tuple{field("command", &command::Drivers::command)}; }
};

// Calls f(index, field) for each field in declared order until f returns false.
template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
  std::apply(
      [&](const auto&... each) {
        std::size_t index = 0;
        (f(index++, each) && ...);
      },
      fields);
}

// "struct variant Command::Connect with 1 element", "struct ChannelMode with 3 elements".
template <class R>
std::string count_text() {
  constexpr std::size_t n = std::tuple_size_v<decltype(RecordInfo<R>::fields())>;
  return fmt::format("struct {}{} with {} element{}",
                     RecordInfo<R>::is_command ? "variant Command::" : "", RecordInfo<R>::name, n,
                     n == 1 ? "" : "s");
}

template <class R>
Decoded decode_fields(const JsonReader& doc, const Collected& c, R& out) {
  constexpr auto fields = RecordInfo<R>::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
  Decoded result;
  if (c.array_form) {
    for_each_field(fields, [&](std::size_t i, const auto& f) {
      using T = std::remove_reference_t<decltype(out.*f.member)>;
      if (i < c.element_count) {
        result = decode(doc, c.elements[i], out.*f.member);
      } else if (!IsOptional<T>::value) {
        result = fail(invalid_length(c.element_count, count_text<R>()));
      }
      return result.has_value();
    });
    if (result && c.element_count > n) {
      result = fail(invalid_length(c.element_count, elements_in_sequence(n)));
    }
    return result;
  }
  std::array<bool, n> seen{};
  for (const NamedValue& entry : c.entries) {
    for_each_field(fields, [&](std::size_t i, const auto& f) {
      if (entry.name != f.name) return true;
      if (seen[i]) {
        result = fail(fmt::format("duplicate field `{}`", f.name));
      } else {
        seen[i] = true;
        result = decode(doc, entry.value, out.*f.member);
      }
      return false;
    });
    if (!result) return result;
  }
  for_each_field(fields, [&](std::size_t i, const auto& f) {
    using T = std::remove_reference_t<decltype(out.*f.member)>;
    if (!seen[i] && !IsOptional<T>::value) {
      result = fail(fmt::format("missing field `{}`", f.name));
    }
    return result.has_value();
  });
  return result;
}

// A nested record: an object (other keys ignored) or an array of its fields.
template <class R>
Decoded decode_nested(const JsonReader& doc, JsonSpan span, R& out) {
  Collected c;
  JsonReader reader(doc.text(), span);
  if (span.kind == JsonKind::Object) {
    if (auto open = reader.begin_object(); !open) return fail(std::move(open));
    for (;;) {
      auto key = reader.next_key();
      if (!key) return fail(std::move(key));
      if (!*key) break;
      auto value = reader.skip();
      if (!value) return fail(std::move(value));
      for_each_field(RecordInfo<R>::fields(), [&](std::size_t, const auto& f) {
        if (!reader.string_equals(**key, f.name)) return true;
        c.entries.push_back({f.name, *value});
        return false;
      });
    }
  } else if (span.kind == JsonKind::Array) {
    c.array_form = true;
    if (auto open = reader.begin_array(); !open) return fail(std::move(open));
    for (;;) {
      auto more = reader.next_element();
      if (!more) return fail(std::move(more));
      if (!*more) break;
      auto element = reader.skip();
      if (!element) return fail(std::move(element));
      c.add_element(*element);
    }
  } else {
    return fail_type(doc, span, fmt::format("struct {}", RecordInfo<R>::name));
  }
  return decode_fields(doc, c, out);
}

Decoded decode(const JsonReader& doc, JsonSpan span, ChannelMode& out) {
  return decode_nested(doc, span, out);
}
Decoded decode(const JsonReader& doc, JsonSpan span, StartAnalogOutChannel& out) {
  return decode_nested(doc, span, out);
}
Decoded decode(const JsonReader& doc, JsonSpan span, SensorStartCommand& out) {
  return decode_nested(doc, span, out);
}

// ---- The command.

// Every field name of a Command variant: only entries with one of these keys are kept.
constexpr std::array<std::string_view, 8> kCommandFieldNames = {
    "serial_number", "sensors", "sample_period_us", "device_mode",
    "command",       "channel", "samples",          "samples_generation"};

template <std::size_t I>
Decoded decode_variant(const JsonReader& doc, const Collected& c, Command& out) {
  using R = std::variant_alternative_t<I, Command>;
  R value{};
  if constexpr (std::is_empty_v<R>) {
    if (c.array_form && c.element_count > 0) {
      return fail(invalid_length(c.element_count, elements_in_sequence(0)));
    }
  } else {
    if (auto ok = decode_fields(doc, c, value); !ok) return ok;
  }
  out.emplace<I>(std::move(value));
  return {};
}

using VariantDecoder = Decoded (*)(const JsonReader&, const Collected&, Command&);

template <std::size_t... I>
constexpr std::array<VariantDecoder, sizeof...(I)> variant_decoders(std::index_sequence<I...>) {
  return {&decode_variant<I>...};
}

constexpr auto kVariantDecoders =
    variant_decoders(std::make_index_sequence<std::variant_size_v<Command>>{});

// The variant's name: a string, checked as soon as it is read. A fault is reported
// where the reading stopped (before the bracket of an array or object).
JsonResult<std::size_t> read_command_tag(JsonReader& reader) {
  auto kind = reader.peek();
  if (!kind) return util::unexpected(std::move(kind).error());
  if (*kind == JsonKind::Array || *kind == JsonKind::Object) {
    const char* found = *kind == JsonKind::Array ? "sequence" : "map";
    return util::unexpected(reader.fault_here(invalid_type(found, "variant identifier")));
  }
  auto span = reader.skip();
  if (!span) return util::unexpected(std::move(span).error());
  if (span->kind != JsonKind::String) {
    return util::unexpected(
        reader.fault_here(invalid_type(found_text(reader, *span), "variant identifier")));
  }
  const std::string name = reader.string_at(*span);
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (name == kCommandNames[i]) return i;
  }
  return util::unexpected(reader.fault_here(unknown_variant(name, kCommandNames)));
}

JsonResult<Command> read_command(std::string_view text) {
  JsonReader reader(text);
  auto kind = reader.peek();
  if (!kind) return util::unexpected(std::move(kind).error());

  Collected c;
  std::size_t tag = 0;
  if (*kind == JsonKind::Object) {
    if (auto open = reader.begin_object(); !open) return util::unexpected(std::move(open).error());
    bool tagged = false;
    for (;;) {
      auto key = reader.next_key();
      if (!key) return util::unexpected(std::move(key).error());
      if (!*key) break;
      if (reader.string_equals(**key, "type")) {
        if (tagged) return util::unexpected(JsonFault{"duplicate field `type`", (*key)->end});
        auto index = read_command_tag(reader);
        if (!index) return util::unexpected(std::move(index).error());
        tag = *index;
        tagged = true;
        continue;
      }
      auto value = reader.skip();
      if (!value) return util::unexpected(std::move(value).error());
      for (const std::string_view name : kCommandFieldNames) {
        if (reader.string_equals(**key, name)) {
          c.entries.push_back({name, *value});
          break;
        }
      }
    }
    if (!tagged) return util::unexpected(reader.fault_here("missing field `type`"));
  } else if (*kind == JsonKind::Array) {
    c.array_form = true;
    if (auto open = reader.begin_array(); !open) return util::unexpected(std::move(open).error());
    auto first = reader.next_element();
    if (!first) return util::unexpected(std::move(first).error());
    if (!*first) return util::unexpected(reader.fault_here("missing field `type`"));
    auto index = read_command_tag(reader);
    if (!index) return util::unexpected(std::move(index).error());
    tag = *index;
    for (;;) {
      auto more = reader.next_element();
      if (!more) return util::unexpected(std::move(more).error());
      if (!*more) break;
      auto element = reader.skip();
      if (!element) return util::unexpected(std::move(element).error());
      c.add_element(*element);
    }
  } else {
    auto span = reader.skip();
    if (!span) return util::unexpected(std::move(span).error());
    return util::unexpected(reader.fault_here(
        invalid_type(found_text(reader, *span), "internally tagged enum Command")));
  }

  // Decoding faults stand just after the closing bracket.
  Command command;
  if (auto ok = kVariantDecoders[tag](reader, c, command); !ok) {
    return util::unexpected(reader.fault_here(std::move(ok).error()));
  }
  if (auto end = reader.finish(); !end) return util::unexpected(std::move(end).error());
  return command;
}

}  // namespace

util::Expected<Command, CommandParseError> parse_command(std::string_view text) {
  auto command = read_command(text);
  if (!command) return util::unexpected(CommandParseError{json_fault_text(text, command.error())});
  return std::move(command).value();
}

}  // namespace vesk_core::server
