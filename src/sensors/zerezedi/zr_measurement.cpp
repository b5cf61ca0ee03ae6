/*
 * Turns raw sensor values into per-sensor blocks and then into comma-separated text. clamp_values
 * builds a float block, the merge functions join blocks by sensor number, and the formatters write
 * values out, floats with a digit count such as decimals_for_uncertainty gives. Merging does not
 * check ranges, so float values have to go through clamp_values first. Nothing is kept between
 * calls.
 */
#include "sensors/zerezedi/zr_measurement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "log/log.h"

namespace vesk_core::sensors::zerezedi {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::zr_measurement";

float nan_replacement(float lower, float upper) {
  if (!std::isnan(lower)) return lower;
  if (!std::isnan(upper)) return upper;
  return 0.0F;
}
}  // namespace

ZeRezediFloatValues clamp_values(const std::vector<float>& values, std::uint8_t sensor_number, float lower,
                                 float upper) {
  ZeRezediFloatValues out{sensor_number, {}};
  out.values.reserve(values.size());
  for (float v : values) {
    // NaN is tested first because both comparisons below are false for it, so it would pass
    // through unchanged. For the same reason a NaN bound limits nothing.
    if (std::isnan(v)) {
      VLOG_WARN("Denormal value ('{}')?", v);
      v = nan_replacement(lower, upper);
    } else if (v < lower) {
      VLOG_WARN("Value ('{}') below lower-bound: {}", v, lower);
      v = lower;
    } else if (v > upper) {
      VLOG_WARN("Value ('{}') above upper-bound: {}", v, upper);
      v = upper;
    }
    out.values.push_back(v);
  }
  return out;
}

float float_bound(double bound) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(bound)) return std::numeric_limits<float>::quiet_NaN();
  // Out-of-range doubles are caught before the cast, because converting one that float cannot
  // represent is undefined behaviour.
  if (bound > kMax) return std::numeric_limits<float>::infinity();
  if (bound < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(bound);
}

namespace {
template <typename Block>
void merge_block(std::vector<Block>& into, Block block) {
  // Values keep their arrival order: a sensor merged with {1, 2} and then {3} ends with one block
  // {1, 2, 3}.
  auto same = std::find_if(into.begin(), into.end(),
                           [&](const Block& b) { return b.sensor_number == block.sensor_number; });
  if (same == into.end()) {
    into.push_back(std::move(block));
  } else {
    same->values.insert(same->values.end(), block.values.begin(), block.values.end());
  }
}
}  // namespace

void merge_float_values(std::vector<ZeRezediFloatValues>& into, std::vector<ZeRezediFloatValues> more) {
  for (auto& block : more) merge_block(into, std::move(block));
}

void merge_int_values(std::vector<ZeRezediIntValues>& into, ZeRezediIntValues more) {
  merge_block(into, std::move(more));
}

std::size_t sample_count(const ZeRezediSamples& samples) {
  std::size_t n = 0;
  if (samples.float_values) {
    for (const auto& b : *samples.float_values) n = std::max(n, b.values.size());
  }
  if (samples.int_values) {
    for (const auto& b : *samples.int_values) n = std::max(n, b.values.size());
  }
  return n;
}

int decimals_for_uncertainty(std::optional<double> uncertainty) {
  if (!uncertainty) return kDefaultDecimals;
  const double u = *uncertainty;
  // isnormal is also false for zero, NaN and infinity, so log10 gets only positive, finite input.
  if (!std::isnormal(u) || u < 0.0) return kDefaultDecimals;
  const double x = std::log10(u);
  if (x > 0.0) return 0;
  // An uncertainty of 0.02 gives x of about -1.7 and so 2 decimals; 0.05 gives about -1.3 and so
  // 1.
  const double digits = std::round(-x);  // halves away from zero
  return static_cast<int>(std::min(digits, static_cast<double>(kMaxDecimals)));
}

std::string format_int_values(const std::vector<std::int32_t>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    out += fmt::format_int(values[i]).c_str();
  }
  return out;
}

std::string format_float_values(const std::vector<float>& values, int decimals) {
  // fmt throws on a negative precision, so the caller's number is limited first.
  const int d = std::clamp(decimals, 0, kMaxDecimals);
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{:.{}f}", values[i], d);
  }
  return out;
}

}  // namespace vesk_core::sensors::zerezedi
