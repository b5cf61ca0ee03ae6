// An error of one of a closed set of kinds, some of which carry a text: the shape of the
// sensor families' error vocabularies. `Kinds` names the set:
//   enum class Kind : std::uint8_t { ... };
//   static constexpr std::array<std::string_view, N> kNames;  // by the kind's value
//   static constexpr std::array<Kind, M> kWithText;            // the kinds that carry one
// A family's error derives from KindError<Kinds> and adds a factory per kind. Its debug
// text is the kind's name, with the text of a text-carrying kind: Other("lost").
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/debug_text.h"

namespace vesk_core::util {

template <class Kinds>
class KindError {
 public:
  using Kind = typename Kinds::Kind;
  static_assert(std::ranges::none_of(Kinds::kNames, [](std::string_view name) { return name.empty(); }),
                "every kind has a name");

  Kind kind() const { return kind_; }
  // The text of a text-carrying kind; empty otherwise.
  const std::string& text() const { return text_; }
  static constexpr bool has_text(Kind kind) {
    return std::ranges::find(Kinds::kWithText, kind) != Kinds::kWithText.end();
  }
  static constexpr std::string_view name(Kind kind) { return Kinds::kNames[static_cast<std::size_t>(kind)]; }

  bool operator==(const KindError&) const = default;

  friend void fmt_debug(DebugWriter& w, const KindError& error) {
    if (has_text(error.kind_)) {
      w.tuple(name(error.kind_)).field(error.text_).finish();
    } else {
      w.raw(name(error.kind_));
    }
  }

 protected:
  KindError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace vesk_core::util
