// Starting a Qo sensor's sampler, on the USB frame agreed with the other sensors of the
// same start when the barrier gives one, else on a frame of its own that it can still
// reach after a fresh reading.
#include <string>
#include <vector>

#include "device_sync/sof_targets.h"
#include "log/log.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "sensors/qo_sensor/start_failure.h"
#include "sensors/qo_sensor/start_frame.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

using wire::fail;
using wire::Result;

// Whether a failed start command may still have started the sampler: only a reply
// that refuses it is sure; after a time-out or a transport error it may well run.
bool start_may_have_run(const wire::VeskError& error) {
  const auto* qo = std::get_if<wire::qo::QoSensorError>(&error.payload());
  return !(error.kind() == wire::VeskErrorKind::QoSensorDeviceError && qo &&
           qo->kind() == wire::qo::QoSensorError::Kind::CommandResponse);
}

}  // namespace

// The steps of one start, in order: a step that fails ends the start with its error;
// one that sets `over_` ends it without one.
class QoSensor::StartSequence {
 public:
  StartSequence(QoSensor& sensor, const wire::SensorStartCommand& entry, backend::StartId start_id)
      : s_(sensor), entry_(entry), label_(sensor.sensor_label()) {
    s_.start_id_ = start_id;  // what it answers from now on, whatever becomes of an earlier start
  }

  Result<void> run() {
    using Step = Result<void> (StartSequence::*)();
    static constexpr Step kSteps[] = {
        &StartSequence::stop_running_sampler, &StartSequence::drop_leftovers,
        &StartSequence::set_interval,         &StartSequence::set_channel_modes,
        &StartSequence::configure_outputs,    &StartSequence::prepare_sampler,
        &StartSequence::read_sync,            &StartSequence::agree_start_frame,
        &StartSequence::send_start,           &StartSequence::report_started,
    };
    for (const Step step : kSteps) {
      if (auto done = (this->*step)(); !done) {
        give_up(done.error());
        return done;
      }
      if (over_) {
        leave_meeting();  // restarting: its thread ends, and the backend tells of it
        return {};
      }
    }
    return {};
  }

 private:
  // The others of the start are not kept waiting for a sensor that will not come.
  void leave_meeting() {
    if (arrived_) return;
    if (auto left = s_.usb_sof_barrier_.withdraw(s_.device_.serial_number()); !left) {
      VLOG_ERROR("QoSensor ({}) could not leave its start's meeting: {}", label_, util::dbg(left.error()));
    }
    arrived_ = true;
  }

  // A start that failed: out of its meeting, and the backend told why. A sensor gone
  // from the bus is told of by its thread's end.
  void give_up(const wire::VeskError& error) {
    leave_meeting();
    if (device_gone(error)) return;
    s_.report_not_started(start_failure_text(error));
  }

  // A run still going is stopped first: the tail it sends meanwhile is not this run's.
  Result<void> stop_running_sampler() {
    if (!s_.sampling()) return {};
    if (auto stopped = s_.stop_sampler(); !stopped) return stopped;
    over_ = !s_.running_;  // stopped by itself and restarted
    return {};
  }

  // Whatever an earlier run left queued (a start whose reply was lost, a stream found at
  // open) is not this run's.
  Result<void> drop_leftovers() {
    VESK_TRY(s_.device_.clear_leftovers());
    return {};
  }

  Result<void> set_interval() { return s_.set_sample_interval(entry_.sample_period_us); }

  Result<void> set_channel_modes() {
    for (const wire::ChannelMode& mode : entry_.device_mode.value_or(std::vector<wire::ChannelMode>{})) {
      if (auto gain = s_.device_.set_gain(mode.channel, mode.gain_id); !gain) return gain;
      if (auto sent = s_.send_device_info(); !sent) return sent;
      if (mode.ac_coupling) {
        if (auto coupling = s_.device_.set_ac_coupling(mode.channel, *mode.ac_coupling); !coupling) return coupling;
        if (auto sent = s_.send_device_info(); !sent) return sent;
      }
    }
    return {};
  }

  Result<void> configure_outputs() { return s_.device_type_->configure_outputs(s_.device_, entry_.analog_out_channel); }

  Result<void> prepare_sampler() {
    VESK_TRY_BIND(auto prepare_us, s_.prepare_sampler());
    prepare_us_ = prepare_us;
    return {};
  }

  Result<void> read_sync() {
    VESK_TRY_BIND(auto reading, s_.device_.usb_sync());
    VLOG_INFO("QoSensor ({}) USB sync time SOF before wait: {}", label_, reading.sof_count);
    // The start is placed from this reading: one from long ago, carried forward on the
    // sensor's own crystal, drifts by its error (50 ppm: 180 ms an hour).
    s_.qo_sync_ = reading;
    return {};
  }

