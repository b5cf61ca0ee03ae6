// The service's JSON writer: compact text (no blanks), keys in the order they are
// written, appended to one growing byte buffer. Commas are placed by the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_core::util {

class JsonWriter {
 public:
  explicit JsonWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void begin_object() { separate(); put('{'); ++depth_; }
  void end_object() { put('}'); --depth_; }
  void begin_array() { separate(); put('['); ++depth_; }
  void end_array() { put(']'); --depth_; }

  // An object key; the next call writes its value.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Shortest text that reads back to the same value; null for NaN and infinities.
  void f64(double value);
  // Bytes as an array of decimal numbers 0 to 255.
  void byte_array(std::span<const std::uint8_t> bytes);

  // key + value in one call, for the common field kinds.
  void field(std::string_view name, std::string_view text) { key(name); string(text); }
  void field(std::string_view name, const std::string& text) { key(name); string(text); }
  void field(std::string_view name, const char* text) { key(name); string(text); }
  void field(std::string_view name, bool value) { key(name); boolean(value); }
  void field(std::string_view name, double value) { key(name); f64(value); }
  void field(std::string_view name, std::uint8_t value) { key(name); u64(value); }
  void field(std::string_view name, std::uint16_t value) { key(name); u64(value); }
  void field(std::string_view name, std::uint32_t value) { key(name); u64(value); }
  void field(std::string_view name, std::uint64_t value) { key(name); u64(value); }
  void field(std::string_view name, std::int8_t value) { key(name); i64(value); }
  void field(std::string_view name, std::int32_t value) { key(name); i64(value); }
  void field(std::string_view name, std::int64_t value) { key(name); i64(value); }
  // An absent value is written as null.
  template <class T>
  void field(std::string_view name, const std::optional<T>& value) {
    if (value) {
      field(name, *value);
    } else {
      key(name);
      null();
    }
  }

 private:
  // A comma before every value but the first of its object or array.
  void separate() {
    if (depth_ == 0 || out_.empty()) return;
    const std::uint8_t last = out_.back();
    if (last != '{' && last != '[' && last != ':') put(',');
  }
  void put(char c) { out_.push_back(static_cast<std::uint8_t>(c)); }
  void append(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
  void escaped(std::string_view text);

  std::vector<std::uint8_t>& out_;
  int depth_ = 0;
  std::string scratch_;  // float text, reused
};

}  // namespace vesk_core::util
