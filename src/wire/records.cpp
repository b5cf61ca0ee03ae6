/*
 * Gives a driver state its name, which the debug text shows bare and the JSON form wraps in an
 * object under "type".
 */
#include "wire/records.h"

#include "util/json_writer.h"

namespace vesk_core::wire {

std::string_view state_name(DriverInstallState state) {
  switch (state) {
    case DriverInstallState::Installed: return "Installed";
    case DriverInstallState::NotInstalled: return "NotInstalled";
    case DriverInstallState::NotChecked: return "NotChecked";
    case DriverInstallState::NotRequired: return "NotRequired";
  }
  // Reached only by a value outside the enumerators.
  return "NotChecked";
}

void fmt_debug(util::DebugWriter& w, DriverInstallState v) { w.raw(state_name(v)); }

void write_json(util::JsonWriter& json, DriverInstallState v) {
  json.begin_object();
  json.field("type", state_name(v));
  json.end_object();
}

}  // namespace vesk_core::wire
