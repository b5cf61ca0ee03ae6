// A Qo sensor's thread: identity and firmware at start-up, the blocked state, the wait
// for the client's consent to an update, and the device loop.
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "logger/log.h"
#include "sensors/qo_sensor/boot_loader.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "util/debug_text.h"
#include "util/overload.h"
#include "vesk/settings.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

using vesk::fail;
using vesk::Result;
using vesk::VeskErrorKind;
namespace cmd = server::command;
namespace msg = vesk::sensor_message;

constexpr std::string_view kBlockedText =
    "Firmware update blocked. Please wait 10 seconds, then replug your sensor.";
constexpr std::string_view kNoImageText =
    "The sensor is in its boot loader, and this build of the service carries no firmware for it.";
constexpr std::uint32_t kMaxErrors = 7;
constexpr std::chrono::milliseconds kRoundLength{10};
constexpr std::chrono::milliseconds kMinimumSleep{2};
constexpr std::chrono::milliseconds kReadBurstLimit{50};
// How often a thread waiting for the firmware-update lock looks at its commands.
constexpr std::chrono::milliseconds kLockWaitPoll{50};

// The states in which the thread only answers the backend and waits. A boot loader
// without an image for it is held like a blocked sensor, with its own text.
enum class Hold { Blocked, AwaitingUpdateCommand, BootLoaderWithoutImage };

void answer_status_check(QoSensor& sensor) {
  VLOG_TRACE("QoSensor ({}) thread is still running", sensor.sensor_label());
  (void)sensor.sensor_responses.send(vesk::sensor_response::Ack{});
}

// Takes messages until the channel ends or a close command comes (false), or, while
// awaiting the update command, until UpdateFirmware comes (true).
Result<bool> serve_while_held(QoSensor& sensor, Hold hold) {
  const bool blocked = hold != Hold::AwaitingUpdateCommand;
  const std::string_view shown = hold == Hold::Blocked ? kBlockedText : kNoImageText;
  for (;;) {
    auto message = sensor.sensor_commands.recv();
    if (!message) return false;
    const std::string serial = sensor.sensor_label();
    if (std::holds_alternative<msg::StatusCheck>(*message)) {
      answer_status_check(sensor);
      continue;
    }
    if (std::holds_alternative<msg::FailedStatusCheck>(*message)) {
      if (blocked) {
        VLOG_INFO("QoSensor ({}) ignoring restart - blocked from use", serial);
      } else {
        VLOG_INFO("QoSensor ({}) ignoring restart awaiting firmware update command", serial);
      }
      continue;
    }
    const auto& command = std::get<server::Command>(*message);
    VLOG_DEBUG("QoSensor ({}) received command {}", serial, util::dbg(command));
    const auto ignore = [&] {
      if (blocked) {
        VLOG_DEBUG("QoSensor ({}) ignoring command - blocked from use: {}", serial, util::dbg(command));
      } else {
        VLOG_DEBUG("QoSensor ({}) ignoring command awaiting firmware update command: {}", serial,
                   util::dbg(command));
      }
    };
    // Empty: go on waiting.
    std::optional<Result<bool>> outcome = std::visit(
        util::Overload{
            [&](const cmd::CloseDevices&) -> std::optional<Result<bool>> {
              sensor.running = false;
              return false;
            },
            [&](const cmd::CloseDevice& c) -> std::optional<Result<bool>> {
              // Matched as the device sent it; shown escaped.
              if (c.serial_number != sensor.comms.serial_number()) return std::nullopt;
              VLOG_INFO("Rx close for QoSensor ({}) serial {}", serial, util::escape_debug(c.serial_number));
              sensor.running = false;
              return false;
            },
            [&](const cmd::DevicesInfo&) -> std::optional<Result<bool>> {
              if (blocked) sensor.error = std::string(shown);
              if (auto sent = sensor.send_device_info(); !sent) return fail(std::move(sent).error());
              return std::nullopt;
            },
            [&](const cmd::VeskExit&) -> std::optional<Result<bool>> {
              VLOG_WARN("Internal error, as 'VeskExit' should not be passed to device handlers. QoSensor ({})", serial);
              return std::nullopt;
            },
            [&](const cmd::UpdateFirmware&) -> std::optional<Result<bool>> {
              if (blocked) {
                ignore();
                return std::nullopt;
              }
              VLOG_INFO("QoSensor ({}) received firmware update command", serial);
              return true;
            },
            [&](const auto&) -> std::optional<Result<bool>> {
              ignore();
              return std::nullopt;
            },
        },
        command);
    if (outcome) return std::move(*outcome);
  }
}

