/*
 * Keeps a sensor that would not open in a loop that first empties the command queue, then tries
 * the open if the pace allows, then sleeps. obey handles one message and says whether to give up;
 * the loop hands it the latest error text for its answers. The transport stays owned here between
 * tries.
 */
#include "sensors/zerezedi/unopened_device.h"

#include <utility>

#include "backend/not_started.h"
#include "log/log.h"
#include "sensors/zerezedi/zr_device_task.h"
#include "util/overload.h"
#include "wire/command.h"
#include "wire/error.h"

namespace vesk_core::sensors::zerezedi {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi";
namespace cmd = wire::command;

void send_listing(const backend::SensorHandle& transport, const std::string& error,
                  util::Sender<wire::ServerEvent>& server_events) {
  wire::DeviceInfo info = backend::device_info_of(transport.get_sensor_id());
  info.sampling = false;
  info.error = error;
  (void)server_events.send(wire::ServerEvent::ok(std::move(info)));
}

// Whether the message ends the hold.
bool obey(backend::SensorMessage message, const backend::SensorHandle& transport, const std::string& error,
          util::Sender<backend::SensorResponse>& sensor_responses, util::Sender<wire::ServerEvent>& server_events) {
  const std::string own = transport.get_sensor_id().serial_number;
  return std::visit(
      util::Overload{
          [&](backend::sensor_message::StatusCheck) {
            (void)sensor_responses.send(backend::sensor_response::Ack{});
            return false;
          },
          [&](backend::sensor_message::FailedStatusCheck) { return true; },
          [&](wire::CommandBox& box) {
            const wire::Command& command = box.get();
            if (std::holds_alternative<cmd::CloseDevices>(command)) return true;
            if (std::holds_alternative<cmd::CloseDevice>(command) || std::holds_alternative<cmd::RestartDevice>(command)) {
              // A close or restart ends the hold only when addressed to this serial number; one
              // for another sensor is ignored.
              return wire::addresses(command, own);
            }
            const auto* start = std::get_if<cmd::StartSampling>(&command);
            const bool start_for_it = start != nullptr && wire::start_settings_for(*start, own) != nullptr;
            if (start_for_it) {
              (void)sensor_responses.send(
                  backend::sensor_response::SensorNotStarted{own, std::string(backend::kHeldWithError) + error, start->start_id});
            }
            // A start for this sensor gets two answers, SensorNotStarted on the response channel
            // and then the listing as an event; DevicesInfo gets the listing alone.
            if (std::holds_alternative<cmd::DevicesInfo>(command) || start_for_it) {
              send_listing(transport, error, server_events);  // it cannot sample
            }
            return false;
          },
      },
      message);
}
}  // namespace

std::optional<ZRDevice> hold_unopened(std::unique_ptr<backend::SensorHandle> transport, ReopenPace& pace,
                                      util::Receiver<backend::SensorMessage>& sensor_commands,
                                      util::Sender<backend::SensorResponse>& sensor_responses,
                                      util::Sender<wire::ServerEvent>& server_events, const util::Clock& clock) {
  // A copy, as the open below may take the transport while instance_id still refers into this id
  // for the log lines.
  const backend::SensorId id = transport->get_sensor_id();
  const std::string& instance_id = id.instance_id;
  std::string error = pace.last_error();
  // Listed by the backend, whose DevicesInfo it answers with its error.
  if (id.incomplete) id.incomplete->hold();
  while (true) {
    // Handles all waiting messages before the open, so a close already queued wins over another
    // try.
    while (true) {
      auto message = sensor_commands.try_recv();
      if (!message) {
        // An empty queue only ends the inner loop; a disconnected one can never bring a close, so
        // the hold ends here.
        if (message.error() == util::TryRecvError::Disconnected) return std::nullopt;
        break;
      }
      if (obey(std::move(*message), *transport, error, sensor_responses, server_events)) {
        VLOG_INFO("ZeRezedi ({}) sensor closed before it could be opened", instance_id);
        return std::nullopt;
      }
    }
    if (pace.open_due(clock.now())) {
      // The transport is passed without a move, so that a failed open can leave it here for the
      // next try; if it is gone after a failure, the check below ends the hold, as obey needs it.
      auto device = ZRDevice::open_or_return(transport, clock);
      if (device) {
        pace.opened();
        VLOG_INFO("ZeRezedi ({}) sensor opened on a later try", instance_id);
        return std::move(*device);
      }
      error = wire::error_to_debug_string(device.error());
      // The clock is read again after the open, so the pause counts from the end of the try and a
      // slow open does not use it up.
      if (pace.failed(clock.now(), error)) {
        VLOG_ERROR("ZeRezedi ({}) sensor still cannot be opened: {}", instance_id, util::dbg(device.error()));
      } else {
        VLOG_DEBUG("ZeRezedi ({}) sensor still cannot be opened: {}", instance_id, util::dbg(device.error()));
      }
      if (!transport) return std::nullopt;
    }
    // Sleeps one loop step rather than the whole pause, so messages are still answered during a 60
    // second wait.
    clock.sleep(std::chrono::milliseconds(kTaskLoopMs));
  }
}

}  // namespace vesk_core::sensors::zerezedi
