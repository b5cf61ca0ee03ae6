// A Qo sensor's device loop: rounds of 10 ms that execute the commands, read samples
// and push analog output, until the sensor is closed, fails or its commands end.
#include <algorithm>
#include <chrono>

#include "log/log.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "sensors/qo_sensor/start_failure.h"
#include "sensors/qo_sensor/start_frame.h"
#include "util/try.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

using wire::fail;
using wire::Result;
using wire::VeskError;

constexpr std::uint32_t kMaxErrors = 7;
// A sampling sensor that sends nothing for this many units of its stream (a line, a
// frame) and the margin, at least kLeastSilence, has stopped: a firmware hang, or a
// sampler that never ran although its start was answered.
constexpr std::uint64_t kSilentUnits = 4;
constexpr std::chrono::seconds kSilenceMargin{1};
constexpr std::chrono::seconds kLeastSilence{2};
constexpr std::chrono::milliseconds kRoundLength{10};
constexpr std::chrono::milliseconds kMinimumSleep{2};
// A sensor that always has bytes waiting still gets its commands and output served.
constexpr std::chrono::milliseconds kReadBurstLimit{50};

}  // namespace

Result<void> QoSensor::run() {
  VESK_TRY_BIND(auto started, start_up());
  if (!started) return {};
  return device_loop();
}

Result<void> QoSensor::device_loop() {
  for (;;) {
    VESK_TRY_BIND(auto go_on, pass());
    if (!go_on) break;
  }
  VLOG_INFO("QoSensor ({}) device loop ended", sensor_label());
  return {};
}

