// A Qo sensor's start-up: identity and firmware, the blocked state, the wait for the
// client's consent to an update, and what the model tells once.
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "backend/not_started.h"
#include "backend/settings.h"
#include "log/log.h"
#include "sensors/qo_sensor/boot_loader.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "util/debug_text.h"
#include "util/overload.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

constexpr std::string_view kBlockedText =
    "Firmware update blocked. Please wait 10 seconds, then replug your sensor.";
constexpr std::string_view kNoImageText =
    "The sensor is in its boot loader, and this build of the service carries no firmware for it.";
constexpr std::string_view kBootRefusedText = "The sensor's boot loader refused to start its application: ";
// Why a sensor waiting for the client's consent to its update does not start.
constexpr std::string_view kAwaitingUpdateReason = "it awaits its firmware update";
// How often a thread waiting for the firmware-update lock looks at its commands.
constexpr std::chrono::milliseconds kLockWaitPoll{50};

using wire::fail;
using wire::Result;
namespace cmd = wire::command;
namespace msg = backend::sensor_message;

std::string result_text(const Result<void>& result) {
  if (result) return "Ok(())";
  return fmt::format("Err({})", util::dbg(result.error()));
}

}  // namespace

std::timed_mutex& firmware_update_lock() {
  static std::timed_mutex lock;
  return lock;
}

Result<bool> QoSensor::start_up() {
  warn_of_repeated_restarts();
  // A sensor slow or silent to its requests keeps start-up for seconds, longer than the
  // backend lets a sensor stay silent.
  device_.set_wait_hook([this] { serve_backend_while_starting(); });
  struct Unhook {
    QoDevice& device;
    ~Unhook() { device.set_wait_hook({}); }
  } unhook{device_};
  VESK_TRY(read_versions());
  const BootLoaderState& state = *boot_loader_state_;
  if (!device_type_given_) {
    device_type_ = devices::device_type_for_product_code(device_.sensor_id().product_name);
  }
  const FirmwareUpdateNeed need = check_firmware_version(device_, *device_type_, info_);
  // A boot that re-enumerated left its update's version check to this thread.
  if (check_completed_update(need)) {
    VESK_TRY_BIND(auto retry, hold_after_failed_updates(
                                  wire::VeskError::QoSensorDeviceError(wire::qo::QoSensorError::FailedUpdate())));
    if (!retry) return false;
  }

  const bool may_send = may_send_built_in_firmware(device_.usb_product_string().value_or(""));
  const bool nothing_to_send = need == FirmwareUpdateNeed::NotRequired || need == FirmwareUpdateNeed::NoneAvailable;
  if (state.boot_loader_running && may_send && nothing_to_send) {
    VESK_TRY(leave_boot_loader());
    return false;
  }
  if (need != FirmwareUpdateNeed::NotRequired && firmware_recently_updated()) {
    VESK_TRY(hold_blocked(state, need));
    return false;
  }
  // Nothing here can bring such a boot loader back to its application, and a restart
  // would only meet it again.
  if (state.boot_loader_running && !may_send) {
    VESK_TRY(hold_boot_loader_without_image());
    return false;
  }
  const bool update_wanted = need == FirmwareUpdateNeed::Application || need == FirmwareUpdateNeed::UpdateTest;
  if (!state.boot_loader_running && update_wanted && !update_asked_again_) {
    VESK_TRY_BIND(auto consented, await_update_consent());
    if (!consented) return false;
  }

  std::optional<Result<void>> initialised = update_and_initialise();
  // A jump that re-enumerates, or a sensor gone, is no failure of the update.
  const auto failed_again = [&] {
    return initialised && !*initialised && initialised->error().kind() != wire::VeskErrorKind::QoSensorRebooting &&
           !device_gone(initialised->error()) && update_failed_again();
  };
  while (failed_again()) {
    VESK_TRY_BIND(auto retry, hold_after_failed_updates(initialised->error()));
    if (!retry) return false;
    initialised = update_and_initialise();
  }
  if (!initialised) return false;
  VLOG_DEBUG("Initialisation result: {}", result_text(*initialised));
  if (!*initialised) {
    VESK_TRY_BIND(auto recovered, recover_from_failed_initialisation(initialised->error()));
    if (!recovered) return false;
  }
  VESK_TRY(read_static_info());
  return true;
}

