/*
 * Opens a ZeRezedi device on the given transport and runs it until run_device returns. A failed
 * open does not end the function at once: hold_unopened takes over the transport, and a device it
 * yields goes on to run_device just as one opened at the first attempt.
 */
#include "vesk/usbhid/hid_sensor_handler.h"

#include "log/log.h"
#include "sensors/zerezedi/run_device.h"
#include "sensors/zerezedi/unopened_device.h"
#include "sensors/zerezedi/zr_device.h"

namespace vesk_core::vesk::usbhid {

namespace {
constexpr std::string_view log_target = "vesk_core::vesk::usbhid";
}  // namespace

void run_hid_sensor_handler(std::unique_ptr<SensorHandle> transport, const std::string& instance_id,
                            util::Receiver<SensorMessage> sensor_commands,
                            util::Sender<SensorResponse> sensor_responses,
                            util::Sender<wire::ServerEvent> server_events, const util::Clock& clock) {
  // Passed without std::move, because after a failed open the same handle is handed on to
  // hold_unopened.
  auto device = sensors::zerezedi::ZRDevice::open_or_return(transport, clock);
  if (!device) {
    VLOG_ERROR("Failed to start ZeRezedi ({}) sensor: {}", instance_id, util::dbg(device.error()));
    // Listed with its error and opened again ever more rarely, rather than its thread
    // ending and the next scan opening it anew.
    auto opened = sensors::zerezedi::hold_unopened(std::move(transport), device.error(), sensor_commands,
                                                   sensor_responses, server_events, clock);
    if (!opened) {
      VLOG_INFO("ZeRezedi ({}) sensor thread terminated", instance_id);
      return;
    }
    device = std::move(*opened);
  }
  // The channel ends are given away only here; hold_unopened gets them without std::move, since
  // they are still needed if it succeeds.
  auto outcome = sensors::zerezedi::run_device(std::move(*device), std::move(sensor_commands),
                                               std::move(sensor_responses), std::move(server_events), clock);
  if (!outcome) VLOG_ERROR("ZeRezedi ({}) sensor failed with error: {}", instance_id, util::dbg(outcome.error()));
  VLOG_INFO("ZeRezedi ({}) sensor thread terminated", instance_id);
}

}  // namespace vesk_core::vesk::usbhid
