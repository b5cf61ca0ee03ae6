// Why a sensor named by a StartSampling did not start, and the one Error that tells a
// client of every such sensor of a start.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace vesk_core::backend {

// The reasons the backend and the command handler give.
inline constexpr std::string_view kNoSuchSensor = "no sensor has this serial number";
inline constexpr std::string_view kSensorLostBeforeStart = "the sensor was lost before it started";
inline constexpr std::string_view kHeldWithError = "it cannot sample: ";  // followed by the sensor's error

// Of a sensor that samples, but whose start record was lost.
inline constexpr std::string_view kStartRecordLost = "its start record was lost";

// No start record within `bound` of the request: "it did not start within 5000 ms".
std::string not_started_within(util::Duration bound);

// The sensors (serial number, reason) as one text, in the given order, each serial
// number cut to its first 200 characters as outside text is:
//   Sensors that did not start sampling: QO-1 (no sensor has this serial number); QO-2 (...)
std::string not_started_text(const std::vector<std::pair<std::string, std::string>>& sensors);

// How many characters of that text its log record shows, at most (then "... (N bytes)"):
// a start may name thousands of serial numbers.
inline constexpr std::size_t kNotStartedRecordCharacters = 2000;
std::string not_started_record(std::string_view text);

// The sensors that sample with no start time to place their samples by, as one text:
//   Sensors that sample but whose start time is unknown: QO-1 (its start record was lost)
std::string start_time_unknown_text(const std::vector<std::pair<std::string, std::string>>& sensors);

}  // namespace vesk_core::backend
