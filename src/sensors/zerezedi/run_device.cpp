/*
 * Builds the task for one opened device, runs it and returns only when the run has ended. The
 * product name selects the device type, and the device and its channel ends are moved into the
 * task.
 */
#include "sensors/zerezedi/run_device.h"

#include "backend/settings.h"
#include "log/log.h"
#include "sensors/zerezedi/devices/device_types.h"
#include "sensors/zerezedi/zr_device_task.h"

namespace vesk_core::sensors::zerezedi {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi";
}  // namespace

wire::Result<void> run_device(ZRDevice device, util::Receiver<backend::SensorMessage> sensor_commands,
                              util::Sender<backend::SensorResponse> sensor_responses,
                              util::Sender<wire::ServerEvent> server_events, const util::Clock& clock) {
  // Copied before the device is moved into the task, as the log lines after the run still need it.
  const std::string product_name = device.handle().get_sensor_id().product_name;
  const auto& type = devices::choose_device_type(product_name);
  const auto settings = backend::stored_vesk_settings();
  // Without stored settings the test firmware flag is false.
  ZeRezediDevice task(type, std::move(device), std::move(sensor_commands), std::move(sensor_responses),
                      std::move(server_events), settings && settings->test_fw_updates, clock);
  auto outcome = task.run();
  if (outcome) {
    VLOG_INFO("ZeRezedi device ({}) terminated without error.", product_name);
  } else {
    VLOG_ERROR("ZeRezedi device ({}) failed with error: {}", product_name, util::dbg(outcome.error()));
  }
  return outcome;
}

}  // namespace vesk_core::sensors::zerezedi
