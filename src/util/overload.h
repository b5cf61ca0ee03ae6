#pragma once

#include <type_traits>

namespace vesk_core::util {

// One visitor out of several lambdas, for std::visit over the message variants.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// T is one of Ts: one case of a visitor for several alternatives, each named, so that
// an alternative added later matches no case until it is given one.
template <class T, class... Ts>
concept OneOf = (std::is_same_v<T, Ts> || ...);

}  // namespace vesk_core::util
