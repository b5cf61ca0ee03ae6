// A sampling Qo sensor's data lines: text samples and binary frames become client
// events, unchanged; "&" lines report the start, converter failures and output
// underflows; a "#" line means the sampler stopped by itself.
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "util/debug_text.h"
#include "util/parse_decimal.h"
#include "util/split.h"
#include "util/trim.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor";

using wire::fail;
using wire::Result;
using wire::VeskError;

constexpr std::size_t kTextValuesOffset = 3;  // "+", the channel character, ","
constexpr std::uint8_t kBinFrameVersion = 1;
// Sample events held back at most before they are sent: the first of them waits for the
// decoding of the others, a few microseconds.
constexpr std::size_t kHeldEventsAtMost = 64;

bool is_text_sample_line(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() > kTextValuesOffset && bytes[0] == '+' && bytes[2] == ',';
}

// A frame whose header can be read: anything else is reported, not sent.
bool is_bin_frame(const std::vector<std::uint8_t>& bytes) {
  return bytes.size() >= kBinFrameHeaderSize && bytes[1] == kBinFrameVersion;
}


}  // namespace

template <class... Args>
void QoSensor::warn_throttled(RepeatedLine kind, fmt::format_string<Args...> format, Args&&... args) {
  write_throttled(throttles_[static_cast<std::size_t>(kind)], logger::Level::Warn, log_target, env_.clock->now(),
                  [&] { return fmt::format(format, std::forward<Args>(args)...); });
}

void QoSensor::write_closed_throttles() {
  device_.write_closed_throttles();
  const util::Instant now = env_.clock->now();
  for (util::LogThrottle& throttle : throttles_) write_closed(throttle, logger::Level::Warn, log_target, now);
}

Result<void> QoSensor::process_data_lines() {
  auto& queue = device_.data_lines();
  if (queue.empty()) return {};
  // One identity for the whole pass: it does not change between two reads.
  const backend::SensorId id = device_.sensor_id();
  const std::string label = util::escape_debug(id.serial_number);
  while (!queue.empty()) {
    DataLine line = std::move(queue.front());
    queue.pop_front();
    // Whatever else a line leads to (a log record, an error) comes after the samples
    // before it.
    const bool held = sampling() && ((line.kind == DataLineKind::TextSamples && is_text_sample_line(line.bytes)) ||
                                     (line.kind == DataLineKind::BinSamples && is_bin_frame(line.bytes)));
    if (!held && !send_held_events()) return fail(VeskError::WebsocketError());
    auto done = process_data_line(line, id, label);
    device_.line_reader().recycle(std::move(line.bytes));
    if (!done) return done;
  }
  if (!send_held_events()) return fail(VeskError::WebsocketError());
  return {};
}

// Delivered on this thread: a pass's samples reach the clients' queues without waking
// another thread first.
bool QoSensor::send_held_events() {
  if (held_events_.empty()) return true;
  const bool sent = server_events_.deliver_many(held_events_);
  held_events_.clear();
  return sent;
}

Result<void> QoSensor::hold_event(wire::ServerEvent event) {
  held_events_.push_back(std::move(event));
  if (held_events_.size() >= kHeldEventsAtMost && !send_held_events()) return fail(VeskError::WebsocketError());
  return {};
}

Result<void> QoSensor::process_data_line(DataLine& line, const backend::SensorId& id, const std::string& label) {
  // Events carry the serial as sent (id); log lines and error texts show it escaped (label).
  std::vector<std::uint8_t>& bytes = line.bytes;
  switch (line.kind) {
    case DataLineKind::TextSamples: {
      if (!sampling()) {
        warn_throttled(RepeatedLine::DroppedSample, "QoSensor ({}) Dropping sample: {}", label, util::dbg(bytes));
        return {};
      }
      if (!is_text_sample_line(bytes)) {
        return fail(VeskError::QoSensorSampleError(
            fmt::format("QoSensor ({}) unrecognised sample data: {}", label, util::dbg(bytes))));
      }
      const auto channel = static_cast<std::int8_t>(bytes[1] - '0');
      // The values go on as the sensor sent them, encoded here once for every client.
      wire::event::EncodedTimeSeriesData event(id.serial_number, id.product_name, channel,
                                                 std::span(bytes).subspan(kTextValuesOffset));
      return hold_event(wire::ServerEvent::ok(wire::OkEvent(std::move(event))));
    }
    case DataLineKind::BinSamples: {
      if (!sampling()) {
        warn_throttled(RepeatedLine::DroppedBinSample, "QoSensor ({}) Dropping bin data sample: {}", label,
                       util::dbg(bytes));
        return {};
      }
      // Without its whole header a frame announces no sample count to check.
      if (bytes.size() < kBinFrameHeaderSize) {
        return fail(VeskError::QoSensorSampleError(
            fmt::format("QoSensor ({}) unrecognised bin sample data (too short): {}", label, util::dbg(bytes))));
      }
      if (bytes[1] != kBinFrameVersion) {
        return fail(VeskError::QoSensorSampleError(
            fmt::format("QoSensor ({}) unrecognised bin sample data version: {}", label, bytes[1])));
      }
      const std::uint8_t channel = bytes[2];
      const std::size_t announced = bytes[4] | (static_cast<std::size_t>(bytes[5]) << 8);
      const std::size_t carried = (bytes.size() - kBinFrameHeaderSize) / 2;
      if (announced != carried) {
        VLOG_DEBUG("QoSensor ({}) bin sample count mismatch: expected {}, got {}", label, announced, carried);
      }
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(kBinFrameHeaderSize));
      wire::event::BinTimeSeriesDataInternal event{id.serial_number, id.product_name, wire::I16Samples{channel, std::move(bytes)}};
      return hold_event(wire::ServerEvent::ok(wire::OkEvent(std::move(event))));
    }
    case DataLineKind::OldFormatData:
      warn_throttled(RepeatedLine::OldFormatData, "QoSensor ({}) OldFormatData: {}", label, line_text(bytes));
      return {};
    case DataLineKind::UnknownData:
      warn_throttled(RepeatedLine::UnknownData, "QoSensor ({}) UnknownData: {}", label, line_text(bytes));
      return {};
    case DataLineKind::SamplerStopped:
      return process_sampler_stopped(line, label);
    case DataLineKind::AsyncEvent:
      return process_async_event(line, label);
  }
  return {};
}

