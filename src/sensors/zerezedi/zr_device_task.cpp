/*
 * Runs one sensor device as a polling loop: each pass drains the command queue, retries a failed
 * start-up when due, reads samples if a stream is running, then sleeps for the rest of its time
 * slot. An engaged sampling_start_ is what marks the device as sampling, and read_grid_ and
 * reported_start_ belong to that one stream. Commands change this state, and results leave by two
 * channels: replies to the backend, and events for the clients. An error returned by a handler
 * ends the loop, whereas start-up failures and refused settings are stored as text and travel with
 * the next report.
 */
#include "sensors/zerezedi/zr_device_task.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "backend/not_started.h"
#include "log/log.h"
#include "log/throttled_lines.h"
#include "util/overload.h"
#include "util/try.h"
#include "wire/command.h"

namespace vesk_core::sensors::zerezedi {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::zr_device_task";

using util::dbg;
using wire::Result;
using wire::VeskError;
namespace cmd = wire::command;

Result<void> websocket_error() { return wire::fail(VeskError::WebsocketError()); }
}  // namespace

ZeRezediDevice::ZeRezediDevice(const devices::ZeRezediDeviceType& type, ZRDevice device,
                               util::Receiver<backend::SensorMessage> sensor_commands,
                               util::Sender<backend::SensorResponse> sensor_responses,
                               util::Sender<wire::ServerEvent> server_events, bool firmware_update_required,
                               const util::Clock& clock)
    : type_(type),
      device_(std::move(device)),
      type_state_(devices::initial_state(type)),
      sensor_commands_(std::move(sensor_commands)),
      sensor_responses_(std::move(sensor_responses)),
      server_events_(std::move(server_events)),
      clock_(clock),
      firmware_update_required_(firmware_update_required) {}

// A failed start-up does not end the task: the loop still runs, so that commands are answered and
// the start-up can be tried again. It returns success when a pass asks to stop, and the error when
// a pass fails.
Result<void> ZeRezediDevice::run() {
  (void)start_up();
  while (true) {
    VESK_TRY_BIND(auto go_on, pass());
    if (!go_on) return {};
  }
}

// Used for the first try and for each retry. The steps are chained through `started`, so a failure
// to send the modes counts as a failed start-up just as a device error does.
bool ZeRezediDevice::start_up() {
  VLOG_TRACE("Initialising ZeRezedi device: '{}'", type_.name);
  auto started = devices::init(type_, type_state_, device_);
  if (started) {
    sample_period_us_ = device_.measurement_period_us();
    // On a retry that succeeds, start_up_error_ is still set here, so this event carries the old
    // error. The status sent further down, after the reset, is what clears it for clients.
    started = send_modes_info();
  }
  if (started) {
    start_up_retry_at_.reset();
    if (start_up_error_) {
      start_up_error_.reset();
      VLOG_INFO("ZeRezedi device ({}) initialised on a later try", instance_id());
      (void)send_device_status();  // no longer with its error
    }
    return true;
  }
  // Must be taken before the next line overwrites start_up_error_: whether an error was already
  // stored is the only sign of an earlier failure.
  const bool first = !start_up_error_;
  start_up_error_ = wire::error_to_debug_string(started.error());
  // The type cannot use the device as it is: trying again changes nothing.
  if (started.error().kind() == wire::VeskErrorKind::InvalidParameters) {
    start_up_retry_at_.reset();
  } else {
    // The wait doubles with each failure, w, 2w, 4w, until kStartUpRetryLongest caps it. A failure
    // with no stored error before it starts again at kStartUpRetryFirst.
    start_up_backoff_ = first ? kStartUpRetryFirst : std::min(2 * start_up_backoff_, kStartUpRetryLongest);
    start_up_retry_at_ = clock_.now() + start_up_backoff_;
  }
  // Only the first failure is logged as an error and sent to the clients; repeats give a warning,
  // so a device that stays unusable does not flood them with reports.
  if (!first) {
    VLOG_WARN("ZeRezedi device ({}) still not initialised, next try in {} s: {}", instance_id(),
              util::whole_millis_u32(start_up_backoff_) / 1000, *start_up_error_);
    return false;
  }
  VLOG_ERROR("Error initialising ZeRezedi device {}", dbg(started.error()));
  (void)send_device_status();  // clients see why it cannot be used
  return false;
}

