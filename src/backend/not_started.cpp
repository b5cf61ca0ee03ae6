/*
 * Builds the texts that name the sensors of a start that did not start, or whose start time is
 * unknown, and shortens such a text for the log. Both lists share one layout and differ only in
 * their heading.
 */
#include "backend/not_started.h"

#include <chrono>

#include <fmt/format.h>

#include "util/capped_text.h"

namespace vesk_core::backend {

std::string not_started_within(util::Duration bound) {
  // The cast drops any part of a millisecond: a bound of 1500 microseconds reads as 1 ms.
  return fmt::format("it did not start within {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
}

namespace {

std::string sensors_text(std::string_view heading, const std::vector<std::pair<std::string, std::string>>& sensors) {
  std::string text(heading);
  for (std::size_t i = 0; i < sensors.size(); ++i) {
    if (i > 0) text += "; ";
    // Only the serial number is escaped and capped; the reason is added as given. An empty list
    // leaves just the heading.
    text += util::escape_debug_capped(sensors[i].first);
    text += " (";
    text += sensors[i].second;
    text += ')';
  }
  return text;
}

}  // namespace

std::string not_started_text(const std::vector<std::pair<std::string, std::string>>& sensors) {
  return sensors_text("Sensors that did not start sampling: ", sensors);
}

std::string start_time_unknown_text(const std::vector<std::pair<std::string, std::string>>& sensors) {
  return sensors_text("Sensors that sample but whose start time is unknown: ", sensors);
}

std::string not_started_record(std::string_view text) {
  const std::string_view head = util::leading_characters(text, kNotStartedRecordCharacters);
  return std::string(head) + util::cut_note(text, head);
}

}  // namespace vesk_core::backend
