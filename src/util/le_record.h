// A packed little-endian record read and written by its field table: the table's
// fields, in order, are the record's layout, each as wide as its type (integers,
// floats, and fixed-width byte fields copied as they are). So one table gives both
// the stored bytes and the record's texts.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "util/field_table.h"
#include "util/le_reader.h"

namespace vesk_core::util {

namespace le_detail {

template <class T>
struct Packed {
  static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "a field of a packed record is a number");
  static constexpr std::size_t width = sizeof(T);
  static T read(LeReader& r) {
    if constexpr (std::is_same_v<T, float>) {
      return r.f32();
    } else if constexpr (std::is_same_v<T, double>) {
      return r.f64();
    } else {
      static_assert(std::is_unsigned_v<T>, "packed integers are read unsigned");
      if constexpr (sizeof(T) == 1) return r.u8();
      if constexpr (sizeof(T) == 2) return r.u16();
      if constexpr (sizeof(T) == 4) return r.u32();
      if constexpr (sizeof(T) == 8) return r.u64();
    }
  }
  static void write(const T& v, std::uint8_t* at) {
    std::uint64_t bits = 0;
    if constexpr (std::is_same_v<T, float>) {
      bits = std::bit_cast<std::uint32_t>(v);
    } else if constexpr (std::is_same_v<T, double>) {
      bits = std::bit_cast<std::uint64_t>(v);
    } else {
      bits = v;
    }
    for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
};

template <std::size_t N>
struct Packed<std::array<std::uint8_t, N>> {
  static constexpr std::size_t width = N;
  static std::array<std::uint8_t, N> read(LeReader& r) { return r.bytes<N>(); }
  static void write(const std::array<std::uint8_t, N>& v, std::uint8_t* at) { std::memcpy(at, v.data(), N); }
};

template <class R, class F>
using FieldType = std::remove_cvref_t<decltype(std::declval<const R&>().*std::declval<F>().member)>;

}  // namespace le_detail

// The bytes the record takes.
template <HasFieldTable R>
constexpr std::size_t le_record_size() {
  std::size_t size = 0;
  table_of<R>().for_each([&](const auto& f) {
    size += le_detail::Packed<le_detail::FieldType<R, decltype(f)>>::width;
  });
  return size;
}

// Reads every field in turn; past the end the reader is failed (see LeReader) and
// the fields left are zero.
template <HasFieldTable R>
R read_le_record(LeReader& r) {
  R out{};
  table_of<R>().for_each([&](const auto& f) {
    out.*f.member = le_detail::Packed<le_detail::FieldType<R, decltype(f)>>::read(r);
  });
  return out;
}

// The record's bytes as stored.
template <HasFieldTable R>
std::array<std::uint8_t, le_record_size<R>()> le_record_bytes(const R& v) {
  std::array<std::uint8_t, le_record_size<R>()> out{};
  std::size_t at = 0;
  table_of<R>().for_each([&](const auto& f) {
    using Field = le_detail::Packed<le_detail::FieldType<R, decltype(f)>>;
    Field::write(v.*f.member, out.data() + at);
    at += Field::width;
  });
  return out;
}

}  // namespace vesk_core::util