void QoSensor::warn_of_repeated_restarts() {
  const backend::SensorId id = device_.sensor_id();
  const std::uint32_t restarts = env_.device_labels->get_restart_count(id.product_name, id.serial_number).value_or(0);
  if (restarts > 2) VLOG_WARN("Restarts for {} are: {}", sensor_label(), restarts);
}

Result<void> QoSensor::hold_blocked(const BootLoaderState& state, FirmwareUpdateNeed need) {
  firmware_update_required_ = false;
  error_ = std::string(kBlockedText);
  if (auto sent = send_device_info(); !sent) return sent;
  VLOG_ERROR("For {}, requires update - but we've blocked it {} {}", sensor_label(), util::dbg(state),
             util::dbg(need));
  VLOG_WARN("QoSensor ({}) blocked from use.", sensor_label());
  error_ = std::string(kBlockedText);
  if (auto sent = send_device_info(); !sent) return sent;
  VESK_TRY(serve_while_held(Hold::Blocked));
  return {};
}

Result<void> QoSensor::hold_boot_loader_without_image() {
  VLOG_WARN("QoSensor ({}) is in its boot loader, and this build carries no firmware for it: left so", sensor_label());
  error_ = std::string(kNoImageText);
  if (auto sent = send_device_info(); !sent) return sent;
  auto served = serve_while_held(Hold::BootLoaderWithoutImage);
  running_ = false;  // no application to stop or check on the way out
  if (!served) return fail(std::move(served).error());
  return {};
}

// Nothing else would ever leave the boot loader, and every thread after would fail on
// it: the thread ends as after an update, and the next one meets the application.
Result<void> QoSensor::leave_boot_loader() {
  VLOG_INFO("QoSensor ({}) is in its boot loader with no firmware to send: starting its application", sensor_label());
  auto booted = device_.boot_application();
  if (!booted) {
    running_ = false;
    // A boot loader that re-enumerates into its application has left the bus.
    if (device_gone(booted.error())) return {};
    return fail(std::move(booted).error());
  }
  if (*booted) {
    held_error_ = fmt::format("{}{}", kBootRefusedText, util::dbg(**booted));
    error_ = held_error_;
    if (auto sent = send_device_info(); !sent) return sent;
    auto served = serve_while_held(Hold::BootRefused);
    running_ = false;  // no application to stop or check on the way out
    if (!served) return fail(std::move(served).error());
    return {};
  }
  running_ = false;
  return {};
}

bool QoSensor::check_completed_update(FirmwareUpdateNeed need) {
  const backend::SensorId id = device_.sensor_id();
  auto last = env_.device_labels->get_last_firmware_update(id.product_name, id.serial_number);
  if (!last || !*last || !(*last)->awaiting_check) return false;
  if (need == FirmwareUpdateNeed::NotRequired) {
    (void)env_.device_labels->record_firmware_update_verified(id.product_name, id.serial_number);
    return false;
  }
  if (need != FirmwareUpdateNeed::Application) return false;
  VLOG_ERROR("QoSensor ({}) failed to update device firmware", sensor_label());
  auto failed = env_.device_labels->record_firmware_update_failed(id.product_name, id.serial_number);
  if (!failed) return false;
  VLOG_WARN("QoSensor ({}) firmware update failed (failed attempts: {})", sensor_label(), *failed);
  return *failed >= 2;
}

bool QoSensor::update_failed_again() {
  const backend::SensorId id = device_.sensor_id();
  auto last = env_.device_labels->get_last_firmware_update(id.product_name, id.serial_number);
  return last && *last && (*last)->failed && (*last)->failed_attempts >= 2;
}

// Re-flashing a sensor whose update keeps failing only wears it: a person decides.
Result<bool> QoSensor::hold_after_failed_updates(const wire::VeskError& failure) {
  VLOG_ERROR("QoSensor ({}) firmware update failed again, held until it is unplugged or the update is asked for: {}",
             sensor_label(), failure);
  held_error_ = wire::error_to_debug_string(wire::VeskError(failure));
  error_ = held_error_;
  firmware_update_required_ = true;
  VESK_TRY(send_device_info());
  auto again = serve_while_held(Hold::UpdateFailed);
  if (!again || !*again) {
    // Unplugged (or the service ends): a sensor plugged in again is tried afresh.
    const backend::SensorId id = device_.sensor_id();
    (void)env_.device_labels->forget_firmware_update(id.product_name, id.serial_number);
    running_ = false;  // no application to stop or check on the way out
    return again;
  }
  update_asked_again_ = true;
  // A sensor sent to its boot loader for it is flashed by its next thread at once.
  const backend::SensorId id = device_.sensor_id();
  (void)env_.device_labels->record_firmware_update_asked_again(id.product_name, id.serial_number);
  return true;
}

