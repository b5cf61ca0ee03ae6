// Reading a client command from its JSON text.
//
// The whole text is read and checked first; the command's entries (or elements) are
// kept as spans of the text and decoded into typed fields once the variant is known,
// after the closing bracket. Faults found while decoding are reported at that point.
#include <array>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "util/capped_text.h"
#include "util/float_text.h"
#include "util/json_reader.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::wire {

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

// Keeps the reader's message and drops its position, since read_command gives decoding faults a
// position of its own. Call it only with a failed result: error() is taken without a check.
template <class T>
Decoded fail(JsonResult<T>&& result) {
  return util::unexpected(std::move(result).error().message);
}

// An object entry kept for decoding; `name` is the field name it matched.
struct NamedValue {
  // Taken from a field table rather than from the JSON text, so decode_fields can compare it
  // directly with the names in its own table.
  std::string_view name;
  JsonSpan value;
};

// Must be at least the field count of the largest record read in array form: decode_fields reads
// elements[i] for each field index below element_count, and only this many spans are stored.
constexpr std::size_t kMaxFields = 5;

// The entries of a record's object, or the elements of its array.
struct Collected {
  // Tells decode_fields which half to read: elements when true, entries when false.
  bool array_form = false;
  std::vector<NamedValue> entries;
  std::array<JsonSpan, kMaxFields> elements{};
  std::size_t element_count = 0;

