// Debug texts: the one way the service writes its values into log lines.
//
//   unit variant      Name
//   payload variant   Name(payload)
//   record            Name { field: value, other: value }
//   string            "text" with \" \\ \n \r \t \0 and \u{..} escapes
//   optional          None / Some(value)
//   list              [a, b]          map {k: v}        set {a, b}
//   duration          250ms, 1.5s, 3µs, 7ns
//
// A type gets its debug text by a free function, found by argument-dependent lookup:
//   void fmt_debug(vesk_core::util::DebugWriter& w, const T& value);
// and is used from fmt format strings through dbg(x) (and dbg_pretty(x) for the
// multi-line form): fmt::format("Sensor: {}", dbg(sensor_id)).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vesk_core::util {

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  bool pretty() const { return pretty_; }

  // Verbatim text: names, numbers, punctuation.
  void raw(std::string_view text) { out_ += text; }
  // A string value: in double quotes, escaped.
  void quoted(std::string_view text);
  // A display text of outside input: controls, hidden characters and bytes that are
  // not UTF-8 escaped (so that it cannot forge log lines), everything else, `"` and
  // `\` included, unchanged.
  void escaped(std::string_view text);
  // Any value with a debug text.
  template <class T>
  void value(const T& v);

  // The bracketed parts of a record, tuple, list, map or set: where each entry begins,
  // how the whole ends, compact or multi-line.
  class Group {
   public:
    void finish();

   protected:
    struct Marks {
      std::string_view open;          // before the first entry, compact
      std::string_view pretty_open;   // before the first entry, multi-line
      std::string_view close;         // after the last entry, compact
      std::string_view pretty_close;  // after the last entry, multi-line
      std::string_view empty_close;   // when there is no entry
    };
    // Writes `opening` (the name, or a list's bracket) at once.
    Group(DebugWriter& w, std::string_view opening, Marks marks) : w_(w), marks_(marks) { w_.raw(opening); }
    // One entry: its value, or a key written by write_key, ": " and the value.
    template <class T>
    void add(const T& v) {
      begin_entry();
      w_.value(v);
      end_entry();
    }
    template <class WriteKey, class T>
    void add_keyed(WriteKey&& write_key, const T& v) {
      begin_entry();
      write_key();
      w_.raw(": ");
      w_.value(v);
      end_entry();
    }
    DebugWriter& w_;

   private:
    void begin_entry();
    void end_entry();
    Marks marks_;
    bool any_ = false;
  };

  class Record : public Group {
   public:
    template <class T>
    Record& field(std::string_view name, const T& v) {
      add_keyed([&] { w_.raw(name); }, v);
      return *this;
    }

   private:
    friend class DebugWriter;
    Record(DebugWriter& w, std::string_view name) : Group(w, name, {" { ", " {", " }", "}", ""}) {}
  };

  class Tuple : public Group {
   public:
    template <class T>
    Tuple& field(const T& v) {
      add(v);
      return *this;
    }

   private:
    friend class DebugWriter;
    Tuple(DebugWriter& w, std::string_view name) : Group(w, name, {"(", "(", ")", ")", ""}) {}
  };

  // Lists, maps and sets.
  class Seq : public Group {
   public:
    template <class T>
    Seq& entry(const T& v) {
      add(v);
      return *this;
    }
    template <class K, class V>
    Seq& entry(const K& k, const V& v) {
      add_keyed([&] { w_.value(k); }, v);
      return *this;
    }

   private:
    friend class DebugWriter;
    Seq(DebugWriter& w, std::string_view open, std::string_view close) : Group(w, open, {"", "", close, close, close}) {}
  };

  Record record(std::string_view name) { return Record(*this, name); }
  Tuple tuple(std::string_view name) { return Tuple(*this, name); }
  Seq list() { return Seq(*this, "[", "]"); }
  Seq map() { return Seq(*this, "{", "}"); }
  Seq set() { return Seq(*this, "{", "}"); }

  template <class Range>
  void list_of(const Range& range) {
    Seq s = list();
    for (const auto& e : range) s.entry(e);
    s.finish();
  }

 private:
  // Pretty form: a line break followed by the current indentation.
  void newline();

  std::string& out_;
  bool pretty_;
  int indent_ = 0;
};

