// A Qo sensor's device loop: rounds of 10 ms that execute the commands, read samples
// and push analog output, until the sensor is closed, fails or its commands end.
#include <algorithm>
#include <chrono>

#include "log/log.h"
#include "sensors/qo_sensor/qo_sensor.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

using vesk::fail;
using vesk::Result;

constexpr std::uint32_t kMaxErrors = 7;
constexpr std::chrono::milliseconds kRoundLength{10};
constexpr std::chrono::milliseconds kMinimumSleep{2};
// A sensor that always has bytes waiting still gets its commands and output served.
constexpr std::chrono::milliseconds kReadBurstLimit{50};

}  // namespace

Result<void> QoSensor::run() {
  auto started = start_up();
  if (!started) return fail(std::move(started).error());
  if (!*started) return {};
  return device_loop();
}

Result<void> QoSensor::device_loop() {
  for (;;) {
    auto go_on = pass();
    if (!go_on) return fail(std::move(go_on).error());
    if (!*go_on) break;
  }
  VLOG_INFO("QoSensor ({}) device loop ended", sensor_label());
  return {};
}

Result<bool> QoSensor::pass() {
  if (!running_) return false;
  const util::Instant round_start = env_.clock->now();
  if (auto handled = handle_command(); !handled) return fail(std::move(handled).error());
  if (!running_) return false;
  if (commands_closed_) {
    // The backend dropped the sensor or is ending: nobody is left to serve.
    VLOG_INFO("QoSensor ({}) commands ended, closing", sensor_label());
    if (auto closed = close(); !closed) return fail(std::move(closed).error());
    return false;
  }

  if (sampling()) {
    if (auto read = read_burst(); !read) return fail(std::move(read).error());
    if (!running_) return false;  // gone from the bus during the burst
    if (auto pushed = push_analog_output(); !pushed) return fail(std::move(pushed).error());
  }

  if (error_count_ > kMaxErrors) {
    VLOG_ERROR("QoSensor ({}) too many errors! (errors = {})", sensor_label(), error_count_);
    if (auto closed = close(); !closed) return fail(std::move(closed).error());
    return false;
  }

  pause_after(round_start);
  return true;
}

// Every read that brings bytes, each followed by the data-line processing, until none
// comes or the burst has taken its time. A failure is reported; only a failing report
// fails the burst.
Result<void> QoSensor::read_burst() {
  const util::Clock& clock = *env_.clock;
  const util::Instant burst_start = clock.now();
  for (;;) {
    Result<void> step;
    if (auto read = comms_.poll_device(); !read) {
      step = fail(std::move(read).error());
    } else if (*read == 0) {
      return {};
    } else {
      step = process_data_lines();
    }
    if (!step) {
      if (!device_gone(step.error())) {
        VLOG_ERROR("Read-samples for QoSensor ({}) failed, with: {}", sensor_label(), step.error());
      }
      return report_inquiry_error(std::move(step).error());
    }
    if (util::saturating_elapsed(burst_start, clock.now()) > kReadBurstLimit) return {};
  }
}

// The model's queued output samples; a failure is reported.
Result<void> QoSensor::push_analog_output() {
  auto pushed = device_type_->send_analog_out_samples(comms_, server_events_);
  if (pushed) return {};
  if (!device_gone(pushed.error())) {
    VLOG_ERROR("QoSensor ({}) failed to send analog output samples: {}", sensor_label(), pushed.error());
  }
  return report_inquiry_error(std::move(pushed).error());
}

// What is left of the round, but at least kMinimumSleep; nothing after a long round.
void QoSensor::pause_after(util::Instant round_start) const {
  const util::Clock& clock = *env_.clock;
  const util::Duration spent = util::saturating_elapsed(round_start, clock.now());
  if (spent < kRoundLength) clock.sleep(std::max<util::Duration>(kRoundLength - spent, kMinimumSleep));
}

}  // namespace vesk_core::sensors::qo_sensor
