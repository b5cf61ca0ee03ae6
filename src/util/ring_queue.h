// A first-in first-out queue in one ring of slots that doubles when full: once it has
// grown to its usual depth, a push and a pop allocate nothing. Emptied, a ring larger
// than kKeptSlots is given back, so that a burst leaves no large buffer behind.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace vesk_core::util {

template <class T>
class RingQueue {
 public:
  static constexpr std::size_t kKeptSlots = 4096;

  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  ~RingQueue() { release(); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push_back(T&& value) {
    if (size_ == capacity_) grow();
    ::new (static_cast<void*>(slot(size_))) T(std::move(value));
    ++size_;
  }

  T& front() { return *slot(0); }

  void pop_front() {
    std::destroy_at(slot(0));
    head_ = (head_ + 1) & (capacity_ - 1);
    if (--size_ == 0 && capacity_ > kKeptSlots) release();
  }

  void swap(RingQueue& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  // The i-th element from the front; capacity_ is a power of two.
  T* slot(std::size_t i) const { return slots_ + ((head_ + i) & (capacity_ - 1)); }

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 16 : 2 * capacity_;
    T* slots = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(slots + i)) T(std::move(*slot(i)));
      std::destroy_at(slot(i));
    }
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  void release() {
    while (size_ > 0) {
      std::destroy_at(slot(0));
      head_ = (head_ + 1) & (capacity_ - 1);
      --size_;
    }
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = 0;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vesk_core::util
