// Passing an error up to the caller: the line nearly every fallible call is followed by.
#pragma once

#include <utility>

#include "util/expected.h"

// These are macros because the `return` has to be written in the caller's own body: no
// function or member can leave the function that called it.

// VESK_TRY(expr): evaluates expr (an Expected) once; on an error, returns that error from the
// enclosing function, whose Expected may hold another value type.
#define VESK_TRY(...)                                                             \
  do {                                                                            \
    if (auto vesk_try_result = (__VA_ARGS__); !vesk_try_result)                   \
      return ::vesk_core::util::unexpected(std::move(vesk_try_result).error());   \
  } while (false)

// VESK_TRY_BIND(decl, expr): as VESK_TRY, then declares decl from expr's value, moved out:
//   VESK_TRY_BIND(auto reply, comms.read_reply());
#define VESK_TRY_BIND(decl, ...) \
  VESK_TRY_BIND_AS(VESK_TRY_JOIN(vesk_try_bound_, __LINE__), decl, __VA_ARGS__)

#define VESK_TRY_BIND_AS(holder, decl, ...)                                   \
  auto holder = (__VA_ARGS__);                                                \
  if (!holder) return ::vesk_core::util::unexpected(std::move(holder).error()); \
  decl = std::move(holder).value()

#define VESK_TRY_JOIN(a, b) VESK_TRY_JOIN_NOW(a, b)
#define VESK_TRY_JOIN_NOW(a, b) a##b
