// Test access to a Qo sensor record's state where a test stands in for a step it does
// not run: a start taken as made, a thread taken as ended.
#pragma once

#include <optional>

#include "sensors/qo_sensor/qo_sensor.h"

namespace vesk_core::sensors::qo_sensor {

class QoSensorProbe {
 public:
  // Set: samples are taken as this run's; reset: as no run's.
  static std::optional<util::Instant>& sampling_since(QoSensor& s) { return s.sampling_since_; }
  // The period of the run taken as running.
  static std::optional<std::uint32_t>& running_period_us(QoSensor& s) { return s.running_period_us_; }
  static std::optional<std::uint16_t>& start_sof(QoSensor& s) { return s.start_sof_; }
  static std::optional<wire::qo::QoSync>& qo_sync(QoSensor& s) { return s.qo_sync_; }
  // False: the record is taken as closed, and its destructor says nothing more to the
  // sensor.
  static bool& running(QoSensor& s) { return s.running_; }
  static util::Sender<wire::ServerEvent>& server_events(QoSensor& s) { return s.server_events_; }
};

}  // namespace vesk_core::sensors::qo_sensor