// Called by commands that need a working device. It does not wait for the retry time but tries at
// once, and a failure here lengthens the wait like any other. With no retry time set, the failure
// was final and the device is not touched again.
bool ZeRezediDevice::started_up() {
  if (!start_up_error_) return true;
  return start_up_retry_at_ && start_up();
}

// One turn of the loop; false tells run to finish normally. The queue is emptied before anything
// is sampled, so settings that arrived together are all in force before the next read.
Result<bool> ZeRezediDevice::pass() {
  if (!running_) return false;
  const util::Instant pass_start = clock_.now();
  while (true) {
    auto message = sensor_commands_.try_recv();
    // An empty queue also ends up here and just leaves the inner loop. The test of running_ avoids
    // a second close when a command in this same pass has already closed the device.
    if (!message) {
      // Nobody can reach the task any more: close, so that the thread ends.
      if (message.error() == util::TryRecvError::Disconnected && running_) {
        VESK_TRY(close_device());
      }
      break;
    }
    const bool is_command = std::holds_alternative<wire::CommandBox>(*message);
    VESK_TRY(handle_message(std::move(*message)));
    // The connection is looked at only after a command, not after a status check, and a lost one
    // ends the task without close_device.
    if (is_command && !device_.connected()) {
      VLOG_INFO("ZeRezedi ({}) sensor no longer connected", instance_id());
      return false;
    }
  }
  // After the queue, so a command that already retried the start-up in this pass has moved or
  // cleared the retry time, and the device is not tried twice in a row.
  if (start_up_retry_at_ && clock_.now() >= *start_up_retry_at_) (void)start_up();
  // Needed on each pass: note_foreign_packets returns early when nothing was dropped, so a count
  // held back by the throttle would otherwise wait for the next dropped packet.
  write_closed_foreign_packets(clock_.now());
  VESK_TRY(sampling_step());
  pace(pass_start);
  return true;
}

// Fills a short pass up to kTaskLoopMs, gives a longer one the minimum sleep, and lets one that
// overran go on at once. With limits of 10 and 2 ms, for example, a pass of 1 ms sleeps 9, one of
// 5 sleeps 2 and one of 12 not at all. The unsigned subtraction needs kTaskMinSleepMs to be no
// larger than kTaskLoopMs.
void ZeRezediDevice::pace(util::Instant pass_start) const {
  const std::uint32_t e = util::whole_millis_u32(util::saturating_elapsed(pass_start, clock_.now()));
  if (e <= kTaskMinSleepMs) {
    clock_.sleep(std::chrono::milliseconds(kTaskLoopMs - e));
  } else if (e <= kTaskLoopMs) {
    clock_.sleep(std::chrono::milliseconds(kTaskMinSleepMs));
  }
}

Result<void> ZeRezediDevice::handle_message(backend::SensorMessage message) {
  return std::visit(util::Overload{
                        [&](backend::sensor_message::StatusCheck) -> Result<void> {
                          VLOG_TRACE("ZRX thread is still alive");
                          (void)sensor_responses_.send(backend::sensor_response::Ack{});
                          return {};
                        },
                        [&](backend::sensor_message::FailedStatusCheck) { return restart_device(); },
                        [&](wire::CommandBox& box) {
                          VLOG_TRACE("ZeRezedi device ({}) received command: {}", type_.name, dbg(box.get()));
                          return handle_command(std::move(box.get()));
                        },
                    },
                    message);
}

