// The command pass of a Qo sensor's device loop: every queued message, one after the other.
#include <optional>
#include <string>
#include <variant>

#include "log/log.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "util/debug_text.h"
#include "util/overload.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

using wire::fail;
using wire::Result;
namespace cmd = wire::command;

}  // namespace

// Runs until neither source has a message. The held queue is looked at again on each turn, so a
// message held back while a handler runs is still taken before the channel's next one.
Result<void> QoSensor::handle_command() {
  for (;;) {
    std::optional<backend::SensorMessage> message;
    if (!held_messages_.empty()) {
      message = std::move(held_messages_.front());
      held_messages_.pop_front();
    } else if (auto received = sensor_commands_.try_recv()) {
      message = std::move(*received);
    } else {
      // Empty, or every sender gone: the pass is over either way; the device loop ends
      // on the second.
      if (received.error() == util::TryRecvError::Disconnected) commands_closed_ = true;
      return {};
    }
    Result<void> outcome = std::visit(
        util::Overload{
            [&](const wire::CommandBox& box) -> Result<void> {
              const wire::Command& command = box.get();
              VLOG_DEBUG("QoSensor ({}) received command {}", sensor_label(), util::dbg(command));
              // The result of report_inquiry_error decides whether the pass goes on. An error from
              // restart in the FailedStatusCheck case skips that step and ends the pass directly.
              if (auto done = execute(command); !done) return report_inquiry_error(std::move(done).error());
              return {};
            },
            [&](const backend::sensor_message::StatusCheck&) -> Result<void> {
              // Being handled at all shows that the loop runs, so a bare Ack is enough; a failed
              // send of it does not end the pass.
              VLOG_TRACE("QoSensor ({}) thread is still running", sensor_label());
              (void)sensor_responses_.send(backend::sensor_response::Ack{});
              return {};
            },
            [&](const backend::sensor_message::FailedStatusCheck&) -> Result<void> { return restart(); },
        },
        *message);
    // Messages not yet taken stay queued when the pass ends here.
    if (!outcome) return outcome;
  }
}

Result<void> QoSensor::execute(const wire::Command& command) {
  const std::string label = sensor_label();
  // Matched as exact text; both sides are shown escaped.
  const std::string own_serial = device_.serial_number();
  // Used by the handlers of commands meant for one device. CloseDevices, StopSampling, DevicesInfo
  // and CheckStatus act without looking at it, and StartSampling does its own lookup by serial.
  const bool for_this_sensor = wire::addresses(command, own_serial);
  // The service's own commands and the other families'.
  const auto ignored = [&]() -> Result<void> {
    VLOG_DEBUG("QoSensor ({}) ignoring non-Qo sensor command: {}", label, util::dbg(command));
    return {};
  };
  // The last handler accepts only the types it lists, so a new command alternative without a
  // handler fails to compile instead of being silently ignored.
  return std::visit(
      util::Overload{
          [&](const cmd::CloseDevices&) -> Result<void> { return close(); },
          [&](const cmd::CloseDevice& c) -> Result<void> {
            // A command for another sensor counts as success: an error here would go to
            // report_inquiry_error for a device that was not addressed.
            if (!for_this_sensor) return {};
            VLOG_INFO("Rx close for QoSensor ({}) serial {}", label, util::escape_debug(c.serial_number));
            return close();
          },
          [&](const cmd::StartSampling& c) -> Result<void> {
            // Null means that the command has no settings for this serial, and the sensor then
            // stays as it is.
            const wire::SensorStartCommand* settings = wire::start_settings_for(c, own_serial);
            if (!settings) return {};
            return start_sampling(*settings, c.start_id);
          },
          [&](const cmd::StopSampling&) -> Result<void> {
            // Without a running sampler there is nothing to stop, so a repeated stop succeeds
            // without reaching stop_sampler.
            if (!sampling()) return {};
            return stop_sampler();
          },
          [&](const cmd::DevicesInfo&) -> Result<void> { return send_device_info(); },
          [&](const cmd::CheckStatus&) -> Result<void> {
            // Two outcomes are kept apart: an error of the check itself is returned to the caller,
            // while a check that completes with a negative status closes the sensor.
            VESK_TRY_BIND(auto status, check_status());
            if (!status) return close();
            return {};
          },
          [&](const cmd::ConfigureDevice& c) -> Result<void> {
            // A mode is only logged, not applied, and does not keep the sample interval in the
            // same command from taking effect. The warning comes before the serial check, so it
            // can show another sensor's serial.
            if (c.device_mode) {
              VLOG_WARN("Mode '{}' ignored, for QoSensor ({}) serial {}", util::escape_debug(*c.device_mode), label,
                        util::escape_debug(c.serial_number));
            }
            if (!for_this_sensor) return {};
            return set_sample_interval(c.sample_period_us);
          },
          [&](const cmd::RestartDevice&) -> Result<void> {
            if (!for_this_sensor) return {};
            // Unlike the restart after a FailedStatusCheck, an error here passes through
            // report_inquiry_error, because it leaves by way of execute.
            return restart();
          },
          [&](const cmd::VeskExit&) -> Result<void> {
            // Logged but returned as success, so the pass goes on with the next message.
            VLOG_WARN("Internal error, as 'VeskExit' should not be passed to device handlers. QoSensor ({})", label);
            return {};
          },
          [&](const cmd::UpdateFirmware&) -> Result<void> {
            VLOG_INFO("QoSensor ({}) ignoring update firmware command. Device doesn't need update.", label);
            return {};
          },
          [&](const cmd::ZeroInputs&) -> Result<void> {
            if (!for_this_sensor) return {};
            return device_.zero_inputs();
          },
          [&](const cmd::AnalogOutSamples& c) -> Result<void> {
            if (!for_this_sensor) return {};
            return device_type_->accept_analog_out_samples(
                device_, devices::AnalogOutRequest{devices::SamplesAction::Append, c.channel, c.samples_generation,
                                                  c.samples});
          },
          [&](const cmd::Stimulate& c) -> Result<void> {
            // Differs from AnalogOutSamples only in the action, Replace instead of Append; the
            // device type handles both through the same call.
            if (!for_this_sensor) return {};
            return device_type_->accept_analog_out_samples(
                device_, devices::AnalogOutRequest{devices::SamplesAction::Replace, c.channel, c.samples_generation,
                                                  c.samples});
          },
          [&]<class C>(const C&) -> Result<void>
            requires util::OneOf<C, cmd::Connect, cmd::Drivers, cmd::VeskVersion, cmd::ZeRezediModesInfo,
                                 cmd::SpecCalibrate, cmd::SpecWarmupStatus, cmd::TakeDarkSample>
          { return ignored(); },
      },
      command);
}

}  // namespace vesk_core::sensors::qo_sensor
