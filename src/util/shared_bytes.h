// Immutable bytes shared by reference count, as an encoded event is between the queues
// of all clients: one allocation holds the count and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace vesk_core::util {

class SharedBytes {
 public:
  SharedBytes() = default;

  // A block of `size` bytes, written by `fill(std::uint8_t*)` before it is shared.
  template <class Fill>
  static SharedBytes make(std::size_t size, Fill&& fill) {
    std::shared_ptr<std::uint8_t[]> block = std::make_shared_for_overwrite<std::uint8_t[]>(size == 0 ? 1 : size);
    std::forward<Fill>(fill)(block.get());
    SharedBytes out;
    out.data_ = block.get();
    out.size_ = size;
    out.block_ = std::move(block);
    return out;
  }

  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return make(bytes.size(), [&](std::uint8_t* out) {
      if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    });
  }

  // `count` bytes from `offset` on, sharing this block (no allocation).
  SharedBytes slice(std::size_t offset, std::size_t count) const {
    SharedBytes out;
    out.block_ = block_;
    out.data_ = data_ + offset;
    out.size_ = count;
    return out;
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

  // Whether both are parts of one block: shared, not copied.
  bool shares_block_with(const SharedBytes& other) const { return block_ && block_ == other.block_; }

  // By content.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const std::uint8_t[]> block_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vesk_core::util