// Carries out one command. Returning an error ends the whole task, so commands that are
// unsupported or meant for another device return success.
Result<void> ZeRezediDevice::handle_command(wire::Command command) {
  const std::string own = own_serial();
  // Not each command is filtered by it: closing all devices, stopping, listing and checking status
  // act whatever the address, and a start looks up its own settings by serial number instead.
  const bool for_this_sensor = wire::addresses(command, own);
  const auto ignored = [&](const wire::Command& c) -> Result<void> {
    VLOG_DEBUG("Ignored: {}", dbg(c));
    return {};
  };
  return std::visit(
      util::Overload{
          [&](const cmd::CloseDevices&) { return close_device(); },
          [&](const cmd::CloseDevice&) -> Result<void> {
            if (for_this_sensor) return close_device();
            return {};
          },
          [&](const cmd::StartSampling& c) -> Result<void> {
            // A start may list several sensors; without an entry for this serial number it is
            // passed over with no reply.
            const wire::SensorStartCommand* settings = wire::start_settings_for(c, own);
            if (!settings) return {};
            if (!started_up()) {  // it cannot sample
              (void)sensor_responses_.send(backend::sensor_response::SensorNotStarted{
                  own, std::string(backend::kHeldWithError) + start_up_error_.value_or(""), c.start_id});
              return send_device_status();
            }
            return start_sampling(*settings, c.start_id);
          },
          [&](const cmd::StopSampling&) { return stop_sampling(); },
          [&](const cmd::DevicesInfo&) { return send_device_status(); },
          [&](const cmd::CheckStatus&) -> Result<void> {
            // True means the device is sampling and its status has been sent. Only an idle device
            // is asked for its information, so the query does not fall into a running stream.
            VESK_TRY_BIND(auto reported, check_status());
            if (reported) return {};
            VESK_TRY(device_.get_device_info());  // read again, not reported
            return {};
          },
          [&](cmd::ConfigureDevice& c) -> Result<void> {
            if (!for_this_sensor) return {};
            if (!started_up()) return send_device_status();
            // A refused setting comes back as success with error_ filled, so the status below goes
            // out and tells the client why. Only a failed STOP or START returns early.
            if (auto configured = configure_device(c.sample_period_us, std::move(c.device_mode)); !configured) {
              return configured;
            }
            return send_device_status();
          },
          [&](const cmd::RestartDevice&) -> Result<void> {
            if (for_this_sensor) return restart_device();
            return {};
          },
          [&](const cmd::VeskExit&) -> Result<void> {
            VLOG_ERROR("Internal error, as 'VeskExit' should not be passed to device handlers");
            return {};
          },
          [&](const cmd::UpdateFirmware&) -> Result<void> {
            VLOG_INFO("Firmware updates not supported for ZeRezedi");
            return {};
          },
          [&](const cmd::AnalogOutSamples&) -> Result<void> {
            VLOG_INFO("AnalogOutSamples not supported for ZeRezedi");
            return {};
          },
          [&](const cmd::Stimulate&) -> Result<void> {
            VLOG_INFO("Stimulate not supported for ZeRezedi");
            return {};
          },
          [&](const cmd::ZeRezediModesInfo&) -> Result<void> {
            if (for_this_sensor) return send_modes_info();
            return {};
          },
          [&](const cmd::SpecCalibrate&) -> Result<void> {
            VLOG_DEBUG("Ignored RozarorUra command: {}", dbg(command));
            return {};
          },
          [&](const cmd::SpecWarmupStatus&) -> Result<void> {
            VLOG_DEBUG("Ignored RozarorUra command: {}", dbg(command));
            return {};
          },
          [&](const cmd::Connect&) { return ignored(command); },
          [&](const cmd::Drivers&) { return ignored(command); },
          [&](const cmd::ZeroInputs&) { return ignored(command); },
          [&](const cmd::VeskVersion&) { return ignored(command); },
          [&](const cmd::TakeDarkSample&) { return ignored(command); },
      },
      command);
}

// Starts a stream, or adopts the running one for a new start id. The id is stored first because a
// stream that has not read yet takes it from start_id_ when it reports its start.
Result<void> ZeRezediDevice::start_sampling(const wire::SensorStartCommand& entry, backend::StartId start_id) {
  start_id_ = start_id;
  if (sampling_start_) {
    VLOG_WARN("{} is already SAMPLING", dbg(instance_id()));
    // The stream goes on: the new start is told the running stream's start (a stream
    // that has not read yet tells it with its first read).
    if (reported_start_) {
      reported_start_->start_id = start_id;
      (void)sensor_responses_.send(*reported_start_);
    }
    return {};
  }
  // A refused period does not prevent the start: the stream then runs at the period the device
  // already has, and the status sent at the end carries the refusal.
  VLOG_DEBUG("ZRX start-sampling");
  // No mode: a start keeps the mode the device is in.
  if (auto configured = configure_device(entry.sample_period_us, std::nullopt); !configured) return configured;
  VLOG_DEBUG("ZeRezedi device ({}) starting to sample with sample period: {} us", type_.name,
             device_.measurement_period_us());
  // Cleared here and not in start_stream, so a restart caused by new settings keeps the losses
  // counted so far, while a requested start begins from zero.
  loss_ = {};
  if (auto started = start_stream(); !started) return started;
  return send_device_status();
}

