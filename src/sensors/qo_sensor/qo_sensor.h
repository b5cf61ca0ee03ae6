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

#include "backend/device_labels.h"
#include "backend/messages.h"
#include "backend/sensor.h"
#include "backend/start_time.h"
#include "clocks/real_clock.h"
#include "device_sync/usb_sof_barrier.h"
#include "log/throttled_lines.h"
#include "sensors/qo_sensor/boot_loader.h"
#include "sensors/qo_sensor/device_comms.h"
#include "sensors/qo_sensor/devices/device_type.h"
#include "sensors/qo_sensor/qo_device.h"
#include "util/channel.h"
#include "util/clock.h"
#include "wire/command_fwd.h"
#include "wire/error.h"
#include "wire/events.h"
#include "wire/qo/sensor_info.h"

namespace vesk_core::sensors::qo_sensor {

// Time-out of the wait at the synchronised-start barrier.
inline constexpr std::chrono::milliseconds kSofBarrierTimeout{500};

// What a sensor record uses of the process; tests put their own in.
struct QoSensorEnvironment {
  const util::Clock* clock = &clocks::real_clock();
  backend::DeviceLabels* device_labels = &backend::device_labels();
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
  // `device_type`: the model's type when the caller knows it; without one, start-up
  // chooses it from the product code.
  QoSensor(std::unique_ptr<backend::SensorHandle> transport, util::Receiver<backend::SensorMessage> sensor_commands,
           util::Sender<backend::SensorResponse> sensor_responses, util::Sender<wire::ServerEvent> server_events,
           std::uint8_t usb_root_hub, device_sync::UsbSofBarrier usb_sof_barrier,
           QoSensorEnvironment environment = {}, std::unique_ptr<devices::QoDeviceType> device_type = nullptr);
  // Closes a sensor that is still running.
  ~QoSensor();
  QoSensor(const QoSensor&) = delete;
  QoSensor& operator=(const QoSensor&) = delete;

  // The whole life of the sensor's thread: start-up, then the device loop.
  wire::Result<void> run();
  // Identity, firmware and static information (start_up.cpp). False when the
  // thread ends here: a held sensor let go, a reboot, commands that ended.
  wire::Result<bool> start_up();
  // Passes until the sensor is closed, fails or its commands end (device_loop.cpp).
  wire::Result<void> device_loop();
  // One round of 10 ms: the command pass, while sampling a burst of reads and the
  // analog-output push, the close of a sensor with too many errors, then the pause.
  // False once the loop is over.
  wire::Result<bool> pass();

  // The <serial> of "QoSensor (<serial>)": the transport's current serial number,
  // escaped (it comes from the device).
  std::string sensor_label() const;
  // The clock and device-labels store this record uses.
  const QoSensorEnvironment& environment() const { return env_; }

  // What the sensor is and shows.
  QoDevice& device() { return device_; }
  const QoDevice& device() const { return device_; }
  const devices::QoDeviceType& device_type() const { return *device_type_; }
  const wire::qo::QoSensorInfo& info() const { return info_; }
  bool running() const { return running_; }
  bool sampling() const { return sampling_since_.has_value(); }
  // The period in effect: a sampling sensor's is its running sampler's.
  std::optional<std::uint32_t> sample_period_us() const { return sampling() ? running_period_us_ : sample_period_us_; }
  const std::optional<wire::qo::QoSync>& qo_sync() const { return qo_sync_; }
  const std::optional<std::uint16_t>& start_sof() const { return start_sof_; }
  const std::optional<std::string>& error() const { return error_; }
  std::uint32_t error_count() const { return error_count_; }
  bool firmware_updating() const { return firmware_updating_; }
  bool firmware_update_required() const { return firmware_update_required_; }
  std::uint8_t usb_root_hub() const { return usb_root_hub_; }

  // A DeviceInfo event for clients; the shown error is cleared once it was sent.
  wire::Result<void> send_device_info();
  // Logs, counts and shows an error; fails only when the DeviceInfo cannot be sent. A
  // device gone from the bus (device_gone) instead ends the device loop at once, with
  // one Warn.
  wire::Result<void> report_inquiry_error(wire::VeskError error);
  // Stores a fresh reading when not sampling.
  wire::Result<void> refresh_usb_sync();
  // False (after reporting the error) when the sensor does not answer.
  wire::Result<bool> check_status();
  wire::Result<void> stop_sampler();
  wire::Result<void> set_sample_interval(std::uint32_t us);
  // Completes a pending identity from the sensor's own answers.
  wire::Result<void> update_sensor_info();
  // Ends the device loop and restarts the sensor, at most once per record.
  wire::Result<void> restart();
  // Stops sampling and ends the device loop, restarting a sensor that fails its check.
  wire::Result<void> close();
  // Whether a firmware update started, or failed, fewer than 10 s ago (true when
  // unknown); never once a client asked for the update again.
  bool firmware_recently_updated();

