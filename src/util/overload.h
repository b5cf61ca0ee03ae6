// Visitors for std::visit, built so that the compiler checks the cases: Overload joins
// lambdas into one visitor, and OneOf lets one case name several alternatives. Give
// every alternative a case by name (a lambda of its type, or a OneOf list) rather than a
// catch-all `auto`: an alternative added later then matches no case and std::visit
// fails to compile where it is not handled.
#pragma once

#include <type_traits>

namespace vesk_core::util {

// One visitor out of several lambdas: their call operators overloaded.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// T is one of Ts: the constraint of one case for several alternatives, each named, as in
//   [&]<class C>(const C&) requires util::OneOf<C, cmd::Connect, cmd::Drivers> { ... }
template <class T, class... Ts>
concept OneOf = (std::is_same_v<T, Ts> || ...);

}  // namespace vesk_core::util