// Shared by a requested start and a restart for new settings. Clearing the grid makes the next
// read count as the first of the stream, which is what triggers a new start report. The start time
// is taken before the device is told to measure, so it cannot lie after the first sample.
Result<void> ZeRezediDevice::start_stream() {
  read_grid_.reset();
  reported_start_.reset();
  sampling_start_ = clock_.now();
  return device_.start_measurements();
}

// The stream state is cleared before the device is told to stop, so the status sent afterwards
// shows it as not sampling. It is also safe to reach when no stream runs, since the resets then
// change nothing.
Result<void> ZeRezediDevice::stop_sampling() {
  sampling_start_.reset();
  reported_start_.reset();
  read_grid_.reset();
  if (auto stopped = device_.stop_measurements(); !stopped) return stopped;
  return send_device_status();
}

// Reads and forwards one batch if a stream runs and the read grid says it is time; otherwise it
// returns at once.
Result<void> ZeRezediDevice::sampling_step() {
  if (!sampling_start_) return {};
  if (!read_grid_.due(clock_.now(), device_.measurement_period_us())) return {};
  VLOG_TRACE("ZRX reading samples");
  // The first read of a stream has no mark yet and counts from the moment the stream was started.
  const util::Instant since = read_grid_.mark().value_or(*sampling_start_);
  auto samples = devices::read_samples(type_, type_state_, device_, since, clock_);
  if (!samples) {
    // A timeout is no failure: the stream and the grid stay as they are and a later pass tries
    // again. Any other read error ends the task.
    if (samples.error().kind() == wire::VeskErrorKind::SensorReadTimeout) return {};
    return wire::fail(std::move(samples).error());
  }
  // Called with zero as well, because that call may write a count held back earlier or forget an
  // old loss.
  note_samples_lost(samples->samples_lost, clock_.now());
  note_foreign_packets(samples->foreign_packets, clock_.now());
  const std::size_t n = sample_count(*samples);
  if (n > 0) {
    VLOG_TRACE("ZRX formatting and sending {} samples", n);
    // Taken once, before sending, so the time spent on delivery shifts neither the reported start
    // nor the read grid.
    const util::Instant now = clock_.now();
    const std::uint32_t period_us = device_.measurement_period_us();
    // No mark means that this is the first read with samples. The backend is told the estimated
    // start before the samples go out, and a read without samples leaves the mark unset, so the
    // report waits for real data.
    if (!read_grid_.mark()) {
      reported_start_ =
          backend::sensor_response::StartedAt{period_us, estimated_start_time(*sampling_start_, now, n, period_us),
                                           start_id_};
      (void)sensor_responses_.send(*reported_start_);
    }
    if (auto sent = send_samples(*samples); !sent) return sent;
    read_grid_.after_read(now, period_us);
  }
  VLOG_DEBUG("Number of samples read (and sent, for: {}): {}", instance_id(), n);
  return {};
}

// Counts losses and limits how often they are logged. If 5 samples are lost, they are logged at
// once; 3 more within kSampleLossRecordInterval raise the total to 8 but are held, and the first
// call after the interval logs those 3. Once kSampleLossLasts has passed without a loss, the whole
// record is cleared.
void ZeRezediDevice::note_samples_lost(std::uint32_t lost, util::Instant now) {
  if (loss_.last_loss && util::saturating_elapsed(*loss_.last_loss, now) >= kSampleLossLasts) loss_ = {};
  if (lost > 0) {
    loss_.total += lost;
    loss_.unrecorded += lost;
    loss_.last_loss = now;
  }
  if (loss_.unrecorded == 0) return;
  if (loss_.last_record && util::saturating_elapsed(*loss_.last_record, now) < kSampleLossRecordInterval) return;
  VLOG_ERROR("ZeRezedi sensor {} ({}) lost {} samples", own_serial(), instance_id(), loss_.unrecorded);
  loss_.unrecorded = 0;
  loss_.last_record = now;
}