// Debug texts of the standard types.
void fmt_debug(DebugWriter& w, bool v);
void fmt_debug(DebugWriter& w, double v);
void fmt_debug(DebugWriter& w, float v);
void fmt_debug(DebugWriter& w, std::string_view v);
void fmt_debug(DebugWriter& w, const std::string& v);
void fmt_debug(DebugWriter& w, const char* v);
void fmt_debug(DebugWriter& w, std::chrono::steady_clock::time_point v);
void fmt_debug(DebugWriter& w, std::chrono::system_clock::time_point v);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void fmt_debug(DebugWriter& w, T v) {
  w.raw(fmt::format_int(v).c_str());
}

// Durations as 250ms, 1.5s, 12µs, 7ns: the largest fitting unit and the significant
// fraction digits only.
void fmt_debug_nanos(DebugWriter& w, std::int64_t nanos);
template <class Rep, class Period>
void fmt_debug(DebugWriter& w, std::chrono::duration<Rep, Period> v) {
  fmt_debug_nanos(w, std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
}

template <class T>
void fmt_debug(DebugWriter& w, const std::optional<T>& v) {
  if (!v) {
    w.raw("None");
  } else {
    w.tuple("Some").field(*v).finish();
  }
}

template <class A, class B>
void fmt_debug(DebugWriter& w, const std::pair<A, B>& v) {
  w.tuple("").field(v.first).field(v.second).finish();
}

template <class T, class A>
void fmt_debug(DebugWriter& w, const std::vector<T, A>& v) {
  w.list_of(v);
}
template <class T, std::size_t N>
void fmt_debug(DebugWriter& w, std::span<T, N> v) {
  w.list_of(v);
}
template <class T, std::size_t N>
void fmt_debug(DebugWriter& w, const std::array<T, N>& v) {
  w.list_of(v);
}
template <class T, class A>
void fmt_debug(DebugWriter& w, const std::deque<T, A>& v) {
  w.list_of(v);
}
template <class T, class C, class A>
void fmt_debug(DebugWriter& w, const std::set<T, C, A>& v) {
  auto s = w.set();
  for (const auto& e : v) s.entry(e);
  s.finish();
}
template <class K, class V, class C, class A>
void fmt_debug(DebugWriter& w, const std::map<K, V, C, A>& v) {
  auto s = w.map();
  for (const auto& [k, e] : v) s.entry(k, e);
  s.finish();
}
template <class K, class V, class H, class E, class A>
void fmt_debug(DebugWriter& w, const std::unordered_map<K, V, H, E, A>& v) {
  auto s = w.map();
  for (const auto& [k, e] : v) s.entry(k, e);
  s.finish();
}
// A nullable owning pointer is an optional value: None, or Some(the value).
template <class T, class D>
void fmt_debug(DebugWriter& w, const std::unique_ptr<T, D>& v) {
  if (v) w.tuple("Some").field(*v).finish(); else w.raw("None");
}
template <class T>
void fmt_debug(DebugWriter& w, const std::shared_ptr<T>& v) {
  if (v) w.tuple("Some").field(*v).finish(); else w.raw("None");
}

template <class T>
concept DebugPrintable = requires(DebugWriter& w, const T& v) { fmt_debug(w, v); };

template <class T>
void DebugWriter::value(const T& v) {
  fmt_debug(*this, v);
}

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  DebugWriter w(out);
  w.value(v);
  return out;
}

template <class T>
std::string debug_string_pretty(const T& v) {
  std::string out;
  DebugWriter w(out, true);
  w.value(v);
  return out;
}

// The display text of outside input, as DebugWriter::escaped writes it.
std::string escape_debug(std::string_view text);

template <class T>
struct DebugView {
  const T& value;
  bool pretty;
};

// In a format string: {} with dbg(x) is the debug text of x ({:?}), with
// dbg_pretty(x) its multi-line form ({:#?}).
template <class T>
DebugView<T> dbg(const T& v) {
  return {v, false};
}
template <class T>
DebugView<T> dbg_pretty(const T& v) {
  return {v, true};
}

// Base of fmt::formatter for types whose display text is their debug text.
template <class T>
struct DisplayAsDebug {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", debug_string(v));
  }
};

}  // namespace vesk_core::util

template <class T>
struct fmt::formatter<vesk_core::util::DebugView<T>> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const vesk_core::util::DebugView<T>& v, Ctx& ctx) const {
    std::string out;
    vesk_core::util::DebugWriter w(out, v.pretty);
    w.value(v.value);
    return std::copy(out.begin(), out.end(), ctx.out());
  }
};
