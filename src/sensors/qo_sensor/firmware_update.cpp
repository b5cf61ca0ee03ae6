// A Qo sensor record's firmware update: the check under the process-wide lock, the
// jump to the boot loader, the image sent through it while the backend is answered,
// and the check of the version that then runs.
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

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

// The update's lines keep the target they have always been written under.
constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::boot_loader";

using wire::fail;
using wire::Result;

wire::VeskError failed_update() { return wire::VeskError::QoSensorDeviceError(wire::qo::QoSensorError::FailedUpdate()); }

// A boot loader refuses the close of an update with an "ERR" text; any other answer is
// its success, in whatever words. The version check after the boot decides whether the
// image took.
bool reports_failure(std::string_view reply) { return reply.starts_with("ERR"); }

}  // namespace

// Sets firmware_updating, tells the clients, runs `update`, clears the flag and tells
// them again: the later send's failure wins over the update's result.
template <class Update>
Result<void> QoSensor::while_updating(Update&& update) {
  firmware_updating_ = true;
  if (auto sent = send_device_info(); !sent) {
    firmware_updating_ = false;
    return sent;
  }
  Result<void> result = update();
  firmware_updating_ = false;
  if (auto sent = send_device_info(); !sent) return sent;
  return result;
}

Result<void> QoSensor::mock_update() {
  VLOG_INFO("QoSensor ({}) performing mock firmware update", sensor_label());
  firmware_updating_ = true;
  if (auto sent = send_device_info(); !sent) {
    firmware_updating_ = false;
    return sent;
  }
  env_.clock->sleep(kMockUpdateTime);
  firmware_updating_ = false;
  firmware_update_required_ = false;
  return send_device_info();
}

// The backend drops a sensor silent for 5 s, and an update takes longer: between
// packets the sensor answers status checks. A close is kept for after the update (the
// device loop then ends at once); a restart or any other command is not taken while
// the update runs.
void QoSensor::answer_backend_while_updating() {
  namespace cmd = wire::command;
  while (auto message = sensor_commands_.try_recv()) {
    const std::string label = sensor_label();
    std::visit(util::Overload{
                   [&](const backend::sensor_message::StatusCheck&) {
                     VLOG_TRACE("QoSensor ({}) thread is still running", label);
                     (void)sensor_responses_.send(backend::sensor_response::Ack{});
                   },
                   [&](const backend::sensor_message::FailedStatusCheck&) {
                     VLOG_INFO("QoSensor ({}) ignoring restart during firmware update", label);
                   },
                   [&](const wire::CommandBox& box) {
                     const wire::Command& command = box.get();
                     VLOG_DEBUG("QoSensor ({}) received command {}", label, util::dbg(command));
                     if (std::holds_alternative<cmd::CloseDevices>(command)) {
                       running_ = false;
                     } else if (const auto* close = std::get_if<cmd::CloseDevice>(&command);
                                close && close->serial_number == device_.serial_number()) {
                       VLOG_INFO("Rx close for QoSensor ({}) serial {}", label,
                                 util::escape_debug(close->serial_number));
                       running_ = false;
                     } else if (std::holds_alternative<cmd::DevicesInfo>(command)) {
                       (void)send_device_info();
                     } else {
                       VLOG_DEBUG("QoSensor ({}) ignoring command during firmware update: {}", label,
                                  util::dbg(command));
                     }
                   },
               },
               *message);
  }
}

