/*
 * Keeps the record of one sensor in step with the device and shows it to clients. An operation
 * talks to the sensor through device_, changes the record once the sensor has agreed, and usually
 * ends in send_device_info, which sends a snapshot of the whole record. Failed checks go to
 * report_inquiry_error, which counts and shows them or, for a device gone from the bus, ends the
 * record's life. Two members steer the rest: sampling_since_ decides whether the sensor may be
 * asked for a sync reading, and running_, which nothing here sets back to true, ends the device
 * loop.
 */
#include "sensors/qo_sensor/qo_sensor.h"

#include <chrono>
#include <utility>

#include "backend/settings.h"
#include "log/log.h"
#include "sensors/qo_sensor/product_code.h"
#include "util/try.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

using wire::fail;
using wire::Result;
using wire::VeskError;

constexpr std::chrono::seconds kRecentFirmwareUpdate{10};
constexpr std::chrono::milliseconds kCloseSettleTime{20};

// Without stored settings the answer is false.
bool test_firmware_updates_setting() {
  const auto settings = backend::stored_vesk_settings();
  return settings && settings->test_fw_updates;
}

}  // namespace

// device_type_given_ is computed from device_type_, so the class must go on declaring device_type_
// before it.
QoSensor::QoSensor(std::unique_ptr<backend::SensorHandle> transport, util::Receiver<backend::SensorMessage> commands,
                   util::Sender<backend::SensorResponse> responses, util::Sender<wire::ServerEvent> events,
                   std::uint8_t root_hub, device_sync::UsbSofBarrier barrier, QoSensorEnvironment environment,
                   std::unique_ptr<devices::QoDeviceType> device_type)
    : device_(std::move(transport), *environment.clock),
      device_type_(std::move(device_type)),
      device_type_given_(device_type_ != nullptr),
      usb_sof_barrier_(std::move(barrier)),
      firmware_update_required_(test_firmware_updates_setting()),
      sensor_commands_(std::move(commands)),
      sensor_responses_(std::move(responses)),
      server_events_(std::move(events)),
      usb_root_hub_(root_hub),
      env_(environment) {
  // Filled in only after device_type_given_ was set, which therefore still tells a caller's type
  // from this default.
  if (!device_type_) device_type_ = std::make_unique<devices::QoDeviceType>();
}

QoSensor::~QoSensor() {
  VLOG_DEBUG("QoSensor destructor");
  // After a close, a restart or the loss of the device there is nothing left to stop.
  if (!running_) return;
  if (auto closed = close(); !closed) {
    VLOG_ERROR("While closing QoSensor ({}), error: {}", sensor_label(), closed.error());
  }
}

std::string QoSensor::sensor_label() const { return device_.sensor_label(); }

Result<void> QoSensor::send_device_info() {
  wire::DeviceInfo device = backend::device_info_of(device_.sensor_id());
  device.sampling = sampling();
  device.sample_period_us = sample_period_us();
  device.error = error_;
  device.firmware_updating = firmware_updating_;
  device.firmware_update_required = firmware_update_required_;
  device.usb_root_hub = usb_root_hub_;
  device.qosensor_info = std::make_unique<wire::qo::QoSensorInfo>(info_);
  if (!server_events_.send(wire::ServerEvent::ok(wire::OkEvent(std::move(device))))) {
    return fail(VeskError::WebsocketError());
  }
  // Reached only after a successful send, so an error is shown once, and one whose send failed is
  // kept for the next.
  error_.reset();
  return {};
}

Result<void> QoSensor::report_inquiry_error(VeskError failure) {
  if (device_gone(failure)) {
    // Unplugged: every later read and write fails the same way. Closed at once, with
    // nothing left to stop or show; the backend drops it from the list.
    if (running_) VLOG_WARN("QoSensor ({}) is gone from the bus, closing it: {}", sensor_label(), failure);
    running_ = false;
    // With this cleared, sampling() is false and a later close() sends no stop to a device that is
    // gone.
    sampling_since_.reset();
    return {};
  }
  VLOG_ERROR("QoSensor ({}) Inquiry Error {}", sensor_label(), failure);
  error_ = wire::error_to_debug_string(std::move(failure));
  // Counts failures in a row: check_status sets it back to 0 at its next success.
  ++error_count_;
  return send_device_info();
}

Result<void> QoSensor::refresh_usb_sync() {
  // Returns success with qo_sync_ unchanged, so check_status passes a sampling sensor whose stream
  // is not silent.
  if (sampling()) {
    VLOG_DEBUG("QoSensor ({}) is sampling, so ignoring", sensor_label());
    return {};
  }
  VESK_TRY_BIND(auto reading, device_.usb_sync());
  qo_sync_ = reading;
  return {};
}

// False means that the failure was handled by report_inquiry_error; an error result means that
// clients could not be told of it.
Result<bool> QoSensor::check_status() {
  // While sampling no reading is asked for: the stream itself shows the sensor alive.
  if (const auto silent = stream_silence()) {
    auto failure = silence_error(*silent);
    VLOG_ERROR("Check status failed for QoSensor ({}) with: {}", sensor_label(), failure);
    VESK_TRY(report_inquiry_error(std::move(failure)));
    return false;
  }
  auto refreshed = refresh_usb_sync();
  if (refreshed) {
    error_count_ = 0;
    return true;
  }
  // A lost device is logged by report_inquiry_error, once, so it gets no error line here.
  if (!device_gone(refreshed.error())) {
    VLOG_ERROR("Check status failed for QoSensor ({}) with: {}", sensor_label(), refreshed.error());
  }
  VESK_TRY(report_inquiry_error(std::move(refreshed).error()));
  return false;
}