Result<void> QoSensor::process_sampler_stopped(const DataLine& line, const std::string& label) {
  const std::string reason = "Received sampler stopped event: " + line_text(line.bytes);
  VLOG_WARN("QoSensor ({}) sampler stopped {}", label, reason);
  sampling_since_.reset();
  error_ = reason;
  if (auto sent = send_device_info(); !sent) return sent;
  if (auto restarted = restart(); !restarted) return report_inquiry_error(std::move(restarted).error());
  return {};
}

Result<void> QoSensor::process_async_event(const DataLine& line, const std::string& label) {
  const std::string text = line_text(line.bytes);
  VLOG_DEBUG("For {}, 'AsyncEvent': {}", label, util::dbg(text));
  const std::vector<std::string_view> words = util::split_at_any_of(text, " \n");
  const auto unexpected_message = [&] {
    return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::CommandResponse(
        fmt::format("Expected async message for QoSensor ({}), instead found: {}", label, util::dbg(text)))));
  };
  if (words.size() < 2) return unexpected_message();
  const std::string_view first = words[0];
  const std::string_view second = words[1];

  if (first == "&tADCReadFailure") {
    const auto value = util::parse_decimal_as<std::uint64_t>(second);
    const std::optional<std::uint64_t> at = value ? std::optional<std::uint64_t>(*value) : std::nullopt;
    std::string message = fmt::format("For {}, ADC failed at {}", label, util::dbg(at));
    VLOG_ERROR("{}", message);
    return fail(VeskError::QoSensorSampleError(std::move(message)));
  }

  if (first == "&tInStart") {
    // The sampler runs: no second start for it, whether its record can be used or not.
    start_record_due_.reset();
    start_retried_ = false;
    const auto uptime = util::parse_decimal_as<std::uint64_t>(second);
    if (!uptime) return unexpected_message();
    if (!qo_sync_) {
      return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::SamplerStopped(
          fmt::format("Async message for QoSensor ({}) that has no synchronisation time", label))));
    }
    // An absurd up-time would place the start days away and feed that to the offsets.
    if (wire::qo::uptime_step_too_large(qo_sync_->uptime_us, *uptime)) return unexpected_message();
    qo_sync_->instant_at_uptime(*uptime);
    backend::sensor_response::StartedQo started{sample_period_us().value_or(0), usb_root_hub_, *qo_sync_, start_sof_,
                                             start_id_};
    if (auto sent = sensor_responses_.send(std::move(started)); !sent) {
      std::string message = fmt::format("Can not send sensor-response {}. QoSensor ({}) failed with: {}",
                                        util::dbg(*qo_sync_), label, sent.error());
      VLOG_ERROR("QoSensor ({}) {}", label, message);
      return fail(VeskError::BackendFailed(std::move(message)));
    }
    return {};
  }

  if (first == "&uunderflow") {
    const std::size_t comma = second.find(',');
    if (comma == std::string_view::npos) {
      VLOG_ERROR("QoSensor ({}) underflow message with unexpected format: {}", label, util::dbg(text));
      return unexpected_message();
    }
    const std::string_view channel_piece = second.substr(0, comma);
    std::string_view index_piece = second.substr(comma + 1);
    index_piece = index_piece.substr(0, index_piece.find(','));
    const std::size_t digit = channel_piece.find_first_of("0123456789");
    const auto channel =
        util::parse_decimal_as<std::uint8_t>(digit == std::string_view::npos ? std::string_view{} : channel_piece.substr(digit));
    if (!channel) {
      return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::Other(fmt::format(
          "Expected underflow channel for QoSensor ({}), instead found: {}", label, util::dbg(channel_piece)))));
    }
    const auto index = util::parse_decimal_as<std::uint64_t>(util::trim_white_space(index_piece));
    if (!index) {
      return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::Other(fmt::format(
          "Expected underflow sample index for QoSensor ({}), instead found: {}", label, util::dbg(index_piece)))));
    }
    const std::string output_info = device_type_->analog_out_info().value_or(std::string());
    VLOG_WARN("QoSensor ({}) underflow on channel {} at sample {}. Info: {}", label, *channel, *index, output_info);
    return {};
  }

  return unexpected_message();
}

}  // namespace vesk_core::sensors::qo_sensor
