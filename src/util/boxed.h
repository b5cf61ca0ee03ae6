// A record held in an allocation of its own, with the value's copies and comparisons:
// a copy takes its own copy of the record, and two boxes are equal when both are empty
// or both hold equal records. Keeps a large, seldom-set record out of its owner.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "util/debug_text.h"

namespace vesk_core::util {

template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullptr_t) {}
  Boxed(std::unique_ptr<T> p) : p_(std::move(p)) {}
  Boxed(const Boxed& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Boxed& operator=(const Boxed& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) { return a && b ? *a == *b : a.p_ == b.p_; }
  friend bool operator==(const Boxed& a, std::nullptr_t) { return !a; }

 private:
  std::unique_ptr<T> p_;
};

// None, or Some(the record).
template <class T>
void fmt_debug(DebugWriter& w, const Boxed<T>& v) {
  if (v) w.tuple("Some").field(*v).finish(); else w.raw("None");
}

}  // namespace vesk_core::util