// Adds up dropped packets until a line is really written; the count goes back to zero only then,
// so a held line loses none of them.
void ZeRezediDevice::note_foreign_packets(std::uint32_t dropped, util::Instant now) {
  if (dropped == 0) return;
  foreign_unrecorded_ += dropped;
  // A line held back keeps the packets counted so far, for the record of its period.
  const bool written = logger::write_throttled(foreign_packets_, logger::Level::Warn, log_target, now, [&] {
    return fmt::format("ZeRezedi device ({}) dropped {} packets of sensors other than the enabled 0x{:08x}",
                       instance_id(), foreign_unrecorded_, device_.enabled_sensor_mask());
  });
  if (written) foreign_unrecorded_ = 0;
}

void ZeRezediDevice::write_closed_foreign_packets(util::Instant now) {
  if (logger::write_closed(foreign_packets_, logger::Level::Warn, log_target, now)) foreign_unrecorded_ = 0;
}

// Checks the age of the loss itself, since note_samples_lost clears an old one only after a read.
// The text gives the running total, not the part still waiting to be logged.
std::optional<std::string> ZeRezediDevice::loss_error(util::Instant now) const {
  if (!loss_.last_loss || util::saturating_elapsed(*loss_.last_loss, now) >= kSampleLossLasts) return std::nullopt;
  return wire::error_to_debug_string(
      VeskError::ZeRezediError(wire::zerezedi::ZeRezediErrorKind::OtherError(fmt::format("{} samples lost", loss_.total))));
}

// Turns each block into text bytes under its sensor number, integer blocks first, and sends them
// all as one event.
Result<void> ZeRezediDevice::send_samples(const ZeRezediSamples& samples) {
  const auto text_bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  wire::event::TimeSeriesData data{samples.serial_number, samples.device_name, {}};
  if (samples.int_values) {
    for (const auto& block : *samples.int_values) {
      data.samples.push_back({static_cast<std::int8_t>(block.sensor_number), text_bytes(format_int_values(block.values))});
    }
  }
  if (samples.float_values) {
    const auto slots = device_.sensor_slots();
    for (const auto& block : *samples.float_values) {
      // Stays empty when the sensor number has no slot or the slot is unfilled; the formatter then
      // chooses the decimals without an uncertainty.
      std::optional<double> uncertainty;
      if (block.sensor_number < slots.size() && slots[block.sensor_number]) {
        uncertainty = slots[block.sensor_number]->measurement_uncertainty;
      }
      data.samples.push_back({static_cast<std::int8_t>(block.sensor_number),
                              text_bytes(format_float_values(block.values, decimals_for_uncertainty(uncertainty)))});
    }
  }
  // Delivered on this thread: the samples reach the clients' queues without waking
  // another thread first.
  if (!server_events_.deliver(wire::ServerEvent::ok(std::move(data)))) return websocket_error();
  return {};
}

// Applies a period and, if given, a mode. A refusal is kept in error_ and returned as success; an
// error comes back only when a running stream could not be stopped or started again.
Result<void> ZeRezediDevice::configure_device(std::uint32_t period_us, std::optional<std::string> mode) {
  // Judged before anything is sent. A sampling device takes a new period or set of
  // sensors in a new stream, so that no sample of one setting passes for one of the
  // other and the new stream's first read reports its start: the period is sent
  // between STOP and START, the sensors are named by the START itself. One that
  // changes neither, refused or not, leaves the stream alone.
  const ModeJudgement judged = devices::judge_mode(type_, type_state_, device_, period_us, mode);
  const ModeSetting current{device_.enabled_sensor_mask(), device_.measurement_period_us()};
  // Starts out as success and stays so when a sampling device keeps its settings; a refusal found
  // by the judgement is still picked up below.
  Result<void> applied;
  if (!sampling_start_) {
    applied = devices::apply_mode(type_state_, device_, judged, judged.send_period);
  } else if (judged.setting != current) {
    VLOG_INFO("ZeRezedi device ({}) restarts sampling every {} us with sensors 0x{:08x}", instance_id(),
              judged.setting.period_us, judged.setting.sensor_mask);
    if (auto stopped = device_.stop_measurements(); !stopped) return stopped;
    // The period is sent only if it differs. Going from 10000 to 20000 µs gives STOP, period,
    // START; a change of sensors alone gives STOP, START.
    applied = devices::apply_mode(type_state_, device_, judged, judged.setting.period_us != current.period_us);
    // START follows even when applying failed, so a refused change does not leave the stream
    // stopped. The failure is reported after that.
    if (auto started = start_stream(); !started) return started;
  }
  const std::optional<VeskError> failure = applied ? judged.refusal : std::optional<VeskError>(applied.error());
  if (failure) {
    // Every refusal is reported with the next device report; the old period stays.
    error_ = wire::error_to_debug_string(*failure);
    VLOG_WARN("ZeRezedi device ({}) not configured for {} us: {}", instance_id(), period_us, *error_);
    return {};
  }
  // The period the device was set to, which the tolerance at the limits may have moved.
  sample_period_us_ = device_.measurement_period_us();
  return {};
}

