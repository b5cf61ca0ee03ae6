// An allocator that keeps a few freed blocks for the next allocation of the same size,
// a small cache per thread: a queue that takes and gives back nodes of one size as it
// flows (std::deque does a node per 512 bytes) then needs no heap call in a steady
// stream. Blocks of other sizes, and those beyond the cache, go to operator new/delete.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace vesk_core::util {

namespace detail {

class BlockCache {
 public:
  // A 4 KiB read of short lines fills about 25 deque nodes.
  static constexpr std::size_t kKept = 32;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (std::size_t i = 0; i < count_; ++i) ::operator delete(blocks_[i].at);
    count_ = 0;
    gone() = true;
  }

  void* take(std::size_t bytes) {
    for (std::size_t i = count_; i-- > 0;) {
      if (blocks_[i].bytes != bytes) continue;
      void* at = blocks_[i].at;
      blocks_[i] = blocks_[--count_];
      return at;
    }
    return ::operator new(bytes);
  }

  void give(void* at, std::size_t bytes) {
    if (count_ == kKept) {
      ::operator delete(at);
      return;
    }
    blocks_[count_++] = {at, bytes};
  }

  // Null once the thread's cache has been destroyed at its exit (a queue that outlives
  // it then uses the heap directly).
  static BlockCache* of_this_thread() {
    if (gone()) return nullptr;
    thread_local BlockCache cache;
    return &cache;
  }

 private:
  static bool& gone() {
    thread_local bool flag = false;  // trivially destroyed: readable to the thread's end
    return flag;
  }

  struct Block {
    void* at;
    std::size_t bytes;
  };
  std::array<Block, kKept> blocks_{};
  std::size_t count_ = 0;
};

}  // namespace detail

template <class T>
struct BlockReusingAllocator {
  using value_type = T;

  BlockReusingAllocator() = default;
  template <class U>
  BlockReusingAllocator(const BlockReusingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    detail::BlockCache* cache = detail::BlockCache::of_this_thread();
    return static_cast<T*>(cache ? cache->take(n * sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (detail::BlockCache* cache = detail::BlockCache::of_this_thread()) return cache->give(p, n * sizeof(T));
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const BlockReusingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vesk_core::util