  // Counts elements beyond the stored ones too, so that a length fault gives the real number.
  // Seven elements for a record of two fields store five spans but leave element_count at 7,
  // reported as "invalid length 7, expected 2 elements in sequence".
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

// Describes the value at span as the "found" half of a fault message. Scalars are read again from
// the text to show their value, while arrays and objects are only named by kind.
std::string found_text(const JsonReader& doc, JsonSpan span) {
  switch (span.kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Boolean:
      // The span starts at the literal itself, so its first letter is enough to tell true from
      // false.
      return doc.text()[span.begin] == 't' ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number: return integer_text(doc.number_at(span));
    case JsonKind::String: return "string " + util::debug_string(util::CappedString{doc.string_at(span)});
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  // The switch returns for each kind it lists; this gives the function a result if none of them
  // matches.
  return "map";
}

// For a null where a string is wanted this gives "invalid type: null, expected a string".
std::string invalid_type(const std::string& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

Decoded fail_type(const JsonReader& doc, JsonSpan span, std::string_view expected) {
  return fail(invalid_type(found_text(doc, span), expected));
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

// Only a count of 1 takes the singular; 0 gives "0 elements in sequence", which is what commands
// without fields report as expected.
std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

// Lists the accepted names in array order: "Foo" against the names A and B gives "unknown variant
// `Foo`, expected one of `A`, `B`".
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
  // An unsigned value can only be too large, so one comparison with the target's maximum is
  // enough. For u8, 255 is stored and 256 fails with "invalid value: integer `256`, expected u8".
  if (const auto* u = std::get_if<std::uint64_t>(&n)) {
    if (*u > static_cast<std::uint64_t>(Limits::max())) {
      return fail(fmt::format("invalid value: {}, expected {}", integer_text(n), expected));
    }
    out = static_cast<Int>(*u);
    return {};
  }
  // Only the lower bound is tested, which relies on the signed alternative holding negative
  // numbers alone. For u8 the minimum is 0, so -1 fails here; for i16, -32768 is still accepted.
  if (const auto* i = std::get_if<std::int64_t>(&n)) {
    if (*i < static_cast<std::int64_t>(Limits::min())) {
      return fail(fmt::format("invalid value: {}, expected {}", integer_text(n), expected));
    }
    out = static_cast<Int>(*i);
    return {};
  }
  // What remains is a double, which is a fault of type and not of range, even when its value is
  // whole.
  return fail(invalid_type(integer_text(n), expected));
}

template <class Int>
Decoded decode_integer(const JsonReader& doc, JsonSpan span, Int& out, std::string_view expected) {
  // The kind is checked first because number_at is meant for number spans; other kinds are
  // described by fail_type instead.
  if (span.kind != JsonKind::Number) return fail_type(doc, span, expected);
  return integer_from(doc.number_at(span), out, expected);
}

// The decode overloads are chosen by the type of the field being filled, which lets decode_fields
// handle any table with a single call. A field of a new type needs an overload of its own.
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

// Calls step() with the reader at each element of the array it is at; the step
// takes the element.
template <class Step>
Decoded each_element(JsonReader& reader, Step&& step) {
  // The step must consume exactly one element, as next_element expects the reader to stand after
  // it. The walk ends at the closing bracket or at the first fault, from the reader or from the
  // step.
  if (auto open = reader.begin_array(); !open) return fail(std::move(open));
  for (;;) {
    auto more = reader.next_element();
    if (!more) return fail(std::move(more));
    if (!*more) return {};
    if (auto ok = step(); !ok) return ok;
  }
}

// Calls step(key) with the reader at each entry's value of the object it is at; the
// step takes the value.
template <class Step>
Decoded each_entry(JsonReader& reader, Step&& step) {
  if (auto open = reader.begin_object(); !open) return fail(std::move(open));
  for (;;) {
    auto key = reader.next_key();
    if (!key) return fail(std::move(key));
    // An empty key marks the end of the object. Otherwise the step gets the key's span and must
    // read or skip the value before the next round.
    if (!*key) return {};
    if (auto ok = step(**key); !ok) return ok;
  }
}

// A list: each element in turn through step(reader).
template <class Step>
Decoded decode_elements(const JsonReader& doc, JsonSpan span, Step&& step) {
  if (span.kind != JsonKind::Array) return fail_type(doc, span, "a sequence");
  // A second reader, confined to this span of the same text, walks the list again, so the position
  // of doc stays where the first pass left it.
  JsonReader reader(doc.text(), span);
  return each_element(reader, [&] { return step(reader); });
}

// Samples straight from the text into the list.
Decoded decode(const JsonReader& doc, JsonSpan span, std::vector<std::int16_t>& out) {
  // Reads each number in one go instead of taking a span and parsing it afterwards, as the
  // overload for lists of records does. Samples are appended without clearing out, and those
  // before a fault remain in it; the callers then discard the whole value.
  return decode_elements(doc, span, [&](JsonReader& reader) -> Decoded {
    auto kind = reader.peek();
    if (!kind) return fail(std::move(kind));
    if (*kind != JsonKind::Number) {
      // fail_type needs a span to describe the value, so the wrong element is skipped to obtain
      // one: [1, null] gives "invalid type: null, expected i16".
      auto element = reader.skip();
      if (!element) return fail(std::move(element));
      return fail_type(doc, *element, "i16");
    }
    auto number = reader.read_number();
    if (!number) return fail(std::move(number));
    std::int16_t sample = 0;
    if (auto ok = integer_from(*number, sample, "i16"); !ok) return ok;
    out.push_back(sample);
    return {};
  });
}

// A record inside a command (ChannelMode, SensorStartCommand, ..): by its table.
template <util::HasFieldTable R>
  requires(!kIsCommand<R>)
Decoded decode(const JsonReader& doc, JsonSpan span, R& out);

// Each element is decoded into a fresh Record, so an optional field left out of one element can't
// inherit a value from the element before it.
template <class Record>
Decoded decode(const JsonReader& doc, JsonSpan span, std::vector<Record>& out) {
  return decode_elements(doc, span, [&](JsonReader& reader) -> Decoded {
    auto element = reader.skip();
    if (!element) return fail(std::move(element));
    Record record{};
    if (auto ok = decode(doc, *element, record); !ok) return ok;
    out.push_back(std::move(record));
    return {};
  });
}

// null is the same as a missing field.
template <class T>
Decoded decode(const JsonReader& doc, JsonSpan span, std::optional<T>& out) {
  if (span.kind == JsonKind::Null) {
    out.reset();
    return {};
  }
  // Decodes into a local value first, so out is changed only when the decoding succeeds.
  T value{};
  if (auto ok = decode(doc, span, value); !ok) return ok;
  out = std::move(value);
  return {};
}

// ---- Variant tags.

// The tag of a DriverCommand: its name, or its index as an integer.
Decoded decode_driver_tag(const JsonReader& doc, JsonSpan span, DriverCommand& out) {
  // A name's position in kDriverCommandNames is cast to the enum, so the table must keep the order
  // of the enumerators.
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
      // The bound follows the table, but the 3 in the message is written out, so a change in the
      // number of names has to be made in both.
      if (*u >= kDriverCommandNames.size()) {
        return fail(fmt::format("invalid value: {}, expected variant index 0 <= i < 3",
                                integer_text(n)));
      }
      out = static_cast<DriverCommand>(*u);
      return {};
    }
  }
  // Also reached by negative and floating point numbers: -1 gives "invalid type: integer `-1`,
  // expected variant identifier".
  return fail_type(doc, span, "variant identifier");
}

// Accepts an object with a "type" entry or an array holding just the tag. A bare string or number
// is refused, although decode_driver_tag would understand it, because the tag must be wrapped.
Decoded decode(const JsonReader& doc, JsonSpan span, DriverCommand& out) {
  JsonReader reader(doc.text(), span);
  if (span.kind == JsonKind::Object) {
    bool tagged = false;
    auto entries = each_entry(reader, [&](JsonSpan key) -> Decoded {
      const bool is_tag = reader.string_equals(key, "type");
      // Checked before the value is read, so a second "type" is reported as a duplicate whatever
      // its value is.
      if (is_tag && tagged) return fail("duplicate field `type`");
      auto value = reader.skip();
      if (!value) return fail(std::move(value));
      if (!is_tag) return {};
      tagged = true;
      return decode_driver_tag(doc, *value, out);
    });
    if (!entries) return entries;
    if (!tagged) return fail("missing field `type`");
    return {};
  }
  if (span.kind == JsonKind::Array) {
    std::size_t count = 0;
    auto elements = each_element(reader, [&]() -> Decoded {
      auto element = reader.skip();
      if (!element) return fail(std::move(element));
      // Only the first element is the tag; later ones are still skipped and counted for the length
      // check below.
      if (count++ != 0) return {};
      return decode_driver_tag(doc, *element, out);
    });
    if (!elements) return elements;
    if (count == 0) return fail("missing field `type`");
    // The tag itself is left out of the count, so [0, 1] gives "invalid length 1, expected 0
    // elements in sequence".
    if (count > 1) return fail(invalid_length(count - 1, elements_in_sequence(0)));
    return {};
  }
  return fail_type(doc, span, "internally tagged enum DriverCommand");
}

// ---- Records: their fields in declared order (their tables, beside them in command.h).

// Calls f(index, field) for each field in declared order until f returns false.
template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
  // The fold over && evaluates the fields from left to right and stops at the first false, so
  // index matches the declared position and the callers can end the walk early.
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
  constexpr auto table = util::table_of<R>();
  return fmt::format("struct {}{} with {} element{}", kIsCommand<R> ? "variant Command::" : "", table.name,
                     table.size, table.size == 1 ? "" : "s");
}