// Returns whether a status was sent. An idle device gives false and nothing is sent, which leaves
// the next step to the caller.
Result<bool> ZeRezediDevice::check_status() {
  if (!sampling_start_) return false;
  VLOG_DEBUG("Device ('{}') is sampling, stop sampling first, before checking status", type_.name);
  VESK_TRY(send_device_status());
  return true;
}

// Sends the full state to the clients. The refusal in error_ is cleared only after the event was
// sent, so a failed send does not lose it.
Result<void> ZeRezediDevice::send_device_status() {
  wire::DeviceInfo info = backend::device_info_of(device_.handle().get_sensor_id());
  info.sampling = sampling_start_.has_value();
  info.sample_period_us = sample_period_us_;
  // A failed start-up always; a refused configuration once; a loss while it lasts.
  info.error = start_up_error_ ? start_up_error_ : error_ ? error_ : loss_error(clock_.now());
  info.firmware_updating = firmware_updating_;
  info.firmware_update_required = firmware_update_required_;
  info.zerezedi_modes = std::make_unique<wire::zerezedi::ZeRezediModesInfo>(modes_info());
  if (!server_events_.send(wire::ServerEvent::ok(std::move(info)))) return websocket_error();
  error_.reset();
  return {};
}

// Builds the modes report without clearing error_; that is left to the callers, which do so once
// their event has gone out.
wire::zerezedi::ZeRezediModesInfo ZeRezediDevice::modes_info() {
  wire::zerezedi::ZeRezediModesInfo info;
  info.modes = devices::modes(type_, type_state_, device_);
  info.device_instance_id = device_.handle().get_sensor_id().instance_id;
  info.serial_number = device_.handle().get_sensor_id().serial_number;
  info.device_name = std::string(type_.name);
  info.error = start_up_error_ ? start_up_error_ : error_;
  info.sampling = sampling_start_.has_value();
  return info;
}

// Also uses up a pending refusal: whichever of the two reports goes out first carries it, and
// later ones no longer do.
Result<void> ZeRezediDevice::send_modes_info() {
  if (!server_events_.send(wire::ServerEvent::ok(modes_info()))) return websocket_error();
  error_.reset();
  return {};
}

// Ends the task in an orderly way. Clearing sampling_start_ keeps the rest of the pass from
// reading, and running_ makes the next pass return false. The result of the stop is dropped, so
// closing succeeds even if the device no longer answers.
Result<void> ZeRezediDevice::close_device() {
  sampling_start_.reset();
  read_grid_.reset();
  (void)device_.stop_measurements();
  running_ = false;
  VLOG_INFO("ZeRezedi device ({}) closed", instance_id());
  return {};
}

Result<void> ZeRezediDevice::restart_device() {
  VLOG_WARN("TODO -- ZeRezedi device ({}) restart unimplemented", instance_id());
  return close_device();
}

std::string ZeRezediDevice::own_serial() { return device_.handle().get_sensor_id().serial_number; }
std::string ZeRezediDevice::instance_id() const { return device_.instance_id(); }

}  // namespace vesk_core::sensors::zerezedi