// Waits for the firmware-update lock. Another sensor's update holds it for seconds,
// longer than the backend lets a sensor stay silent, so status checks are answered
// meanwhile; every other message is held for the first command pass. False when the
// commands ended during the wait.
bool take_firmware_update_lock(QoSensor& sensor, std::unique_lock<std::timed_mutex>& lock) {
  while (!lock.try_lock_for(kLockWaitPoll)) {
    for (;;) {
      auto message = sensor.sensor_commands.try_recv();
      if (!message) {
        if (message.error() == util::TryRecvError::Disconnected) return false;
        break;
      }
      if (std::holds_alternative<msg::StatusCheck>(*message)) {
        answer_status_check(sensor);
      } else {
        sensor.held_messages.push_back(std::move(*message));
      }
    }
  }
  return true;
}

std::string result_text(const Result<void>& result) {
  if (result) return "Ok(())";
  return fmt::format("Err({})", util::dbg(result.error()));
}

}  // namespace

std::timed_mutex& firmware_update_lock() {
  static std::timed_mutex lock;
  return lock;
}

Result<void> QoSensor::run() {
  // 1. Who it is, and how often it was restarted.
  const vesk::SensorId id = comms.transport().get_sensor_id();
  const std::uint32_t restarts = env_.device_labels->get_restart_count(id.product_name, id.serial_number).value_or(0);
  if (restarts > 2) VLOG_WARN("Restarts for {} are: {}", sensor_label(), restarts);

  // 2-4. Versions, model and what the firmware needs.
  auto versions = read_device_versions(*this);
  if (!versions) return fail(std::move(versions).error());
  const BootLoaderState state = std::move(versions->state);
  device_type = devices::device_type_for_product_code(id.product_name);
  const FirmwareUpdateNeed need = check_firmware_version(*this, versions->info);
  info = std::move(versions->info);

  // 5. An update that is due again within 10 s of the last one's start is refused.
  if (need != FirmwareUpdateNeed::NotRequired && firmware_recently_updated()) {
    firmware_update_required = false;
    error = std::string(kBlockedText);
    if (auto sent = send_device_info(); !sent) return sent;
    VLOG_ERROR("For {}, requires update - but we've blocked it {} {}", sensor_label(), util::dbg(state),
               util::dbg(need));
    VLOG_WARN("QoSensor ({}) blocked from use.", sensor_label());
    error = std::string(kBlockedText);
    if (auto sent = send_device_info(); !sent) return sent;
    auto served = serve_while_held(*this, Hold::Blocked);
    if (!served) return fail(std::move(served).error());
    return {};
  }

  // A boot loader that this build has no image for (stand-ins, a real sensor): nothing
  // here can bring it back to its application, and a restart would only meet it again.
  if (state.boot_loader_running &&
      !may_send_built_in_firmware(comms.transport().usb_product_string().value_or(""))) {
    VLOG_WARN("QoSensor ({}) is in its boot loader, and this build carries no firmware for it: left so",
              sensor_label());
    error = std::string(kNoImageText);
    if (auto sent = send_device_info(); !sent) return sent;
    auto served = serve_while_held(*this, Hold::BootLoaderWithoutImage);
    running = false;  // no application to stop or check on the way out
    if (!served) return fail(std::move(served).error());
    return {};
  }

  // 6-7. An application that wants an update waits for the client's consent, unless
  // automatic updates are switched on. Nothing stored means the built-in settings,
  // which ask first.
  const bool update_wanted = need == FirmwareUpdateNeed::Application || need == FirmwareUpdateNeed::UpdateTest;
  if (!state.boot_loader_running && update_wanted) {
    VLOG_INFO("QoSensor ({}) requires user auth for firmware update.", sensor_label());
    firmware_update_required = true;
    if (auto sent = send_device_info(); !sent) return sent;
    const vesk::VeskSettings settings = vesk::vesk_settings();
    if (!settings.fw_updates || !settings.auto_fw_update) {
      VLOG_INFO("QoSensor ({}) waiting for firmware update command.", sensor_label());
      auto consented = serve_while_held(*this, Hold::AwaitingUpdateCommand);
      if (!consented) return fail(std::move(consented).error());
      if (!*consented) {
        VLOG_WARN("QoSensor ({}) device loop ended without receiving firmware update command", sensor_label());
        return {};
      }
    } else {
      VLOG_WARN("QoSensor ({}) is auto-updating, without waiting for a user action", sensor_label());
    }
    VLOG_INFO("QoSensor ({}) received firmware update command. Continuing with initialization.", sensor_label());
  }

  // 8. The check and update, one sensor at a time, then the sensor as it runs now.
  std::unique_lock lock(firmware_update_lock(), std::defer_lock);
  if (!take_firmware_update_lock(*this, lock)) {
    VLOG_DEBUG("QoSensor ({}) commands ended while waiting to check its firmware", sensor_label());
    running = false;
    return {};
  }
  Result<void> initialised = check_for_firmware_update(*this);
  lock.unlock();
  if (initialised) {
    if (auto again = read_device_versions(*this); !again) {
      initialised = fail(std::move(again).error());
    } else {
      info = std::move(again->info);
      if (auto updated = update_sensor_info(); !updated) {
        initialised = updated;
      } else if (auto stopped = comms.send_command(">in/sampler/stop\n"); !stopped) {
        initialised = fail(std::move(stopped).error());
      } else if (auto cleared = comms.clear_leftovers(); !cleared) {
        // A sensor left sampling (by a service that was killed) has sent samples of no
        // run of ours: dropped here, they never reach the next run.
        initialised = fail(std::move(cleared).error());
      } else {
        initialised = refresh_usb_sync();
      }
    }
  }

  // 9.
  VLOG_DEBUG("Initialisation result: {}", result_text(initialised));
  if (!initialised) {
    if (initialised.error().kind() == VeskErrorKind::QoSensorRebooting) {
      running = false;
      VLOG_INFO("QoSensor ({}) rebooting during initialisation", sensor_label());
      return {};
    }
    VLOG_ERROR("Error initializing QoSensor ({}) Err: {}", sensor_label(), initialised.error());
    VLOG_WARN("Attempting to RESTART QoSensor ({})", sensor_label());
    if (auto restarted = restart(); !restarted) return restarted;
  }

  // 10. What the model tells once.
  if (!info.device_static_info) {
    DeviceStaticInfo fresh;
    if (auto read = device_type->read_static_info(comms, fresh); !read) return read;
    info.device_static_info = std::move(fresh);
  } else if (auto read = device_type->read_static_info(comms, *info.device_static_info); !read) {
    return read;
  }

  // 11.
  return device_loop();
}

