// The product key of a Qo sensor, taken from its serial number: the key under which
// the device-labels store numbers sensors, and the product name of their identity.
#pragma once

#include <string>
#include <string_view>

namespace vesk_core::sensors::qo_sensor {

// Splits at every '-' (empty pieces kept). A serial of at least 4 bytes beginning
// "RDV-" gives pieces 2 and 3 joined by '-'; any other gives pieces 1 and 2. "Unknown"
// when those pieces are not there. "QO-KOR-000123" and "RDV-QO-KOR-7" give "QO-KOR".
std::string product_code_from_serial(std::string_view serial);

}  // namespace vesk_core::sensors::qo_sensor