// Nothing stored means the built-in settings, which ask first.
Result<bool> QoSensor::await_update_consent() {
  VLOG_INFO("QoSensor ({}) requires user auth for firmware update.", sensor_label());
  firmware_update_required_ = true;
  VESK_TRY(send_device_info());
  const backend::VeskSettings settings = backend::vesk_settings();
  if (!settings.fw_updates || !settings.auto_fw_update) {
    VLOG_INFO("QoSensor ({}) waiting for firmware update command.", sensor_label());
    VESK_TRY_BIND(auto consented, serve_while_held(Hold::AwaitingUpdateCommand));
    if (!consented) {
      VLOG_WARN("QoSensor ({}) device loop ended without receiving firmware update command", sensor_label());
      return false;
    }
  } else {
    VLOG_WARN("QoSensor ({}) is auto-updating, without waiting for a user action", sensor_label());
  }
  VLOG_INFO("QoSensor ({}) received firmware update command. Continuing with initialization.", sensor_label());
  return true;
}

std::optional<Result<void>> QoSensor::update_and_initialise() {
  std::unique_lock lock(firmware_update_lock(), std::defer_lock);
  if (!take_firmware_update_lock(lock)) {
    VLOG_DEBUG("QoSensor ({}) commands ended while waiting to check its firmware", sensor_label());
    running_ = false;
    return std::nullopt;
  }
  Result<void> updated = check_for_firmware_update();
  lock.unlock();
  if (!updated) return updated;
  return initialise_application();
}

Result<void> QoSensor::initialise_application() {
  if (auto updated = update_sensor_info(); !updated) return updated;
  if (auto stopped = device_.stop_sampler(); !stopped) return stopped;
  // A sensor left sampling (by a service that was killed) has sent samples of no run of
  // ours: dropped here, they never reach the next run.
  VESK_TRY(device_.clear_leftovers());
  return refresh_usb_sync();
}

Result<bool> QoSensor::recover_from_failed_initialisation(const wire::VeskError& failure) {
  if (failure.kind() == wire::VeskErrorKind::QoSensorRebooting) {
    running_ = false;
    VLOG_INFO("QoSensor ({}) rebooting during initialisation", sensor_label());
    return false;
  }
  VLOG_ERROR("Error initializing QoSensor ({}) Err: {}", sensor_label(), failure);
  VLOG_WARN("Attempting to RESTART QoSensor ({})", sensor_label());
  VESK_TRY(restart());
  return true;
}

Result<void> QoSensor::read_static_info() {
  if (!info_.device_static_info) {
    wire::qo::DeviceStaticInfo fresh;
    if (auto read = device_type_->read_static_info(device_, fresh); !read) return read;
    info_.device_static_info = std::move(fresh);
    return {};
  }
  return device_type_->read_static_info(device_, *info_.device_static_info);
}

Result<void> QoSensor::read_versions() {
  VESK_TRY_BIND(auto versions, device_.read_versions());
  info_ = std::move(versions.info);
  boot_loader_state_ = std::move(versions.state);
  return {};
}

void QoSensor::answer_status_check() {
  VLOG_TRACE("QoSensor ({}) thread is still running", sensor_label());
  (void)sensor_responses_.send(backend::sensor_response::Ack{});
}

