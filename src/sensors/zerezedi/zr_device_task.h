// The task that drives one connected Ze Rezedi sensor on its own thread: it obeys the
// backend's messages and the clients' commands, samples on a read grid, and reports the
// device, its modes and its samples to clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "backend/messages.h"
#include "sensors/zerezedi/devices/device_hooks.h"
#include "sensors/zerezedi/devices/device_types.h"
#include "sensors/zerezedi/read_schedule.h"
#include "sensors/zerezedi/zr_device.h"
#include "util/channel.h"
#include "util/clock.h"
#include "util/log_throttle.h"
#include "wire/command_fwd.h"
#include "wire/error.h"
#include "wire/events.h"
#include "wire/zerezedi/modes_info.h"

namespace vesk_core::sensors::zerezedi {

// Length of one pass, and the sleep of a pass that took more than 5 ms and at most 10.
inline constexpr std::uint32_t kTaskLoopMs = 10;
inline constexpr std::uint32_t kTaskMinSleepMs = 5;
// At most one Error record of lost samples in this time; and how long after the last
// loss the DeviceInfo still reports it.
inline constexpr util::Duration kSampleLossRecordInterval = std::chrono::seconds(1);
inline constexpr util::Duration kSampleLossLasts = std::chrono::seconds(5);
// A start-up that failed for a passing reason (a reply lost, a link error) is tried
// again after this, then after twice as long each time, up to the longest.
inline constexpr util::Duration kStartUpRetryFirst = std::chrono::seconds(1);
inline constexpr util::Duration kStartUpRetryLongest = std::chrono::seconds(60);

class ZeRezediDevice {
 public:
  ZeRezediDevice(const devices::ZeRezediDeviceType& type, ZRDevice device,
                 util::Receiver<backend::SensorMessage> sensor_commands,
                 util::Sender<backend::SensorResponse> sensor_responses,
                 util::Sender<wire::ServerEvent> server_events, bool firmware_update_required,
                 const util::Clock& clock);

  // Start-up, then passes until the task ends; a failing operation in a pass ends it
  // with that error. A failed start-up is logged and reported, and the task stays, so
  // that the sensor is listed once with its error until a client restarts it or it is
  // unplugged, rather than opened anew at every scan. A type's refusal of the device
  // holds; any other failure is tried again with back-off, and at once when a client
  // asks the sensor to start or configures it.
  wire::Result<void> run();

  // The parts of run, for tests: false when start-up failed (logged and reported).
  bool start_up();
  // One pass; false once the task has ended.
  wire::Result<bool> pass();

  wire::Result<void> configure_device(std::uint32_t period_us, std::optional<std::string> mode);
  // Whether it reported (only while sampling).
  wire::Result<bool> check_status();
  wire::Result<void> send_device_status();
  wire::Result<void> restart_device();
  wire::Result<void> close_device();
  wire::zerezedi::ZeRezediModesInfo modes_info();
  wire::Result<void> send_modes_info();

  const ZRDevice& device() const { return device_; }
  bool sampling() const { return sampling_start_.has_value(); }
  const std::optional<std::uint32_t>& sample_period_us() const { return sample_period_us_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Whether start-up has succeeded, trying it again now if it may yet.
  bool started_up();
  wire::Result<void> handle_message(backend::SensorMessage message);
  wire::Result<void> handle_command(wire::Command command);
  wire::Result<void> start_sampling(const wire::SensorStartCommand& entry, backend::StartId start_id);
  wire::Result<void> stop_sampling();
  // START of a new stream, whose first read reports its start as after StartSampling.
  wire::Result<void> start_stream();
  wire::Result<void> sampling_step();
  wire::Result<void> send_samples(const ZeRezediSamples& samples);
  // Counts what a read said was lost, and writes the throttled Error record.
  void note_samples_lost(std::uint32_t lost, util::Instant now);
  // Counts the packets of other sensors a read dropped, and writes the throttled Warn.
  void note_foreign_packets(std::uint32_t dropped, util::Instant now);
  // The Warn of those held back in a period that is over, sampling or not.
  void write_closed_foreign_packets(util::Instant now);
  // The DeviceInfo error of a loss still lasting at `now`.
  std::optional<std::string> loss_error(util::Instant now) const;
  std::string own_serial();
  std::string instance_id() const;
  void pace(util::Instant pass_start) const;

  const devices::ZeRezediDeviceType& type_;
  ZRDevice device_;
  devices::DeviceTypeState type_state_;
  util::Receiver<backend::SensorMessage> sensor_commands_;
  util::Sender<backend::SensorResponse> sensor_responses_;
  util::Sender<wire::ServerEvent> server_events_;
  const util::Clock& clock_;

  std::optional<std::string> error_;
  // Why the type's start-up failed: reported with every device record.
  std::optional<std::string> start_up_error_;
  // When a start-up that may yet succeed is tried again, and the wait before that.
  std::optional<util::Instant> start_up_retry_at_;
  util::Duration start_up_backoff_{};
  std::optional<std::uint32_t> sample_period_us_;
  std::optional<util::Instant> sampling_start_;
  // The start record of the running stream, once its first read has told it: a start
  // asked for while it runs is answered with it again.
  std::optional<backend::sensor_response::StartedAt> reported_start_;
  // The StartSampling it was last told to start for: the start record of its stream (a
  // stream started anew too) answers that one.
  backend::StartId start_id_ = 0;
  ReadGrid read_grid_;
  // The samples lost since the loss began and since the last Error record about it.
  struct SampleLoss {
    std::uint64_t total = 0;
    std::uint64_t unrecorded = 0;
    std::optional<util::Instant> last_loss;
    std::optional<util::Instant> last_record;
  };
  SampleLoss loss_;
  std::uint64_t foreign_unrecorded_ = 0;
  util::LogThrottle foreign_packets_;
  bool running_ = true;
  bool firmware_updating_ = false;
  bool firmware_update_required_ = false;
};

}  // namespace vesk_core::sensors::zerezedi
