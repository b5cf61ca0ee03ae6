// A record's fields in one table: name, member and how the texts show it. The debug
// text, the JSON and the command parser all walk that table, so a field is added once.
//
// A record gets its table by a free function beside it, found by argument-dependent
// lookup:
//   constexpr auto field_table(std::type_identity<Record>) {
//     return util::record_table("Record", util::field("name", &Record::name), ...);
//   }
// and with it fmt_debug (Record { name: value, .. }), write_json (an object) and
// write_json_fields (its keys into an object already open). A record whose texts a
// table cannot say keeps functions of its own, which are preferred to these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/boxed.h"
#include "util/capped_text.h"
#include "util/debug_text.h"
#include "util/json_writer.h"

namespace vesk_core::util {

// How a field shows beyond what its type says.
enum FieldMark : unsigned {
  kPlainField = 0,
  // Outside text: its debug text shows only the first characters (CappedString).
  kCappedText = 1,
  // An empty optional or box has no JSON key, in place of null.
  kOmittedWhenAbsent = 2,
};

template <class R, class T, unsigned Marks>
struct Field {
  static constexpr unsigned marks = Marks;
  std::string_view name;
  T R::*member;
};

template <unsigned Marks = kPlainField, class R, class T>
constexpr Field<R, T, Marks> field(std::string_view name, T R::*member) {
  return {name, member};
}

template <class R, class... Fields>
struct RecordTable {
  static constexpr std::size_t size = sizeof...(Fields);
  std::string_view name;
  std::tuple<Fields...> fields;

  // Calls f(field) for each field in declared order.
  template <class F>
  constexpr void for_each(F&& f) const {
    std::apply([&](const auto&... each) { (f(each), ...); }, fields);
  }
};

// The record type comes from the fields; a record without fields names it:
// record_table<Record>("Record").
template <class R, class... T, unsigned... M>
constexpr RecordTable<R, Field<R, T, M>...> record_table(std::string_view name, Field<R, T, M>... fields) {
  return {name, {fields...}};
}

template <class R>
concept HasFieldTable = requires { field_table(std::type_identity<R>{}); };

template <HasFieldTable R>
constexpr auto table_of() {
  return field_table(std::type_identity<R>{});
}

namespace field_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

inline CappedString capped(const std::string& text) { return {text}; }
inline std::optional<CappedString> capped(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return CappedString{*text};
}

}  // namespace field_detail

template <class T>
inline constexpr bool kIsOptionalField = field_detail::IsOptional<T>::value;

// How lists show in a record's debug text: every entry, or only how many there are
// (display texts of large sample lists).
enum class DebugLists { Entries, Counts };

template <HasFieldTable R>
void fmt_debug_fields(DebugWriter& w, const R& v, DebugLists lists) {
  constexpr auto table = table_of<R>();
  auto record = w.record(table.name);
  table.for_each([&](const auto& f) {
    const auto& value = v.*f.member;
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (field_detail::IsList<T>::value) {
      if (lists == DebugLists::Counts) {
        record.field(f.name, value.size());
        return;
      }
    }
    if constexpr ((std::remove_cvref_t<decltype(f)>::marks & kCappedText) != 0) {
      record.field(f.name, field_detail::capped(value));
    } else {
      record.field(f.name, value);
    }
  });
  record.finish();
}

template <HasFieldTable R>
void fmt_debug(DebugWriter& w, const R& v) {
  fmt_debug_fields(w, v, DebugLists::Entries);
}

// One JSON value of a field: numbers, strings, null for what is absent, arrays of
// values, bytes as numbers; records and enums through their own write_json.
template <class T>
void write_json_value(JsonWriter& json, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    json.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    json.i64(v);
  } else if constexpr (std::is_integral_v<T>) {
    json.u64(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    json.f64(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    json.string(v);
  } else if constexpr (field_detail::IsOptional<T>::value) {
    if (v) {
      write_json_value(json, *v);
    } else {
      json.null();
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    json.byte_array(v);
  } else if constexpr (field_detail::IsList<T>::value) {
    json.begin_array();
    for (const auto& e : v) write_json_value(json, e);
    json.end_array();
  } else {
    write_json(json, v);
  }
}

template <HasFieldTable R>
void write_json_fields(JsonWriter& json, const R& v) {
  constexpr auto table = table_of<R>();
  table.for_each([&](const auto& f) {
    const auto& value = v.*f.member;
    if constexpr ((std::remove_cvref_t<decltype(f)>::marks & kOmittedWhenAbsent) != 0) {
      if (!value) return;
    }
    json.key(f.name);
    write_json_value(json, value);
  });
}

template <HasFieldTable R>
void write_json(JsonWriter& json, const R& v) {
  json.begin_object();
  write_json_fields(json, v);
  json.end_object();
}

}  // namespace vesk_core::util