Result<bool> QoSensor::pass() {
  if (!running_) return false;
  const util::Instant round_start = env_.clock->now();
  write_closed_throttles();
  VESK_TRY(handle_command());
  if (!running_) return false;
  if (commands_closed_) {
    // The backend dropped the sensor or is ending: nobody is left to serve.
    VLOG_INFO("QoSensor ({}) commands ended, closing", sensor_label());
    VESK_TRY(close());
    return false;
  }

  if (sampling()) {
    VESK_TRY(read_burst());
    if (!running_) return false;  // gone from the bus during the burst
    VESK_TRY(check_start_record());
    if (!running_) return false;
    VESK_TRY(push_analog_output());
    VESK_TRY(check_stream_alive());
  }

  if (error_count_ > kMaxErrors) {
    VLOG_ERROR("QoSensor ({}) too many errors! (errors = {})", sensor_label(), error_count_);
    VESK_TRY(close());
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
    last_read_began_ = clock.now();
    if (auto read = device_.poll(); !read) {
      step = fail(std::move(read).error());
    } else if (*read == 0) {
      if (device_.line_reader().take_sync_lost()) return restart_lost_stream();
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
    if (device_.line_reader().take_sync_lost()) return restart_lost_stream();
    if (util::saturating_elapsed(burst_start, clock.now()) > kReadBurstLimit) return {};
  }
}

util::Duration QoSensor::silence_limit() const {
  const std::uint64_t period_us = sample_period_us().value_or(0);
  const SensorDataLineReader& reader = device_.line_reader();
  // Samples the stream may take to send, silent: a few of its units; once it has begun
  // (its start line came) but before its first unit, a whole frame of the largest size.
  std::uint64_t samples = kSilentUnits;
  if (const auto frame = reader.frame_samples()) {
    samples = kSilentUnits * std::max<std::uint64_t>(*frame, 1);
  } else if (reader.stream_begun() && !reader.text_samples_read()) {
    samples = kMaxFrameSamples;
  }
  const auto units = std::chrono::microseconds(samples * period_us);
  return std::max<util::Duration>(kLeastSilence, units + kSilenceMargin);
}

std::optional<util::Duration> QoSensor::stream_silence() const {
  if (!sampling_since_) return std::nullopt;
  util::Instant since = *sampling_since_;
  if (const auto last = device_.last_bytes_at(); last && *last > since) since = *last;
  const util::Duration silent = util::saturating_elapsed(since, env_.clock->now());
  if (silent <= silence_limit()) return std::nullopt;
  return silent;
}

VeskError QoSensor::silence_error(util::Duration silent) {
  silence_reported_at_ = env_.clock->now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(silent).count();
  return VeskError::QoSensorDeviceError(wire::qo::QoSensorError::SamplerStopped(
      fmt::format("QoSensor ({}) has sent nothing for {} ms while sampling", sensor_label(), ms)));
}

// Counted and shown like a failed status check, once per limit that passes in silence.
Result<void> QoSensor::check_stream_alive() {
  const auto silent = stream_silence();
  if (!silent) return {};
  if (silence_reported_at_ &&
      util::saturating_elapsed(*silence_reported_at_, env_.clock->now()) <= silence_limit()) {
    return {};
  }
  return report_inquiry_error(silence_error(*silent));
}

// A binary stream that could not be resynchronised after a lost transfer: nothing it
// sends can be trusted until its sampler starts again. The client is shown the gap,
// then the new start as after StartSampling: sampling again, and new start-time offsets.
Result<void> QoSensor::restart_lost_stream() {
  VLOG_WARN("QoSensor ({}) restarting its sample stream, which could not be resynchronised", sensor_label());
  // The stop's reply cannot be told apart from the unreadable bytes around it: the
  // sampler has stopped once the stream falls quiet.
  auto quiet = device_.stop_unframed_sampler();
  if (!quiet) return report_inquiry_error(std::move(quiet).error());
  if (!*quiet) VLOG_WARN("QoSensor ({}) kept sending after its sampler was told to stop", sensor_label());
  sampling_since_.reset();
  if (auto cleared = device_.clear_leftovers(); !cleared) return report_inquiry_error(std::move(cleared).error());
  error_ = "Sample stream lost after a failed USB transfer; sampling restarted";
  if (auto sent = send_device_info(); !sent) return sent;
  if (auto started = start_alone(); !started) {
    if (!device_gone(started.error())) {
      VLOG_ERROR("QoSensor ({}) failed to restart its sample stream: {}", sensor_label(), started.error());
    }
    return report_inquiry_error(std::move(started).error());
  }
  return {};
}

Result<void> QoSensor::check_start_record() {
  // Judged by the last read, not by the clock now: a thread kept away after a read that
  // found nothing would miss a record that came meanwhile. The next read tells.
  if (!start_record_due_ || !last_read_began_ || *last_read_began_ <= *start_record_due_) return {};
  start_record_due_.reset();
  const std::string label = sensor_label();
  const auto wait_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(start_record_wait(sample_period_us().value_or(0))).count();
  if (device_.line_reader().stream_begun()) {
    // The run's samples come: its record was lost on the way, and the run goes on
    // without a start instant to place it by.
    VLOG_WARN("QoSensor ({}) start record lost; its samples come without a start time", label);
    if (!sensor_responses_.send(backend::sensor_response::StartTimeLost{start_id_})) {
      VLOG_WARN("Can not send sensor-response StartTimeLost. QoSensor ({}) may have been closed.", label);
    }
    return {};
  }
  if (start_retried_) {
    VLOG_ERROR("QoSensor ({}) sent no start record again; it is not sampling", label);
    return give_up_start(fmt::format("no start record {} ms after its start frame {}, twice", wait_ms,
                                     start_sof_.value_or(0)));
  }
  start_retried_ = true;
  VLOG_WARN("QoSensor ({}) sent no start record {} ms after its start frame {}; starting it again", label,
            wait_ms, start_sof_.value_or(0));
  // The sampler may run unseen: stopped, and what it sent dropped, before the new start.
  if (auto stopped = device_.stop_sampler(); !stopped) {
    return report_inquiry_error(std::move(stopped).error());
  }
  sampling_since_.reset();
  if (auto cleared = device_.clear_leftovers(); !cleared) return report_inquiry_error(std::move(cleared).error());
  if (auto started = start_alone(kRestartExtraFrames); !started) {
    if (device_gone(started.error())) return report_inquiry_error(std::move(started).error());
    VLOG_ERROR("QoSensor ({}) failed to start again: {}", label, started.error());
    std::string reason = "no start record came, then " + start_failure_text(started.error());
    if (auto reported = report_inquiry_error(std::move(started).error()); !reported) return reported;
    return give_up_start(std::move(reason));
  }
  return {};
}

Result<void> QoSensor::give_up_start(std::string reason) {
  (void)device_.stop_sampler();
  (void)device_.clear_leftovers();
  sampling_since_.reset();
  start_record_due_.reset();
  error_ = reason;
  report_not_started(std::move(reason));
  return send_device_info();
}

// The model's queued output samples; a failure is reported.
Result<void> QoSensor::push_analog_output() {
  auto pushed = device_type_->send_analog_out_samples(device_, server_events_);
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
