#include "sensors/qo_sensor/product_code.h"

#include <vector>

namespace vesk_core::sensors::qo_sensor {

std::string product_code_from_serial(std::string_view serial) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dash = serial.find('-', start);
    pieces.push_back(serial.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  const std::size_t first = serial.size() >= 4 && serial.starts_with("RDV-") ? 1 : 0;
  if (pieces.size() < first + 2) return "Unknown";
  std::string code(pieces[first]);
  code += '-';
  code += pieces[first + 1];
  return code;
}

}  // namespace vesk_core::sensors::qo_sensor
