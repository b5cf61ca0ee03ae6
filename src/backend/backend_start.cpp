// start_backend: the backend record from the settings and the four channel ends the
// command handler hands over.
#include "backend/backend.h"
#include "backend/settings.h"
#include "backend/unscanned_transports.h"
#include "log/log.h"
#include "util/try.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend";
}  // namespace

wire::Result<VeskBackend> start_backend(util::Sender<wire::ServerEvent> server_events,
                                  util::Sender<std::string> sensor_disconnects,
                                  util::Receiver<BackendCommand> backend_commands,
                                  util::Sender<BackendResponse> backend_responses, const BackendContextFactory& factory,
                                  BackendEnvironment env) {
  const VeskSettings settings = vesk_settings();
  VLOG_INFO("Starting Vesk backend with settings: {}", util::dbg(settings));
  VLOG_WARN("Starting Vesk without Bluetooth BLE support.");

  VeskBackend backend;
  backend.env = std::move(env);
  // The environment has to be in place first, because clock() reads it, and the barrier has to be
  // built before the loop below hands it to the makers.
  backend.sof_barrier = device_sync::UsbSofBarrier(backend.clock());
  for (const TransportMaker& maker : factory) {
    // An entry without a function or a setting is passed over like one whose setting is off. The
    // null test of the member pointer comes before its use, as applying a null one to the settings
    // is undefined.
    if (!maker.make || !maker.enabled || !(settings.*maker.enabled)) continue;
    // A maker's error leaves the function here, and the contexts built so far are destroyed with
    // the local record. The channel ends are moved in only after the loop.
    VESK_TRY_BIND(auto context, maker.make(backend.sof_barrier));
    if (context) backend.transports.push_back(std::move(context));
  }
  // Last: it lists nothing, so the scans' results keep the factory's order.
  backend.transports.push_back(std::make_unique<BluetoothPlaceholder>(backend.ble_enabled));
  backend.server_events = std::move(server_events);
  backend.sensor_disconnects = std::move(sensor_disconnects);
  backend.backend_commands = std::move(backend_commands);
  backend.backend_responses = std::move(backend_responses);
  return backend;
}

}  // namespace vesk_core::backend
