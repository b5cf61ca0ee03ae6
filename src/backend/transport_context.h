// What the backend holds of a transport that reaches sensors: it scans it, opens the
// sensors of its transport through it and switches its scanning. The backend keeps a
// list of them and names none; the composition root (backend_contexts.h) builds it.
#pragma once

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/sensor.h"
#include "backend/sensor_handler.h"
#include "wire/error.h"

namespace vesk_core::backend {

// A context tells of a sensor it cannot open (its Error) at most once in this time, and
// the backend's lines about trying it again keep to the same pace.
inline constexpr std::chrono::minutes kUnopenableReportInterval{1};

class TransportContext {
 public:
  virtual ~TransportContext() = default;

  // The transport of the identities it lists and opens: admission hands it the
  // candidates of that transport.
  virtual wire::SensorTransport transport() const = 0;
  // The sensors it reaches now, with their identities refreshed; what it lists while
  // its scanning flag is off is its own rule.
  virtual wire::Result<std::vector<SensorId>> scan_devices() = 0;
  // Opens the sensor and returns its handler body. InvalidSensorBackend: an identity
  // of another transport.
  virtual wire::Result<SensorHandlerBody> start_sensor_handler(SensorId sensor) = 0;

  // The scanning flag (each context says what it is when built) and what it does.
  virtual wire::Result<void> set_scanning(bool on) = 0;
  virtual bool scanning() const = 0;

  // Whether a sensor found through it shows the driver it needs to be installed.
  virtual bool found_sensor_proves_driver() const { return false; }
};

// A context just made, as the backend holds it, or the error of making it.
template <class Context>
  requires std::is_base_of_v<TransportContext, Context>
wire::Result<std::unique_ptr<TransportContext>> as_transport(wire::Result<Context> made) {
  if (!made) return wire::fail(std::move(made).error());
  return std::unique_ptr<TransportContext>(std::make_unique<Context>(std::move(*made)));
}
template <class Context>
  requires std::is_base_of_v<TransportContext, Context>
wire::Result<std::unique_ptr<TransportContext>> as_transport(wire::Result<std::unique_ptr<Context>> made) {
  if (!made) return wire::fail(std::move(made).error());
  return std::unique_ptr<TransportContext>(std::move(*made));
}

}  // namespace vesk_core::backend