Result<void> QoSensor::stop_sampler() {
  // If the stop fails, sampling_since_ stays set and the record still counts as sampling.
  if (auto stopped = device_.stop_sampler(); !stopped) return stopped;
  // Must come before the refresh, which does nothing while sampling() is true, and before the
  // device info, which would still show the sensor as sampling.
  sampling_since_.reset();
  if (auto refreshed = refresh_usb_sync(); !refreshed) return refreshed;
  if (auto sent = send_device_info(); !sent) return sent;
  // The drained lines may hold the sampler's own stop notice, and that can ask for a restart.
  VESK_TRY_BIND(auto wants_restart, device_.clear_leftovers());
  if (wants_restart) return restart();
  return {};
}

Result<void> QoSensor::set_sample_interval(std::uint32_t us) {
  // A period that the sensor did not take is not recorded.
  if (auto set = device_.set_interval(us); !set) return set;
  // A running sampler keeps its period until it starts again.
  sample_period_us_ = us;
  // If the sampler runs at 100 us and 200 is set, this still reports 100, because
  // sample_period_us() gives the running period while sampling.
  return send_device_info();
}

Result<void> QoSensor::update_sensor_info() {
  const backend::SensorId id = device_.sensor_id();
  VLOG_INFO("Update sensor info ({})", util::dbg(id));
  if (!id.is_incomplete()) return {};
  VLOG_DEBUG("Updating QoSensor ({}) info", sensor_label());
  VESK_TRY_BIND(auto serial, device_.read_serial_number());
  const std::string model = product_code_from_serial(serial);
  // Looked up before the serial is moved into the new identity below. If this fails, the
  // transport's identity stays incomplete and a later call can try again.
  VESK_TRY_BIND(auto number, env_.device_labels->get_device_number(model, serial));
  backend::SensorId complete = id;
  complete.product_name = model;
  complete.serial_number = std::move(serial);
  complete.device_number = number;
  complete.incomplete.reset();
  return device_.refresh_sensor_info(std::move(complete));
}

Result<void> QoSensor::restart() {
  // Cleared before anything can return, so the device loop ends even when the restart was already
  // issued or its commands fail.
  running_ = false;
  const std::string label = sensor_label();
  if (restart_issued_) {
    const auto ago = util::saturating_elapsed(*restart_issued_, env_.clock->now());
    VLOG_WARN("Already restarting QoSensor ({}), issued {} ms ago!", label,
              std::chrono::duration_cast<std::chrono::milliseconds>(ago).count());
    return {};
  }
  const backend::SensorId id = device_.sensor_id();
  // A count that cannot be stored does not hold up the restart; only the log line is left out.
  if (auto count = env_.device_labels->count_restart(id.product_name, id.serial_number)) {
    VLOG_INFO("Restarting device ({}, restarts: {})", label, *count);
  }
  // Noted before the commands are sent, so a restart that fails is not issued a second time
  // either.
  restart_issued_ = env_.clock->now();
  // A sensor that restarts leaves the bus, often before the next line reaches it: that is
  // the restart done, not a failure.
  auto sent = device_.restart();
  if (!sent && device_gone(sent.error())) {
    VLOG_INFO("QoSensor ({}) left the bus to restart", label);
    return {};
  }
  return sent;
}

Result<void> QoSensor::close() {
  if (sampling()) {
    // When the sensor does not take the stop, running_ stays set and the destructor tries the
    // close once more.
    if (auto stopped = stop_sampler(); !stopped) return stopped;
  }
  const std::string label = sensor_label();
  // stop_sampler may have restarted the sensor, which clears running_; it must not be asked for
  // its status then.
  if (!running_) {
    VLOG_DEBUG("Close called for disconnected Qo Sensor ({})", label);
    return {};
  }
  // Sampling is over by now, so this is a real exchange with the sensor.
  VESK_TRY_BIND(auto status, check_status());
  if (!status) {
    VLOG_WARN("Closing QoSensor ({}) that has failed a status-check", label);
    // Errors from here on do not stop the close: a sensor that failed its check is let go in any
    // case.
    auto wants_restart = device_.clear_leftovers();
    if (wants_restart && *wants_restart) {
      if (auto restarted = restart(); !restarted) {
        VLOG_WARN("QoSensor ({}) restart-handler threw error: {}", label, restarted.error());
      }
    }
  } else {
    VLOG_DEBUG("Qo Sensor ready for exit: '{}'", label);
  }
  env_.clock->sleep(kCloseSettleTime);
  running_ = false;
  return {};
}

bool QoSensor::firmware_recently_updated() {
  const backend::SensorId id = device_.sensor_id();
  auto last = env_.device_labels->get_last_firmware_update(id.product_name, id.serial_number);
  if (!last) {
    VLOG_ERROR("QoSensor ({}) failed to get firmware updated status: {}", sensor_label(), last.error());
    // Unknown counts as recent, which holds the update back.
    return true;
  }
  // No update on record, or one that a client has asked for again, is never blocked.
  if (!*last || update_asked_again_ || (*last)->asked_again) return false;
  // A failed update is blocked from its end: one that took longer than the block would
  // otherwise be begun again at every reconnect.
  const util::Instant from = (*last)->failed ? std::max((*last)->started, *(*last)->failed) : (*last)->started;
  // An update started at 0 s that failed at 15 s is still recent at 20 s: 5 s have passed since
  // its end, though 20 since its start. The cast drops fractions, so 9.9 s counts as 9 and blocks,
  // while 10.0 s does not.
  const auto since = util::saturating_elapsed(from, env_.clock->now());
  return std::chrono::duration_cast<std::chrono::seconds>(since) < kRecentFirmwareUpdate;
}

}  // namespace vesk_core::sensors::qo_sensor
