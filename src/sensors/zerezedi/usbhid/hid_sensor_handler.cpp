/*
 * Carries one sensor's thread from its first open try to the end of its device task. A device that
 * opens at once goes straight to run_device. One that fails, or whose pace says it is not due yet,
 * goes through hold_unopened, which either yields an opened device for the same run_device call or
 * ends the thread.
 */
#include "sensors/zerezedi/usbhid/hid_sensor_handler.h"

#include <optional>
#include <utility>

#include "log/log.h"
#include "sensors/zerezedi/run_device.h"
#include "sensors/zerezedi/unopened_device.h"
#include "sensors/zerezedi/zr_device.h"
#include "wire/error.h"

namespace vesk_core::sensors::zerezedi::usbhid {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::usbhid";
}  // namespace

void run_hid_sensor_handler(std::unique_ptr<backend::SensorHandle> transport, const std::string& instance_id,
                            sensors::zerezedi::ReopenPace& pace, util::Receiver<backend::SensorMessage> sensor_commands,
                            util::Sender<backend::SensorResponse> sensor_responses,
                            util::Sender<wire::ServerEvent> server_events, const util::Clock& clock) {
  std::optional<sensors::zerezedi::ZRDevice> device;
  if (pace.open_due(clock.now())) {
    // The transport is passed without being moved, because after a failed open it must still be
    // here to hand to hold_unopened.
    auto opened = sensors::zerezedi::ZRDevice::open_or_return(transport, clock);
    if (opened) {
      pace.opened();
      device = std::move(*opened);
    } else if (pace.failed(clock.now(), wire::error_to_debug_string(opened.error()))) {
      // The pace's answer to the failure picks the level: error when failed() returns true, debug
      // otherwise.
      VLOG_ERROR("Failed to start ZeRezedi ({}) sensor: {}", instance_id, util::dbg(opened.error()));
    } else {
      VLOG_DEBUG("Failed to start ZeRezedi ({}) sensor: {}", instance_id, util::dbg(opened.error()));
    }
  } else {
    VLOG_DEBUG("ZeRezedi ({}) sensor not opened again yet: {}", instance_id, pace.last_error());
  }
  if (!device) {
    // Listed with its error and opened again ever more rarely, rather than its thread
    // ending and the next scan opening it anew.
    auto opened = sensors::zerezedi::hold_unopened(std::move(transport), pace, sensor_commands, sensor_responses,
                                                   server_events, clock);
    // No device came out of the hold, so there is nothing to run and the thread ends here.
    if (!opened) {
      VLOG_INFO("ZeRezedi ({}) sensor thread terminated", instance_id);
      return;
    }
    device = std::move(*opened);
  }
  // The channels are given up only now, since hold_unopened used them too; every path to here has
  // filled `device`.
  auto outcome = sensors::zerezedi::run_device(std::move(*device), std::move(sensor_commands),
                                               std::move(sensor_responses), std::move(server_events), clock);
  if (!outcome) VLOG_ERROR("ZeRezedi ({}) sensor failed with error: {}", instance_id, util::dbg(outcome.error()));
  VLOG_INFO("ZeRezedi ({}) sensor thread terminated", instance_id);
}

}  // namespace vesk_core::sensors::zerezedi::usbhid
