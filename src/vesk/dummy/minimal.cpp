/*
 * Refuses every connection: logs the sensor as an error and returns BackendNotAvailable for
 * UsbTindrake, whatever transport the sensor itself names.
 */
#include "vesk/dummy/minimal.h"

#include "log/log.h"

namespace vesk_core::vesk::dummy {

namespace {
constexpr std::string_view log_target = "vesk_core::vesk::dummy::minimal";
}  // namespace

vesk::VeskError dummy_connect_sensor(const MinimalBackend&, SensorId sensor) {
  VLOG_ERROR("Attempt to connect sensor ('{}') using the Tindrake USB driver", util::dbg(sensor));
  return vesk::VeskError::BackendNotAvailable(SensorTransport::UsbTindrake);
}

}  // namespace vesk_core::vesk::dummy
