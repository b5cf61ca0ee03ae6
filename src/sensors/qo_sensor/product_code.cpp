/*
 * Picks the key out by position alone, so a serial with too few pieces gives "Unknown", not an
 * error.
 */
#include "sensors/qo_sensor/product_code.h"

#include <vector>

#include "util/split.h"

namespace vesk_core::sensors::qo_sensor {

std::string product_code_from_serial(std::string_view serial) {
  const std::vector<std::string_view> pieces = util::split(serial, "-");
  const std::size_t first = serial.size() >= 4 && serial.starts_with("RDV-") ? 1 : 0;
  // "RDV-QO" splits into two pieces but needs three, because the prefix takes the first.
  if (pieces.size() < first + 2) return "Unknown";
  std::string code(pieces[first]);
  code += '-';
  code += pieces[first + 1];
  return code;
}

}  // namespace vesk_core::sensors::qo_sensor