Result<void> QoSensor::device_loop() {
  const util::Clock& clock = *env_.clock;
  while (running) {
    const util::Instant round_start = clock.now();
    if (auto handled = handle_command(); !handled) return handled;
    if (!running) break;
    if (commands_closed) {
      // The backend dropped the sensor or is ending: nobody is left to serve.
      VLOG_INFO("QoSensor ({}) commands ended, closing", sensor_label());
      if (auto closed = close(); !closed) return closed;
      break;
    }

    if (sampling()) {
      const util::Instant burst_start = clock.now();
      for (;;) {
        Result<void> step;
        if (auto read = comms.poll_device(); !read) {
          step = fail(std::move(read).error());
        } else if (*read == 0) {
          break;
        } else {
          step = process_data_lines();
        }
        if (!step) {
          if (!device_gone(step.error())) {
            VLOG_ERROR("Read-samples for QoSensor ({}) failed, with: {}", sensor_label(), step.error());
          }
          if (auto reported = report_inquiry_error(std::move(step).error()); !reported) return reported;
          break;
        }
        if (util::saturating_elapsed(burst_start, clock.now()) > kReadBurstLimit) break;
      }
      if (!running) break;  // gone from the bus during the burst
      if (auto pushed = device_type->send_analog_out_samples(comms, server_events); !pushed) {
        if (!device_gone(pushed.error())) {
          VLOG_ERROR("QoSensor ({}) failed to send analog output samples: {}", sensor_label(), pushed.error());
        }
        if (auto reported = report_inquiry_error(std::move(pushed).error()); !reported) return reported;
      }
    }

    if (error_count > kMaxErrors) {
      VLOG_ERROR("QoSensor ({}) too many errors! (errors = {})", sensor_label(), error_count);
      if (auto closed = close(); !closed) return closed;
      break;
    }

    const util::Duration spent = util::saturating_elapsed(round_start, clock.now());
    if (spent < kRoundLength) clock.sleep(std::max<util::Duration>(kRoundLength - spent, kMinimumSleep));
  }
  VLOG_INFO("QoSensor ({}) device loop ended", sensor_label());
  return {};
}

}  // namespace vesk_core::sensors::qo_sensor