  // Checks the firmware again and acts (firmware_update.cpp): an application that needs an
  // update is sent to its boot loader (QoSensorRebooting: the thread ends, a new one
  // meets the boot loader); a boot loader gets the image. The caller holds the
  // process-wide firmware-update lock.
  wire::Result<void> check_for_firmware_update();
  // Sends the image's packets and the close of the update, jumps to the application and
  // checks its version.
  wire::Result<void> send_firmware_update(FirmwareImage image);

  // Executes every queued message (command_pass.cpp): the held ones first.
  wire::Result<void> handle_command();
  // Turns the queued data lines into events and responses (data_lines.cpp).
  wire::Result<void> process_data_lines();

 private:
  friend class QoSensorProbe;  // tests: state that only a whole start or thread sets

  // The states in which the thread only answers the backend and waits. A boot loader
  // without an image for it is held like a blocked sensor, with its own text.
  enum class Hold : std::uint8_t { Blocked, AwaitingUpdateCommand, BootLoaderWithoutImage, BootRefused, UpdateFailed };

  // The steps of start_up (start_up.cpp).
  void warn_of_repeated_restarts();
  // Held for an update due again within 10 s of the last one's start.
  wire::Result<void> hold_blocked(const BootLoaderState& state, FirmwareUpdateNeed need);
  // Held for a boot loader this build has no image for.
  wire::Result<void> hold_boot_loader_without_image();
  // "*b" for a boot loader that is sent nothing; one that refuses it is held with its
  // refusal.
  wire::Result<void> leave_boot_loader();
  // After a second failed update of the same image: held listed with its error until it
  // is unplugged (false) or a client sends UpdateFirmware (true: try again now).
  wire::Result<bool> hold_after_failed_updates(const wire::VeskError& failure);
  // An update completed by an earlier thread whose version check it did not reach (the
  // boot re-enumerated) is checked against `need`: counted as verified or failed; true
  // when it failed at least the second time in a row.
  bool check_completed_update(FirmwareUpdateNeed need);
  // Whether the last failed update was at least the second in a row.
  bool update_failed_again();
  // Waits for the client's consent unless automatic updates are on; false when the
  // commands ended without it.
  wire::Result<bool> await_update_consent();
  // The update under the firmware-update lock and the sensor as it runs then; none when
  // the commands ended during the wait for the lock.
  std::optional<wire::Result<void>> update_and_initialise();
  wire::Result<void> initialise_application();
  // After a failed initialisation: false for a sensor rebooting into new firmware, else
  // the sensor is restarted (and its loop ends).
  wire::Result<bool> recover_from_failed_initialisation(const wire::VeskError& failure);
  wire::Result<void> read_static_info();
  // The firmware versions into info_ and boot_loader_state_.
  wire::Result<void> read_versions();
  void answer_status_check();
  // Takes messages until the channel ends or a close command comes (false), or, while
  // awaiting the update command, until UpdateFirmware comes (true).
  wire::Result<bool> serve_while_held(Hold hold);
  void refuse_held_start(bool blocked, std::string_view shown, backend::StartId start_id);
  // Waits for the firmware-update lock, answering status checks and holding every other
  // message for the first command pass; false when the commands ended meanwhile.
  bool take_firmware_update_lock(std::unique_lock<std::timed_mutex>& lock);
  // Answers the status checks queued so far and holds every other message for the first
  // command pass; notes commands that ended. Run between start-up's requests too.
  void serve_backend_while_starting();

  // The steps of pass (device_loop.cpp).
  wire::Result<void> read_burst();
  // Starts anew a stream that cannot be trusted any more, alone, with the gap shown.
  wire::Result<void> restart_lost_stream();
  // How long a sampling sensor may send nothing: a few units of its stream and a margin.
  util::Duration silence_limit() const;
  // How long the stream has been silent, once that is past the limit; none while bytes
  // come or when not sampling.
  std::optional<util::Duration> stream_silence() const;
  // The error of a silent stream, noted as reported now.
  wire::VeskError silence_error(util::Duration silent);
  // Reports a silent stream as an error.
  wire::Result<void> check_stream_alive();
  // A start whose record has not come by its due time is started once more, alone;
  // one that fails again is given up as not started.
  wire::Result<void> check_start_record();
  // The sampler stopped and the sensor no longer taken as sampling, with `reason` shown
  // and sent to the backend.
  wire::Result<void> give_up_start(std::string reason);
  // Tells the backend that this sensor did not start for the start it was last given.
  void report_not_started(std::string reason);
  wire::Result<void> push_analog_output();
  void pause_after(util::Instant round_start) const;

