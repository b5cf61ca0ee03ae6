#pragma once

namespace vesk_core::util {

// One visitor out of several lambdas, for std::visit over the message variants.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace vesk_core::util