// Fills a record from the collected spans, by position in array form and by name in object form.
// On failure out may be partly filled, so callers must drop it.
template <class R>
Decoded decode_fields(const JsonReader& doc, const Collected& c, R& out) {
  static constexpr auto table = util::table_of<R>();
  constexpr auto& fields = table.fields;
  constexpr std::size_t n = table.size;
  Decoded result;
  if (c.array_form) {
    // Optional fields may be left off the end of an array. With three fields of which only the
    // last is optional, two elements are accepted, while one fails at index 1 with "invalid length
    // 1" and the record's count_text.
    for_each_field(fields, [&](std::size_t i, const auto& f) {
      using T = std::remove_reference_t<decltype(out.*f.member)>;
      if (i < c.element_count) {
        result = decode(doc, c.elements[i], out.*f.member);
      } else if (!util::kIsOptionalField<T>) {
        result = fail(invalid_length(c.element_count, count_text<R>()));
      }
      return result.has_value();
    });
    // Tested after the fields, so a fault within one of them is reported ahead of surplus
    // elements.
    if (result && c.element_count > n) {
      result = fail(invalid_length(c.element_count, elements_in_sequence(n)));
    }
    return result;
  }
  std::array<bool, n> seen{};
  // An entry that matches no field of R is passed over without a fault. This matters for commands,
  // whose entries were collected by the field names of all variants before the tag was certain to
  // be known.
  for (const NamedValue& entry : c.entries) {
    for_each_field(fields, [&](std::size_t i, const auto& f) {
      if (entry.name != f.name) return true;
      // The duplicate is caught before its value is decoded, but a fault in the first value has
      // already ended the loop by then.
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
  // Runs once all entries are decoded, and reports the first missing field in declared order,
  // whatever the order in the text. An optional field given as null counts as seen.
  for_each_field(fields, [&](std::size_t i, const auto& f) {
    using T = std::remove_reference_t<decltype(out.*f.member)>;
    if (!seen[i] && !util::kIsOptionalField<T>) {
      result = fail(fmt::format("missing field `{}`", f.name));
    }
    return result.has_value();
  });
  return result;
}

// A nested record: an object (other keys ignored) or an array of its fields.
template <class R>
Decoded decode_nested(const JsonReader& doc, JsonSpan span, R& out) {
  // Works in two passes, as read_command does: the spans are gathered while the brackets are
  // walked, then decode_fields fills the record. A syntax fault anywhere in the record is thus
  // reported before a wrong field value.
  Collected c;
  JsonReader reader(doc.text(), span);
  Decoded walked;
  if (span.kind == JsonKind::Object) {
    walked = each_entry(reader, [&](JsonSpan key) -> Decoded {
      auto value = reader.skip();
      if (!value) return fail(std::move(value));
      // The walk stops at the first matching name; a key that matches none leaves no entry, so its
      // value is dropped.
      for_each_field(util::table_of<R>().fields, [&](std::size_t, const auto& f) {
        if (!reader.string_equals(key, f.name)) return true;
        c.entries.push_back({f.name, *value});
        return false;
      });
      return {};
    });
  } else if (span.kind == JsonKind::Array) {
    c.array_form = true;
    walked = each_element(reader, [&]() -> Decoded {
      auto element = reader.skip();
      if (!element) return fail(std::move(element));
      c.add_element(*element);
      return {};
    });
  } else {
    return fail_type(doc, span, fmt::format("struct {}", util::table_of<R>().name));
  }
  if (!walked) return walked;
  return decode_fields(doc, c, out);
}

// Declared further up so that the list and optional overloads can call it for their elements. The
// constraint keeps out the command variants, which go through kVariantDecoders.
template <util::HasFieldTable R>
  requires(!kIsCommand<R>)
Decoded decode(const JsonReader& doc, JsonSpan span, R& out) {
  return decode_nested(doc, span, out);
}

// ---- The command.

// Every field name of a Command variant, each once: only entries with one of these
// keys are kept.
constexpr std::size_t kAllCommandFields = []<std::size_t... I>(std::index_sequence<I...>) {
  // The sum of all table sizes, an upper bound for the distinct names. Two tables of 2 and 1
  // fields that share a name give room for 3, of which FieldNames uses 2.
  return (util::table_of<std::variant_alternative_t<I, Command>>().size + ...);
}(std::make_index_sequence<std::variant_size_v<Command>>{});

struct FieldNames {
  std::array<std::string_view, kAllCommandFields> names{};
  std::size_t count = 0;
  constexpr void add(std::string_view name) {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return;
    }
    names[count++] = name;
  }
  // Covers only the filled part; the slots past count are empty names left over from shared
  // fields.
  constexpr std::span<const std::string_view> all() const { return {names.data(), count}; }
};

// Built at compile time from the variants' own tables, so a field added to a table is collected by
// read_command without a second list to keep up.
constexpr FieldNames kCommandFieldNames = []<std::size_t... I>(std::index_sequence<I...>) {
  FieldNames out;
  (util::table_of<std::variant_alternative_t<I, Command>>().for_each([&](const auto& f) { out.add(f.name); }), ...);
  return out;
}(std::make_index_sequence<std::variant_size_v<Command>>{});

template <std::size_t I>
Decoded decode_variant(const JsonReader& doc, const Collected& c, Command& out) {
  using R = std::variant_alternative_t<I, Command>;
  R value{};
  // A variant without fields needs no decoding, but its array form must hold nothing after the
  // tag: one more element gives "invalid length 1, expected 0 elements in sequence". Extra entries
  // of an object are ignored.
  if constexpr (std::is_empty_v<R>) {
    if (c.array_form && c.element_count > 0) {
      return fail(invalid_length(c.element_count, elements_in_sequence(0)));
    }
  } else {
    if (auto ok = decode_fields(doc, c, value); !ok) return ok;
  }
  // Placed by index and only after decoding succeeded, so out keeps its former value on a fault.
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
  VESK_TRY_BIND(auto kind, reader.peek());
  // Arrays and objects are refused on the peeked kind, before their contents are read; scalars are
  // skipped first because found_text needs their span.
  if (kind == JsonKind::Array || kind == JsonKind::Object) {
    const char* found = kind == JsonKind::Array ? "sequence" : "map";
    return util::unexpected(reader.fault_here(invalid_type(found, "variant identifier")));
  }
  VESK_TRY_BIND(auto span, reader.skip());
  if (span.kind != JsonKind::String) {
    return util::unexpected(
        reader.fault_here(invalid_type(found_text(reader, span), "variant identifier")));
  }
  const std::string name = reader.string_at(span);
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (name == kCommandNames[i]) return i;
  }
  return util::unexpected(reader.fault_here(unknown_variant(name, kCommandNames)));
}

// Walks the outer object or array once, keeping the tag and the spans of possible fields, then
// hands them to the decoder for that tag. All returns before that point are syntax or tag faults,
// which therefore win over faults in field values.
JsonResult<Command> read_command(std::string_view text) {
  JsonReader reader(text);
  VESK_TRY_BIND(auto kind, reader.peek());

  Collected c;
  std::size_t tag = 0;
  if (kind == JsonKind::Object) {
    VESK_TRY(reader.begin_object());
    bool tagged = false;
    for (;;) {
      VESK_TRY_BIND(auto key, reader.next_key());
      if (!key) break;
      if (reader.string_equals(*key, "type")) {
        // Reported at the end of the repeated key, without reading its value.
        if (tagged) return util::unexpected(JsonFault{"duplicate field `type`", key->end});
        VESK_TRY_BIND(auto index, read_command_tag(reader));
        tag = index;
        tagged = true;
        continue;
      }
      // The value is read through even when its key is unknown, so broken JSON under an ignored
      // key still fails.
      VESK_TRY_BIND(auto value, reader.skip());
      // "type" may come after the other entries, so a key is compared with the fields of all
      // commands, not of one; decode_fields later passes over those that belong to another.
      for (const std::string_view name : kCommandFieldNames.all()) {
        if (reader.string_equals(*key, name)) {
          c.entries.push_back({name, value});
          break;
        }
      }
    }
    if (!tagged) return util::unexpected(reader.fault_here("missing field `type`"));
  } else if (kind == JsonKind::Array) {
    c.array_form = true;
    VESK_TRY(reader.begin_array());
    VESK_TRY_BIND(auto first, reader.next_element());
    if (!first) return util::unexpected(reader.fault_here("missing field `type`"));
    // The first element is the tag and isn't added to c, so elements[0] is the command's first
    // field and element_count excludes the tag.
    VESK_TRY_BIND(auto index, read_command_tag(reader));
    tag = index;
    for (;;) {
      VESK_TRY_BIND(auto more, reader.next_element());
      if (!more) break;
      VESK_TRY_BIND(auto element, reader.skip());
      c.add_element(element);
    }
  } else {
    // Skipping the scalar gives the span for the message and moves the fault position past the
    // value.
    VESK_TRY_BIND(auto span, reader.skip());
    return util::unexpected(reader.fault_here(
        invalid_type(found_text(reader, span), "internally tagged enum Command")));
  }

  // Decoding faults stand just after the closing bracket.
  Command command;
  if (auto ok = kVariantDecoders[tag](reader, c, command); !ok) {
    return util::unexpected(reader.fault_here(std::move(ok).error()));
  }
  // Called only after a successful decode, so a fault in a field is reported ahead of one found
  // here.
  VESK_TRY(reader.finish());
  return command;
}

}  // namespace

// Turns a fault into its final text, for which json_fault_text needs the original input too. The
// spans refer to text while parsing, so it must stay alive until this returns.
util::Expected<Command, CommandParseError> parse_command(std::string_view text) {
  auto command = read_command(text);
  if (!command) return util::unexpected(CommandParseError{json_fault_text(text, command.error())});
  return std::move(command).value();
}

}  // namespace vesk_core::wire
