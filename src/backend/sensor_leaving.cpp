/*
 * Takes a sensor out of the backend in a fixed order: a start still awaiting its answer is
 * reported as failed, then the sensor leaves the SOF barrier, and its registry entry, which holds
 * the data for both steps, goes last.
 */
#include "backend/sensor_leaving.h"

#include <string>

#include "backend/not_started.h"
#include "log/log.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";
}  // namespace

bool remove_sensor(VeskBackend& backend, std::string_view instance_id) {
  const ActiveSensor* sensor = backend.sensors.find_active(instance_id);
  if (!sensor) return false;
  const std::string serial = sensor->sensor_id.serial_number;
  if (sensor->pending_start) {
    (void)backend.backend_responses.send(
        backend_response::SensorNotStarted{serial, std::string(kSensorLostBeforeStart), *sensor->pending_start});
  }
  // A failure here is only logged, so the registry entry is removed in any case.
  if (auto left = backend.sof_barrier.remove_sensor(serial); !left) {
    VLOG_ERROR("Failed to remove {} from the USB SOF barrier, error: {}", util::dbg(serial), util::dbg(left.error()));
  }
  return backend.sensors.remove_active(instance_id);
}

}  // namespace vesk_core::backend
