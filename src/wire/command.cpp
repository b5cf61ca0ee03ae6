/*
 * Finds the serial numbers a command names and a sensor's settings within a StartSampling, without
 * copying either. The views and the pointer returned refer into the argument, so they must not
 * outlive it or a change to it.
 */
#include "wire/command.h"

#include <algorithm>

namespace vesk_core::wire {

std::vector<std::string_view> addressed_serials(const Command& command) {
  return std::visit(
      []<class C>(const C& c) -> std::vector<std::string_view> {
        // StartSampling has no serial_number of its own, so without this branch it would fall
        // through to the empty list.
        if constexpr (std::is_same_v<C, command::StartSampling>) {
          std::vector<std::string_view> serials;
          serials.reserve(c.sensors.size());
          for (const SensorStartCommand& sensor : c.sensors) serials.push_back(sensor.serial_number);
          return serials;
        } else if constexpr (requires { c.serial_number.has_value(); }) {
          // Tested before the plain member below, which an optional would satisfy too.
          if (!c.serial_number) return {};
          return {*c.serial_number};
        } else if constexpr (requires { c.serial_number; }) {
          return {c.serial_number};
        } else {
          return {};
        }
      },
      command);
}

bool addresses(const Command& command, std::string_view serial_number) {
  const std::vector<std::string_view> serials = addressed_serials(command);
  return std::ranges::find(serials, serial_number) != serials.end();
}

const SensorStartCommand* start_settings_for(const command::StartSampling& start, std::string_view serial_number) {
  const auto found = std::ranges::find(start.sensors, serial_number, &SensorStartCommand::serial_number);
  return found == start.sensors.end() ? nullptr : &*found;
}

}  // namespace vesk_core::wire
