// The one text form of floating-point values, in debug texts and in JSON: the shortest
// decimal digits that read back to the same value, laid out as 1.0, 0.25, 1e-7, 1.5e300.
#pragma once

#include <string>

namespace vesk_core::util {

// Appends the shortest round-trip text of a finite `value`; NaN and infinities are
// written as "NaN", "inf" and "-inf" (JSON writers write null for them instead).
void append_shortest_f64(std::string& out, double value);
std::string shortest_f64(double value);

}  // namespace vesk_core::util