  // The frame agreed at the barrier, else one of its own from a fresh reading: its
  // prepare time and the margin ahead, as for a sensor that meets no other.
  Result<void> agree_start_frame() {
    const device_sync::SofArrival arrival{*s_.qo_sync_, prepare_us_, s_.usb_root_hub_};
    arrived_ = true;
    // The barrier knows the sensors by the serials of the start command.
    auto waited =
        s_.usb_sof_barrier_.usb_sof_barrier_wait(s_.device_.serial_number(), arrival, s_.env_.sof_barrier_timeout);
    if (!waited) {
      VLOG_ERROR("QoSensor ({}) SOF sync failed with error: {}", label_, waited.error());
    } else {
      target_ = agreed_start_frame(*waited, arrival, *s_.env_.clock);
      if (waited->kind != device_sync::SofWaitResult::Kind::TargetSof) {
        VLOG_WARN("QoSensor ({}) SOF sync aborted or timed out with reason: {}", label_, util::dbg(*waited));
      }
    }
    if (target_) return {};
    VLOG_WARN("QoSensor ({}) SOF sync failed, falling back to 5ms in the future", label_);
    VESK_TRY_BIND(auto fresh, s_.device_.usb_sync());
    s_.qo_sync_ = fresh;
    target_ = device_sync::own_sof_target(device_sync::SofArrival{fresh, prepare_us_, s_.usb_root_hub_}, *s_.env_.clock);
    return {};
  }

  Result<void> send_start() {
    s_.start_retried_ = false;  // a new start may be tried again once
    return s_.send_start(*target_);
  }

  Result<void> report_started() {
    if (!s_.sensor_responses_.send(backend::sensor_response::Ack{})) {
      VLOG_WARN("Can not send sensor-response Ack. QoSensor ({}) may have been closed.", label_);
    }
    return s_.send_device_info();
  }

  QoSensor& s_;
  const wire::SensorStartCommand& entry_;
  const std::string label_;
  std::uint32_t prepare_us_ = 0;
  std::optional<std::uint16_t> target_;
  bool over_ = false;
  bool arrived_ = false;  // at the barrier, or out of its meeting
};

Result<void> QoSensor::start_sampling(const wire::SensorStartCommand& entry, backend::StartId start_id) {
  return StartSequence(*this, entry, start_id).run();
}

void QoSensor::report_not_started(std::string reason) {
  if (!sensor_responses_.send(
          backend::sensor_response::SensorNotStarted{device_.serial_number(), std::move(reason), start_id_})) {
    VLOG_WARN("Can not send sensor-response SensorNotStarted. QoSensor ({}) may have been closed.", sensor_label());
  }
}

Result<std::uint32_t> QoSensor::prepare_sampler() {
  VESK_TRY_BIND(auto prepared, device_.prepare_sampler());
  const std::uint32_t prepare_us = sampler_prepare_time_us(prepared);
  if (prepared) VLOG_DEBUG("QoSensor ({}) sampler prepare time: {} us", sensor_label(), prepare_us);
  VESK_TRY(device_type_->prepare_start(device_));
  // Output samples queued so far go out before the start command.
  VESK_TRY(device_type_->send_analog_out_samples(device_, server_events_));
  return prepare_us;
}

Result<void> QoSensor::send_start(std::uint16_t target) {
  const std::string label = sensor_label();
  VLOG_INFO("QoSensor ({}) starting sampling at SOF target: {}", label, target);
  const util::Instant start_requested_at = env_.clock->now();
  auto started = device_.start_sampler(target);
  if (!started) {
    if (start_may_have_run(started.error())) {
      // Not taken for sampling, so nothing else would stop it: its samples would wait
      // in the queue and go out as the next run's first.
      VLOG_WARN("QoSensor ({}) start not confirmed, stopping its sampler: {}", label, started.error());
      (void)device_.stop_sampler();
      (void)device_.clear_leftovers();
    }
    return fail(std::move(started).error());
  }
  // Marked as sampling only once the sensor took the start: a refused start must not
  // leave a sensor that looks as if it samples.
  start_sof_ = target;
  running_period_us_ = sample_period_us_;
  sampling_since_ = start_requested_at;
  start_record_due_ = start_record_due(*qo_sync_, target, running_period_us_.value_or(0));
  return {};
}

Result<void> QoSensor::start_alone(std::uint16_t extra_frames) {
  VESK_TRY_BIND(auto prepare_us, prepare_sampler());
  VESK_TRY_BIND(auto reading, device_.usb_sync());
  qo_sync_ = reading;
  const device_sync::SofArrival arrival{reading, prepare_us, usb_root_hub_};
  const auto target =
      static_cast<std::uint16_t>((device_sync::own_sof_target(arrival, *env_.clock) + extra_frames) & 0x7FF);
  if (auto started = send_start(target); !started) return started;
  return send_device_info();
}

}  // namespace vesk_core::sensors::qo_sensor