Result<void> QoSensor::check_for_firmware_update() {
  const std::string label = sensor_label();
  const backend::VeskSettings settings = backend::vesk_settings();
  if (!settings.fw_updates) {
    VLOG_DEBUG("Skipping firmware updates for QoSensor ({}), disabled via command-line", label);
    return {};
  }
  if (settings.test_fw_updates && firmware_update_required_) return mock_update();

  VLOG_DEBUG("Checking for firmware updates, for: '{}'", label);
  // The versions start-up read: nothing changes them while the thread waits for the lock.
  if (!boot_loader_state_) {
    if (auto read = read_versions(); !read) return read;
  }
  const FirmwareUpdateNeed need = check_firmware_version(device_, *device_type_, info_);
  switch (need) {
    case FirmwareUpdateNeed::NotRequired:
      VLOG_DEBUG("QoSensor ({}) firmware is up to date", label);
      return {};
    case FirmwareUpdateNeed::NoneAvailable:
      VLOG_INFO("QoSensor ({}) has firmware - no updates available: {}", label, util::dbg(info_.firmware_version));
      return {};
    case FirmwareUpdateNeed::Application:
    case FirmwareUpdateNeed::Bootloader:
    case FirmwareUpdateNeed::UpdateTest: break;
  }
  VLOG_INFO("QoSensor ({}) needs an upgrade: {}", label, boot_loader_state_->device_human_name);
  if (firmware_recently_updated()) {
    VLOG_INFO("QoSensor ({}) firmware upgrade blocked", label);
    return {};
  }
  // Stand-in images go to simulated sensors only (check_firmware_version gives a real
  // sensor NoneAvailable); a real sensor is not even sent to its boot loader for one.
  if (!may_send_built_in_firmware(device_.usb_product_string().value_or(""))) {
    VLOG_ERROR("QoSensor ({}) is not a simulated sensor; this build's firmware images are stand-ins and are not sent to it",
               label);
    return fail(failed_update());
  }
  if (need == FirmwareUpdateNeed::Application && !boot_loader_state_->boot_loader_running) {
    VLOG_INFO("QoSensor ({}) jumping to bootloader for firmware upgrade.", label);
    (void)device_.jump_to_boot_loader();
    VLOG_INFO("QoSensor ({}) should reboot into the bootloader. Terminating thread to reconnect when the device is ready.",
              label);
    return fail(wire::VeskError::QoSensorRebooting());
  }
  VLOG_INFO("QoSensor ({}) performing firmware update", label);
  const FirmwareImage* image = device_type_->included_firmware();
  if (!image) {
    VLOG_ERROR("QoSensor ({}) unable to get firmware update", label);
    return fail(failed_update());
  }
  Result<void> updated = while_updating([&] { return send_firmware_update(*image); });
  // A jump that re-enumerates is no failure; an unplugged sensor starts afresh.
  if (!updated && updated.error().kind() != wire::VeskErrorKind::QoSensorRebooting && !device_gone(updated.error())) {
    const backend::SensorId id = device_.sensor_id();
    if (auto failed = env_.device_labels->record_firmware_update_failed(id.product_name, id.serial_number)) {
      VLOG_WARN("QoSensor ({}) firmware update failed (failed attempts: {})", label, *failed);
    }
  }
  return updated;
}

Result<void> QoSensor::send_firmware_update(FirmwareImage image) {
  const std::string label = sensor_label();
  const util::Clock& clock = *env_.clock;
  const backend::SensorId id = device_.sensor_id();
  VLOG_INFO("QoSensor ({}) Sending {} firmware update packets.", label, image.packets().size());
  (void)env_.device_labels->record_firmware_update_started(id.product_name, id.serial_number);
  const util::Instant t0 = clock.now();
  // A slow boot loader keeps a packet's reply waiting: the backend is answered then too.
  device_.set_wait_hook([this] { answer_backend_while_updating(); });
  struct RestoreHook {
    QoSensor& sensor;
    ~RestoreHook() { sensor.device_.set_wait_hook([s = &sensor] { s->serve_backend_while_starting(); }); }
  } restore{*this};

  for (const FirmwareUpdatePacket& packet : image.packets()) {
    answer_backend_while_updating();
    if (!device_.send_update_packet(packet)) {
      VLOG_ERROR("QoSensor ({}) unable to send firmware update packet {}", label, packet);
      return fail(failed_update());
    }
  }

  VESK_TRY_BIND(auto finished, device_.finish_update(image));
  // Booting an image the boot loader did not accept would leave only the version check
  // as a guard; the sensor stays in its boot loader and a later thread updates it again.
  if (reports_failure(finished)) {
    VLOG_ERROR("QoSensor ({}) firmware update refused by the boot loader: {}", label,
               util::dbg(finished));
    return fail(failed_update());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(util::saturating_elapsed(t0, clock.now()));
  VLOG_INFO("QoSensor ({}) firmware update finished - sent bytes {}. Took {}ms", label, image.total_length(),
            took.count());
  (void)env_.device_labels->record_firmware_update_completed(id.product_name, id.serial_number);

  if (auto jumped = device_.jump_to_application(); !jumped) {
    VLOG_INFO("QoSensor ({}) jump to app rebooted the device. Terminating thread to reconnect when the device is ready.",
              label);
    return fail(wire::VeskError::QoSensorRebooting());
  }
  if (auto read = read_versions(); !read) return read;
  if (check_firmware_version(device_, *device_type_, info_) == FirmwareUpdateNeed::Application) {
    VLOG_ERROR("QoSensor ({}) failed to update device firmware", label);
    return fail(failed_update());
  }
  (void)env_.device_labels->record_firmware_update_verified(id.product_name, id.serial_number);
  if (!boot_loader_state_->boot_loader_running) return {};
  if (auto jumped = device_.jump_to_application(); !jumped) {
    VLOG_INFO("QoSensor ({}) last ditch jump to app rebooted the device. Terminating thread to reconnect when the device is ready.",
              label);
    return fail(wire::VeskError::QoSensorRebooting());
  }
  VESK_TRY(device_.clear_leftovers());
  return {};
}

}  // namespace vesk_core::sensors::qo_sensor