Result<bool> QoSensor::serve_while_held(Hold hold) {
  const bool blocked = hold != Hold::AwaitingUpdateCommand;
  // Held after failed updates, a client may ask for the update again.
  const bool takes_update = hold == Hold::AwaitingUpdateCommand || hold == Hold::UpdateFailed;
  const std::string_view shown = hold == Hold::Blocked                  ? kBlockedText
                                 : hold == Hold::BootLoaderWithoutImage ? kNoImageText
                                                                        : std::string_view(held_error_);
  for (;;) {
    auto message = sensor_commands_.recv();
    if (!message) return false;
    const std::string label = sensor_label();
    if (std::holds_alternative<msg::StatusCheck>(*message)) {
      answer_status_check();
      continue;
    }
    if (std::holds_alternative<msg::FailedStatusCheck>(*message)) {
      if (blocked) {
        VLOG_INFO("QoSensor ({}) ignoring restart - blocked from use", label);
      } else {
        VLOG_INFO("QoSensor ({}) ignoring restart awaiting firmware update command", label);
      }
      continue;
    }
    const wire::Command& command = std::get<wire::CommandBox>(*message).get();
    VLOG_DEBUG("QoSensor ({}) received command {}", label, util::dbg(command));
    const auto ignore = [&]() -> std::optional<Result<bool>> {
      if (blocked) {
        VLOG_DEBUG("QoSensor ({}) ignoring command - blocked from use: {}", label, util::dbg(command));
      } else {
        VLOG_DEBUG("QoSensor ({}) ignoring command awaiting firmware update command: {}", label,
                   util::dbg(command));
      }
      return std::nullopt;
    };
    // Empty: go on waiting.
    std::optional<Result<bool>> outcome = std::visit(
        util::Overload{
            [&](const cmd::CloseDevices&) -> std::optional<Result<bool>> {
              running_ = false;
              return false;
            },
            [&](const cmd::CloseDevice& c) -> std::optional<Result<bool>> {
              // Matched as the device sent it; shown escaped.
              if (c.serial_number != device_.serial_number()) return std::nullopt;
              VLOG_INFO("Rx close for QoSensor ({}) serial {}", label, util::escape_debug(c.serial_number));
              running_ = false;
              return false;
            },
            [&](const cmd::DevicesInfo&) -> std::optional<Result<bool>> {
              if (blocked) error_ = std::string(shown);
              VESK_TRY(send_device_info());
              return std::nullopt;
            },
            [&](const cmd::VeskExit&) -> std::optional<Result<bool>> {
              VLOG_WARN("Internal error, as 'VeskExit' should not be passed to device handlers. QoSensor ({})", label);
              return std::nullopt;
            },
            [&](const cmd::StartSampling& c) -> std::optional<Result<bool>> {
              if (wire::start_settings_for(c, device_.serial_number()) != nullptr) {
                refuse_held_start(blocked, shown, c.start_id);
              }
              return ignore();
            },
            [&](const cmd::UpdateFirmware&) -> std::optional<Result<bool>> {
              if (!takes_update) return ignore();
              VLOG_INFO("QoSensor ({}) received firmware update command", label);
              return true;
            },
            [&]<class C>(const C&) -> std::optional<Result<bool>>
              requires util::OneOf<C, cmd::Connect, cmd::StopSampling, cmd::CheckStatus,
                                   cmd::ConfigureDevice, cmd::RestartDevice, cmd::Drivers, cmd::ZeroInputs,
                                   cmd::VeskVersion, cmd::AnalogOutSamples, cmd::Stimulate,
                                   cmd::ZeRezediModesInfo, cmd::SpecCalibrate, cmd::SpecWarmupStatus,
                                   cmd::TakeDarkSample>
            { return ignore(); },
        },
        command);
    if (outcome) return std::move(*outcome);
  }
}

// A start naming a held sensor will not happen: the start is told why, and the others
// of its synchronised start need not wait for it at the barrier.
void QoSensor::refuse_held_start(bool blocked, std::string_view shown, backend::StartId start_id) {
  const std::string serial = device_.serial_number();
  std::string reason = blocked ? std::string(backend::kHeldWithError) + std::string(shown)
                               : std::string(kAwaitingUpdateReason);
  if (auto left = usb_sof_barrier_.withdraw(serial); !left) {
    VLOG_ERROR("QoSensor ({}) could not leave the SOF barrier: {}", sensor_label(), util::dbg(left.error()));
  }
  (void)sensor_responses_.send(backend::sensor_response::SensorNotStarted{serial, std::move(reason), start_id});
}

// Another sensor's update holds the lock for seconds, longer than the backend lets a
// sensor stay silent.
bool QoSensor::take_firmware_update_lock(std::unique_lock<std::timed_mutex>& lock) {
  while (!lock.try_lock_for(kLockWaitPoll)) {
    serve_backend_while_starting();
    if (commands_closed_) return false;
  }
  return true;
}

void QoSensor::serve_backend_while_starting() {
  for (;;) {
    auto message = sensor_commands_.try_recv();
    if (!message) {
      if (message.error() == util::TryRecvError::Disconnected) commands_closed_ = true;
      return;
    }
    if (std::holds_alternative<msg::StatusCheck>(*message)) {
      answer_status_check();
    } else {
      held_messages_.push_back(std::move(*message));
    }
  }
}

}  // namespace vesk_core::sensors::qo_sensor
