// One connected Qo sensor: its transport and queues, what it shows to clients, and the
// operations shared by its thread, its command pass and its data-line processing.
// Built on the sensor's handler thread and used only there.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device_sync/usb_sof_barrier.h"
#include "platform/real_clock.h"
#include "sensors/qo_sensor/device_comms.h"
#include "sensors/qo_sensor/devices/device_type.h"
#include "sensors/qo_sensor/log_throttle.h"
#include "sensors/qo_sensor/sensor_info.h"
#include "server/command.h"
#include "server/events.h"
#include "util/channel.h"
#include "util/clock.h"
#include "vesk/device_labels.h"
#include "vesk/error.h"
#include "vesk/messages.h"
#include "vesk/sensor.h"
#include "vesk/start_time.h"

namespace vesk_core::sensors::qo_sensor {

// Time-out of the wait at the synchronised-start barrier.
inline constexpr std::chrono::milliseconds kSofBarrierTimeout{500};

// What a sensor record uses of the process; tests put their own in.
struct QoSensorEnvironment {
  const util::Clock* clock = &platform::real_clock();
  vesk::DeviceLabels* device_labels = &vesk::device_labels();
  // The barrier waits on the host's own clock; tests of sensors meeting there may
  // allow a slow machine more.
  util::Duration sof_barrier_timeout = kSofBarrierTimeout;
};

// Held by one sensor thread at a time while it checks for and performs a firmware
// update, so that sensors are updated one after the other.
std::timed_mutex& firmware_update_lock();

// Log lines that a misbehaving sensor could repeat many times a second.
enum class RepeatedLine : std::uint8_t { DroppedSample, DroppedBinSample, OldFormatData, UnknownData, Count };

class QoSensor {
 public:
  QoSensor(std::unique_ptr<vesk::SensorHandle> transport, util::Receiver<vesk::SensorMessage> sensor_commands,
           util::Sender<vesk::SensorResponse> sensor_responses, util::Sender<server::ServerEvent> server_events,
           std::uint8_t usb_root_hub, device_sync::UsbSofBarrier usb_sof_barrier,
           QoSensorEnvironment environment = {});
  // Closes a sensor that is still running.
  ~QoSensor();
  QoSensor(const QoSensor&) = delete;
  QoSensor& operator=(const QoSensor&) = delete;

  // The <serial> of "QoSensor (<serial>)": the transport's current serial number,
  // escaped (it comes from the device).
  std::string sensor_label() const;
  bool sampling() const { return sampling_since.has_value(); }
  // The clock and device-labels store this record uses.
  const QoSensorEnvironment& environment() const { return env_; }

  // A DeviceInfo event for clients; the shown error is cleared once it was sent.
  vesk::Result<void> send_device_info();
  // Logs, counts and shows an error; fails only when the DeviceInfo cannot be sent. A
  // device gone from the bus (device_gone) instead ends the device loop at once, with
  // one Warn.
  vesk::Result<void> report_inquiry_error(vesk::VeskError error);
  // Reads the sensor's USB frame counter and up-time (not stored).
  vesk::Result<vesk::QoSync> usb_sync();
  // Stores a fresh reading when not sampling.
  vesk::Result<void> refresh_usb_sync();
  // False (after reporting the error) when the sensor does not answer.
  vesk::Result<bool> check_status();
  vesk::Result<void> stop_sampler();
  vesk::Result<void> set_sample_interval(std::uint32_t us);
  // Completes a pending identity from the sensor's own answers.
  vesk::Result<void> update_sensor_info();
  // Ends the device loop and restarts the sensor, at most once per record.
  vesk::Result<void> restart();
  // Stops sampling and ends the device loop, restarting a sensor that fails its check.
  vesk::Result<void> close();
  // Whether a firmware update started fewer than 10 s ago (true when unknown).
  bool firmware_recently_updated();

  // The whole life of the sensor's thread: identity, firmware, static information,
  // then the device loop until the sensor is closed, fails or its commands end
  // (sensor_thread.cpp).
  vesk::Result<void> run();
  // The rounds of 10 ms that execute commands, read samples and push analog output.
  vesk::Result<void> device_loop();

  // Executes every queued message (sensor_commands.cpp): the held ones first.
  vesk::Result<void> handle_command();
  // Turns the queued data lines into events and responses (data_lines.cpp).
  vesk::Result<void> process_data_lines();

  // The record; public for the Parts of the sensor thread that fill it.
  DeviceComms comms;  // transport, line reader, data-line and reply queues
  std::optional<vesk::QoSync> qo_sync;
  // The default type until the thread learns the model.
  std::unique_ptr<devices::QoDeviceType> device_type = std::make_unique<devices::QoDeviceType>();
  std::optional<util::Instant> restart_issued;
  QoSensorInfo info;
  device_sync::UsbSofBarrier usb_sof_barrier;
  std::optional<std::string> error;
  std::optional<std::uint32_t> sample_period_us;
  std::optional<util::Instant> sampling_since;
  std::optional<std::uint16_t> start_sof;
  bool running = true;
  bool firmware_updating = false;
  bool firmware_update_required = false;
  util::Receiver<vesk::SensorMessage> sensor_commands;
  util::Sender<vesk::SensorResponse> sensor_responses;
  util::Sender<server::ServerEvent> server_events;
  std::uint32_t error_count = 0;
  std::uint8_t usb_root_hub = 0;
  // Messages that came while the thread waited for the firmware-update lock, for the
  // first command pass.
  std::deque<vesk::SensorMessage> held_messages;
  // Set by a command pass that found every sender of sensor_commands gone.
  bool commands_closed = false;

 private:
  // One client command (sensor_commands.cpp).
  vesk::Result<void> execute(const server::Command& command);
  // The start sequence for this sensor's entry of StartSampling (start_sequence.cpp).
  vesk::Result<void> start_sampling(const server::SensorStartCommand& entry);
  // One data line; its bytes may be moved into the event it becomes (data_lines.cpp).
  vesk::Result<void> process_data_line(DataLine& line, const vesk::SensorId& id, const std::string& label);
  // An "&" line: the start, a converter failure or an output underflow.
  vesk::Result<void> process_async_event(const DataLine& line, const std::string& serial);
  // A "#" line: the sampler stopped by itself; the sensor is restarted.
  vesk::Result<void> process_sampler_stopped(const DataLine& line, const std::string& serial);
  // Writes a repeated Warn at most once a second per kind.
  template <class... Args>
  void warn_throttled(RepeatedLine kind, fmt::format_string<Args...> format, Args&&... args);

  QoSensorEnvironment env_;
  std::array<LogThrottle, static_cast<std::size_t>(RepeatedLine::Count)> throttles_{};
};

}  // namespace vesk_core::sensors::qo_sensor
