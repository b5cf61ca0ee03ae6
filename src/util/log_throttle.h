// Keeps one repeating log line to at most one per period, counting the lines it held
// back, so a broken sensor cannot flood the log files and every client. The count is
// reported when the period closes, with the text of the last line held back, so that a
// burst followed by quiet reports it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.h"

namespace vesk_core::util {

class LogThrottle {
 public:
  LogThrottle() = default;
  explicit LogThrottle(Duration period) : period_(period) {}

  // Whether the line may be written at `now`; if so, how many were held back since the
  // last one written and not yet reported.
  std::optional<std::uint64_t> admit(Instant now);
  // Keeps the text of a line that admit held back, for the record that reports them.
  void keep_held_back(std::string text) { held_back_text_ = std::move(text); }

  struct HeldBack {
    std::uint64_t count = 0;
    std::string last_text;  // as given to keep_held_back (empty when never given)
  };
  // Once the period of the last line written is over with lines held back in it: their
  // number and the last one's text, to be written now; the next line is then admitted
  // afresh.
  std::optional<HeldBack> take_closed(Instant now);

 private:
  Duration period_ = std::chrono::seconds(1);
  std::optional<Instant> last_written_;
  std::uint64_t held_back_ = 0;
  std::string held_back_text_;
};

// The text appended to an admitted line that follows held-back ones; empty for none.
std::string held_back_note(std::uint64_t held_back);
// `text` with that note, before its final newline when it has one.
std::string with_held_back_note(std::string_view text, std::uint64_t held_back);

}  // namespace vesk_core::util
