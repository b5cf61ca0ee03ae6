// The sensor backend: the record of every connected sensor, built by start_backend and
// driven by run_backend on the BACKEND thread.
//
// Building and running it (the command handler's side):
//   auto backend = start_backend(server_events_tx, disconnects_tx, commands_rx, responses_tx);
//   if (!backend) ...;                       // the first error of building a context
//   set_scanning(*backend, true);            // before the loop, on the BACKEND thread
//   auto ended = run_backend(*backend, ui_events);  // returns only with an error
//
// run_backend(backend, ui_events) owns the scope of the sensor threads: when the loop
// ends it closes the command channels of the sensors still registered and joins every
// sensor thread it started, so nothing outlives the backend record. Sensor handlers end
// once their command channel is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/driver_status.h"
#include "backend/messages.h"
#include "backend/sensor.h"
#include "backend/sensor_registry.h"
#include "backend/settings.h"
#include "backend/transport_context.h"
#include "clocks/real_clock.h"
#include "device_sync/usb_sof_barrier.h"
#include "log/record_pace.h"
#include "platform/ui_event.h"
#include "platform/usb_device_access.h"
#include "util/channel.h"
#include "util/clock.h"
#include "wire/error.h"
#include "wire/events.h"

namespace vesk_core::backend {

// How long a held-back sensor is kept from connecting: 2.5 s.
inline constexpr util::Duration kPendingDelay = std::chrono::seconds(2) + std::chrono::nanoseconds(500'000'000);

// What the backend uses of the rest of the process; tests substitute each.
struct BackendEnvironment {
  const util::Clock* clock = &clocks::real_clock();
  // Whether no other process holds the device.
  std::function<bool(std::string_view instance_id)> device_is_free;  // empty: the device lock
  DriverStatus* driver_status = &backend::driver_status();
  const platform::UsbDeviceAccess* usb_device_access = &platform::system_usb_device_access();
};

// The bytes of log lines the serial numbers no sensor has may take a minute, for all
// clients together.
inline constexpr logger::PaceLimits kUnknownSerialRecordBytes{128 * 1024, std::chrono::minutes(1)};

struct VeskBackend {
  util::Sender<wire::ServerEvent> server_events;
  util::Sender<std::string> sensor_disconnects;
  util::Receiver<BackendCommand> backend_commands;
  util::Sender<BackendResponse> backend_responses;

  // In the factory's order: the order of scanning, of switching and of the scans'
  // results.
  std::vector<std::unique_ptr<TransportContext>> transports;

  // The visible, active, pending and vanished sensors.
  SensorRegistry sensors;

  device_sync::UsbSofBarrier sof_barrier;
  bool ble_enabled = false;  // there is no Bluetooth LE backend
  bool clients_connected = false;
  bool scanning = false;
  // Sensors that could not be opened yet, by instance id: when that was last told at Info.
  std::map<std::string, util::Instant, std::less<>> unopened_told;
  // The records of serial numbers that commands name and no sensor has: a client may
  // send them by the thousand.
  logger::RecordPace unknown_serials{kUnknownSerialRecordBytes, "vesk_core::backend",
                                     "serial numbers no sensor has"};

  BackendEnvironment env;

  const util::Clock& clock() const { return *env.clock; }
};

// Builds the transport contexts of start_backend, in its order. Each one is made only
// when its setting is on; a null result leaves that transport out, and the first error
// fails the start. The service's own factory is system_context_factory()
// (backend_contexts.h).
struct TransportMaker {
  bool VeskSettings::*enabled = nullptr;  // the setting that asks for it
  std::function<wire::Result<std::unique_ptr<TransportContext>>(const device_sync::UsbSofBarrier&)> make;
};
using BackendContextFactory = std::vector<TransportMaker>;

// Builds the backend from the stored settings (the built-in ones when none are stored).
// Errors: the first context that cannot be made (opening libusb, initialising the HID
// library).
wire::Result<VeskBackend> start_backend(util::Sender<wire::ServerEvent> server_events,
                                  util::Sender<std::string> sensor_disconnects,
                                  util::Receiver<BackendCommand> backend_commands,
                                  util::Sender<BackendResponse> backend_responses,
                                  const BackendContextFactory& factory,
                                  BackendEnvironment env = {});

class SensorThreadScope;

// The backend loop, starting sensor threads in `scope`. Returns only when the loop
// ends: with the error that ended it, or without one when the device list or the
// instance ids cannot be sent (the clients or the command handler are gone).
wire::Result<void> run_backend(VeskBackend& backend, const UiEventProxy& ui_events, SensorThreadScope& scope);

// The backend loop in a scope of its own: when it ends (an exception included, which
// becomes BackendFailed), the sensors' command channels are closed and every sensor
// thread is joined before it returns.
wire::Result<void> run_backend(VeskBackend& backend, const UiEventProxy& ui_events);

// Removes the sensor whose ForwardToSensor failed and sends a fresh device list.
void process_disconnection(VeskBackend& backend, std::string_view instance_id);

}  // namespace vesk_core::backend
