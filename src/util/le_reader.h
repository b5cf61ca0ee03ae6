// Bounds-checked reading of packed little-endian records from device bytes.
//
// Fields are taken in order; the first read past the end marks the reader failed,
// after which every read gives zero and finish() reports where the record ran out.
// A record is read whole, then checked once.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace vesk_core::util {

class LeReader {
 public:
  explicit LeReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(take_le(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take_le(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take_le(4)); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64() { return take_le(8); }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() { return std::bit_cast<double>(u64()); }

  // A fixed-width field copied as it is (zeros once the reader has failed).
  template <std::size_t N>
  std::array<std::uint8_t, N> bytes() {
    std::array<std::uint8_t, N> out{};
    if (const std::uint8_t* at = take(N)) std::memcpy(out.data(), at, N);
    return out;
  }

  void skip(std::size_t count) { take(count); }

  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }
  bool failed() const { return failure_.has_value(); }

  // Nothing when every field was there; else why the record could not be read.
  std::optional<std::string> finish() const;

 private:
  struct Failure {
    std::size_t offset;
    std::size_t wanted;
  };

  const std::uint8_t* take(std::size_t count) {
    if (failure_) return nullptr;
    if (count > remaining()) {
      failure_ = Failure{offset_, count};
      return nullptr;
    }
    const std::uint8_t* at = bytes_.data() + offset_;
    offset_ += count;
    return at;
  }

  std::uint64_t take_le(std::size_t count) {
    const std::uint8_t* at = take(count);
    if (at == nullptr) return 0;
    std::uint64_t value = 0;
    for (std::size_t i = count; i-- > 0;) value = (value << 8) | at[i];
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  std::optional<Failure> failure_;
};

}  // namespace vesk_core::util