  // The firmware update's parts (firmware_update.cpp).
  wire::Result<void> mock_update();
  template <class Update>
  wire::Result<void> while_updating(Update&& update);
  void answer_backend_while_updating();

  // One client command (command_pass.cpp).
  wire::Result<void> execute(const wire::Command& command);
  // The start sequence for this sensor's entry of StartSampling (sampling_start.cpp).
  wire::Result<void> start_sampling(const wire::SensorStartCommand& entry, backend::StartId start_id);
  class StartSequence;  // its named steps
  // The prepare before a start; the sampler's prepare time.
  wire::Result<std::uint32_t> prepare_sampler();
  // The start command for `target`; the sensor samples from then on.
  wire::Result<void> send_start(std::uint16_t target);
  // A stopped sampler started again as it was set, on a frame of its own: the other
  // sensors of its start sample on, so no barrier is met. Its start record follows.
  // On its own frame, `extra_frames` beyond the nearest it can reach.
  wire::Result<void> start_alone(std::uint16_t extra_frames = 0);
  // One data line; its bytes may be moved into the event it becomes (data_lines.cpp).
  wire::Result<void> process_data_line(DataLine& line, const backend::SensorId& id, const std::string& label);
  // Hands the sample events held back by a pass to the server in one send, delivered on
  // this thread; false when the server's channel is gone.
  bool send_held_events();
  // Holds a sample event back; a full batch is sent at once.
  wire::Result<void> hold_event(wire::ServerEvent event);
  // An "&" line: the start, a converter failure or an output underflow.
  wire::Result<void> process_async_event(const DataLine& line, const std::string& label);
  // A "#" line: the sampler stopped by itself; the sensor is restarted.
  wire::Result<void> process_sampler_stopped(const DataLine& line, const std::string& label);
  // Writes a repeated Warn at most once a second per kind.
  template <class... Args>
  void warn_throttled(RepeatedLine kind, fmt::format_string<Args...> format, Args&&... args);
  // The counts of repeated lines held back in periods that have closed (data_lines.cpp).
  void write_closed_throttles();

  QoDevice device_;  // the sensor's protocol, and the only way to its link
  // Which firmware answered start-up (or the version check after an update); none
  // before the versions were read.
  std::optional<BootLoaderState> boot_loader_state_;
  std::optional<wire::qo::QoSync> qo_sync_;
  // The default type until start-up learns the model, unless the record was built with one.
  std::unique_ptr<devices::QoDeviceType> device_type_;
  bool device_type_given_ = false;
  std::optional<util::Instant> restart_issued_;
  wire::qo::QoSensorInfo info_;
  device_sync::UsbSofBarrier usb_sof_barrier_;
  std::optional<std::string> error_;
  std::optional<std::uint32_t> sample_period_us_;  // the period the sensor was last given
  std::optional<std::uint32_t> running_period_us_;  // the running sampler's, given at its start
  std::optional<util::Instant> sampling_since_;
  std::optional<util::Instant> silence_reported_at_;
  std::optional<std::uint16_t> start_sof_;
  // By when the start record of the running start must come; none once it came.
  std::optional<util::Instant> start_record_due_;
  // When the latest read of the stream began.
  std::optional<util::Instant> last_read_began_;
  // The StartSampling the sensor was last told to start for: its start record, refusal
  // or lost record (a restart of its stream too) answers that one.
  backend::StartId start_id_ = 0;
  bool start_retried_ = false;  // the current start was already tried again
  bool running_ = true;
  bool firmware_updating_ = false;
  bool firmware_update_required_ = false;
  bool update_asked_again_ = false;  // a client's UpdateFirmware after failed updates
  std::string held_error_;  // shown while held after failed updates or a refused boot
  util::Receiver<backend::SensorMessage> sensor_commands_;
  util::Sender<backend::SensorResponse> sensor_responses_;
  util::Sender<wire::ServerEvent> server_events_;
  // Sample events (text lines, binary frames) of the current pass not yet sent: a few at
  // a time, one lock for them; sent before anything else the pass does.
  std::vector<wire::ServerEvent> held_events_;
  std::uint32_t error_count_ = 0;
  std::uint8_t usb_root_hub_ = 0;
  // Messages that came while the thread waited for the firmware-update lock, for the
  // first command pass.
  std::deque<backend::SensorMessage> held_messages_;
  // Set by a command pass that found every sender of sensor_commands gone.
  bool commands_closed_ = false;
  QoSensorEnvironment env_;
  std::array<util::LogThrottle, static_cast<std::size_t>(RepeatedLine::Count)> throttles_{};
};

}  // namespace vesk_core::sensors::qo_sensor
