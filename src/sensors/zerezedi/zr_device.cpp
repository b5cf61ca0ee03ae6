/*
 * Opens a sampling sensor through a transport it owns, sends it numbered commands and sorts what
 * comes back into replies and measurement packets. Commands write and read on the inner transport,
 * while the sample reader gets the wrapper around it, whose queue first yields the measurement
 * packets that commands came across. An open runs a fixed list of steps that fill the record:
 * status, identity, available mask and one slot per sensor number. Enabling sensors and judging
 * periods then work on that record without traffic; the enabled mask reaches the device with
 * START, so sensors have to be enabled before it.
 */
#include "sensors/zerezedi/zr_device.h"

#include <algorithm>
#include <utility>

#include "backend/device_labels.h"
#include "log/log.h"
#include "sensors/zerezedi/command_framing.h"
#include "sensors/zerezedi/constants.h"
#include "util/debug_text.h"
#include "util/try.h"

namespace vesk_core::sensors::zerezedi {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::zr_device";

using util::dbg;
using wire::Result;
using wire::VeskError;
using wire::VeskErrorKind;
using Bytes = std::vector<std::uint8_t>;

// An empty packet means that nothing arrived, so it is ruled out before its first byte is looked
// at.
bool is_measurement_packet(const Bytes& packet) {
  return !packet.empty() && packet[0] == kMeasurementPacketStart;
}

// A fixed ASCII set: unlike std::isspace it does not depend on the locale and takes a negative
// char without undefined behaviour.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Leading spaces are skipped, so "  AB 12" gives "AB"; a blank or empty text gives an empty
// string, which read_identity refuses.
std::string first_word(std::string_view text) {
  auto begin = std::find_if_not(text.begin(), text.end(), is_space);
  auto end = std::find_if(begin, text.end(), is_space);
  return std::string(begin, end);
}

VeskError too_short(const char* what, const Bytes& reply) {
  return wire::from_decode_error(fmt::format("{} reply of {} bytes is too short", what, reply.size()));
}

}  // namespace

// --- the transport with kept measurement packets ---

Result<Bytes> ZRDevice::KeptPacketHandle::read(std::optional<util::Duration> timeout) {
  // A kept packet is handed out at once, oldest first, without consulting the time-out or touching
  // the device.
  if (!kept_.empty()) {
    Bytes packet = std::move(kept_.front());
    kept_.pop_front();
    return packet;
  }
  return inner_->read(timeout);
}

Result<std::uint64_t> ZRDevice::KeptPacketHandle::write(std::span<const std::uint8_t> bytes) {
  return inner_->write(bytes);
}
backend::SensorId ZRDevice::KeptPacketHandle::get_sensor_id() const { return inner_->get_sensor_id(); }
Result<void> ZRDevice::KeptPacketHandle::refresh_sensor_info(backend::SensorId id) {
  return inner_->refresh_sensor_info(std::move(id));
}
bool ZRDevice::KeptPacketHandle::is_connected() { return inner_->is_connected(); }
util::Duration ZRDevice::KeptPacketHandle::io_timeout() const { return inner_->io_timeout(); }

void ZRDevice::KeptPacketHandle::keep(Bytes packet) {
  // The queue holds at most 16 packets: the 17th pushes out the first, so the reader gets the most
  // recent ones, still in order of arrival.
  if (kept_.size() == kKeptMeasurementPackets) kept_.pop_front();
  kept_.push_back(std::move(packet));
}

void ZRDevice::KeptPacketHandle::drop_kept() { kept_.clear(); }

// --- lifetime ---

ZRDevice::ZRDevice(std::unique_ptr<backend::SensorHandle> handle, const util::Clock& clock)
    : handle_(std::make_unique<KeptPacketHandle>(std::move(handle))), clock_(&clock) {}

// Moving the unique_ptr leaves the source's handle_ null, which is what keeps its destructor from
// sending DISCONNECT to a device that now belongs to this record.
ZRDevice::ZRDevice(ZRDevice&& other) noexcept
    : sensor_slots_(std::move(other.sensor_slots_)),
      handle_(std::move(other.handle_)),
      clock_(other.clock_),
      device_info_(std::move(other.device_info_)),
      available_sensor_mask_(other.available_sensor_mask_),
      enabled_sensor_mask_(other.enabled_sensor_mask_),
      status_(other.status_),
      measurement_period_us_(other.measurement_period_us_),
      connected_(std::exchange(other.connected_, false)),
      sequence_(other.sequence_) {}

ZRDevice& ZRDevice::operator=(ZRDevice&& other) noexcept {
  if (this != &other) {
    // The device held so far is told DISCONNECT while its transport still exists; the assignment
    // of handle_ below destroys that transport.
    if (handle_) disconnect();
    sensor_slots_ = std::move(other.sensor_slots_);
    handle_ = std::move(other.handle_);
    clock_ = other.clock_;
    device_info_ = std::move(other.device_info_);
    available_sensor_mask_ = other.available_sensor_mask_;
    enabled_sensor_mask_ = other.enabled_sensor_mask_;
    status_ = other.status_;
    measurement_period_us_ = other.measurement_period_us_;
    connected_ = std::exchange(other.connected_, false);
    sequence_ = other.sequence_;
  }
  return *this;
}

ZRDevice::~ZRDevice() {
  // handle_ is null after a move and after open_or_return has given the transport back; disconnect
  // would dereference it.
  if (handle_) disconnect();
}

std::string ZRDevice::instance_id() const { return handle_->get_sensor_id().instance_id; }

backend::SensorHandle& ZRDevice::handle() { return *handle_; }

// --- commands ---

Result<Bytes> ZRDevice::send_command(std::span<const std::uint8_t> payload, bool reply_expected) {
  // Counts down from 0xFF before use, so the first command carries 0xFE, and after 0 the byte
  // wraps to 255. A command that cannot be framed still uses up its number.
  --sequence_;
  auto framed = frame_command(sequence_, payload);
  if (!framed) return wire::fail(VeskError::InvalidParameters());

  // Shared by the write and the reads: a time-out counts as "no reply" when none was needed, and
  // every other error is logged and passed on unchanged.
  auto failed = [&](VeskError error) -> Result<Bytes> {
    if (error.kind() == VeskErrorKind::SensorReadTimeout) {
      if (!reply_expected) return Bytes{};
      VLOG_ERROR("Timeout (ZeRezedi device ({}), t: {} ms) in 'send_command()'", instance_id(),
                 util::whole_millis_u32(transport().io_timeout()));
      return wire::fail(std::move(error));
    }
    VLOG_ERROR("ZeRezedi device ({}) reading command-response, unexpected error: {}", instance_id(), dbg(error));
    return wire::fail(std::move(error));
  };

  // transport() is the transport inside the wrapper, so packets already kept for the sample reader
  // cannot come back here as the answer to this command.
  auto written = transport().write(*framed);
  if (!written) return failed(std::move(written).error());
  // Taken after the write, so that a slow write does not use up the time allowed for the reply.
  const util::Instant written_at = clock_->now();
  VLOG_TRACE("ZRX WRITE {} bytes", *written);

  if (!reply_expected) {
    auto packet = transport().read(std::nullopt);
    if (!packet) return failed(std::move(packet).error());
    // A sensor still sampling: where no reply is awaited its packet is a sample.
    if (is_measurement_packet(*packet)) {
      // The sample goes to the reader's queue and the caller is told "no reply", so that it does
      // not take measurement data for an answer.
      handle_->keep(std::move(*packet));
      return Bytes{};
    }
    if (!packet->empty()) VLOG_TRACE("ZRX WRITE RESPONSE: {} (bytes = {})", dbg(*packet), packet->size());
    return std::move(*packet);
  }
  auto packet = read_reply(written_at);
  if (!packet) return failed(std::move(packet).error());
  // read_reply reports silence as an empty packet, not as an error; as a reply was required here,
  // it becomes a DeviceResponseError.
  if (!packet->empty()) return std::move(*packet);
  return wire::fail(VeskError::ZeRezediError(
      wire::zerezedi::ZeRezediErrorKind::DeviceResponseError("Failed to get WRITE RESPONSE for " + instance_id())));
}

bool ZRDevice::reply_time_over(util::Instant written) const {
  // With a transport time-out of 250 ms the limit is 3 * 250 = 750 ms, and a reply is overdue from
  // exactly 750 ms on.
  return util::saturating_elapsed(written, clock_->now()) >= kReplyReads * transport().io_timeout();
}

// Two bounds end the wait. A silent sensor is ended by three empty reads; one that keeps sampling
// yields no empty reads, so its packets are bounded by the time since the write. Measurement
// packets met here are discarded, not kept.
Result<Bytes> ZRDevice::read_reply(util::Instant written) {
  // Replies queue behind the packets a sampling sensor sent before them, however many:
  // those are bounded by the reply's time, apart from the empty reads of a silent sensor.
  int empty_reads = 0;
  int skipped = 0;
  while (empty_reads < kReplyReads) {
    // The clock matters only once a measurement packet has been skipped. Without one the sensor
    // gets its full three reads, even if they took longer than the limit.
    if (skipped > 0 && reply_time_over(written)) {
      VLOG_WARN("ZeRezedi device ({}) no reply behind {} measurement packets", instance_id(), skipped);
      break;
    }
    // A read error ends the wait at once and reaches send_command, which logs it.
    VESK_TRY_BIND(auto packet, transport().read(std::nullopt));
    if (packet.empty()) {
      // The count runs over the whole wait: a measurement packet between two empty reads does not
      // reset it.
      ++empty_reads;
      continue;
    }
    if (is_measurement_packet(packet)) {
      ++skipped;
      VLOG_TRACE("ZeRezedi device ({}) measurement packet skipped while awaiting a reply: {}", instance_id(),
                 dbg(packet));
      continue;
    }
    VLOG_TRACE("ZRX WRITE RESPONSE: {} (bytes = {})", dbg(packet), packet.size());
    return packet;
  }
  return Bytes{};
}

// Reads the inner transport, so packets in the kept queue are untouched; callers that want those
// gone too call drop_kept themselves. Running out of time is no error: the count so far is
// returned.
Result<int> ZRDevice::drain_stale_packets() {
  const util::Instant start = clock_->now();
  int drained = 0;
  // The budget is checked before each read, so the last one may overrun it: a read begun at 499 ms
  // can still wait its 20 ms.
  while (util::saturating_elapsed(start, clock_->now()) < kDrainTimeBudget) {
    auto packet = transport().read(kDrainReadTimeout);
    if (!packet) {
      // A packet cut short or garbled is as stale as a whole one; a lost device is not.
      const auto kind = packet.error().kind();
      if (kind == VeskErrorKind::SensorReadTimeout || kind == VeskErrorKind::IncompleteRead) {
        // Counted like a whole packet, because it shows just as well that the sensor was sending;
        // OpenSteps decides from this count whether to stop it.
        ++drained;
        continue;
      }
      return wire::fail(std::move(packet).error());
    }
    // The usual end: nothing arrived within kDrainReadTimeout, so the queue is taken to be empty.
    if (packet->empty()) break;
    ++drained;
    VLOG_TRACE("ZeRezedi device ({}) stale packet dropped: {}", instance_id(), dbg(*packet));
  }
  if (drained > 0) VLOG_DEBUG("ZeRezedi device ({}) dropped {} stale packets", instance_id(), drained);
  return drained;
}

// The reply is recognised by its length alone. send_command returns the first packet that is no
// measurement packet, which may be a late answer to an earlier command, so further packets are
// read until one has the right size.
Result<ZRDeviceInfoData> ZRDevice::get_device_info() {
  VLOG_DEBUG("GET_DEVICE_INFO");
  // Taken before the command is sent, so the limit for measurement packets below also covers the
  // write and the first wait.
  const util::Instant asked = clock_->now();
  VESK_TRY_BIND(auto reply, send_command(kGetDeviceInfoPayload, true));
  Bytes r = std::move(reply);
  // Bounded: a streaming sensor whose reply was lost would feed packets for ever.
  // Measurement packets are no stray replies and are bounded by the reply's time.
  int strays = 0;
  while (true) {
    if (r.size() == kDeviceInfoReplySize) {
      VLOG_TRACE("Received sensor info: {}", dbg(r));
      return read_device_info(std::span(r).subspan(kReplyHeaderSize));
    }
    // Strays are counted after this test: eight wrong packets are passed over, and a ninth that is
    // also of the wrong length ends the search. An empty read ends it at once.
    if (r.empty() || strays == kDeviceInfoStrayPackets || (is_measurement_packet(r) && reply_time_over(asked))) {
      VLOG_ERROR("ZeRezedi device ({}) expected {} bytes, received (len = {}): {}", instance_id(),
                 kDeviceInfoReplySize, r.size(), dbg(r));
      return wire::fail(VeskError::ZeRezediError(
          wire::zerezedi::ZeRezediErrorKind::DeviceResponseError("Failed to get device info, received: " + fmt::format("{}", dbg(r)))));
    }
    if (!is_measurement_packet(r)) {
      VLOG_WARN("ZeRezedi device ({}) buffers not empty: {}", instance_id(), dbg(r));
      ++strays;
    }
    // The command is not sent again, since its reply may still stand in the queue behind the
    // stray.
    VESK_TRY_BIND(auto next, transport().read(std::nullopt));
    r = std::move(next);
  }
}

Result<std::uint8_t> ZRDevice::read_mask_reply(std::span<const std::uint8_t> payload, const char* what) {
  VESK_TRY_BIND(auto reply, send_command(payload, true));
  VLOG_TRACE("Received mask info: {}", dbg(reply));
  // A reply of exactly the header's size is refused too, because the mask byte is read right
  // behind the header.
  if (reply.size() <= kReplyHeaderSize) return wire::fail(too_short(what, reply));
  // The mask is a single byte, so a reply can name sensors 0 to 7 only, although the record has 32
  // slots.
  return reply[kReplyHeaderSize];
}

Result<void> ZRDevice::get_default_sensor_mask() {
  VLOG_DEBUG("GET_DEFAULT_SENSOR_MASK");
  VESK_TRY_BIND(auto mask, read_mask_reply(kGetDefaultSensorMaskPayload, "GET_DEFAULT_SENSOR_MASK"));
  // The default mask is checked like any other, so the available mask must have been read before;
  // while that is still 0, any sensor in the default is refused.
  return enable_sensors(mask);
}

// Walks the sensors in ascending order while `allowed` shrinks by what each one excludes. With
// sensors 0 to 2 available (0b111) and sensor 0 excluding 0b100, a mask of 0b101 accepts sensor 0,
// leaves 0b011 allowed and refuses sensor 2: the result is 0b001 with InvalidParameters.
std::pair<std::uint32_t, Result<void>> ZRDevice::accepted_sensors(std::uint32_t mask) const {
  const std::string device_text = "for device: " + instance_id();
  std::uint32_t allowed = available_sensor_mask_;
  std::uint32_t accepted = 0;
  for (std::uint32_t n = 0; n < kSensorSlotCount; ++n) {
    const std::uint32_t bit = std::uint32_t{1} << n;
    if ((mask & bit) == 0) continue;
    if ((available_sensor_mask_ & bit) == 0) {
      VLOG_ERROR("Mask (0x{:08x}) specificies invalid sensor (i = {}) {}", mask, n, device_text);
      // A sensor that is not present voids the whole mask, including the sensors accepted before
      // it.
      return {0, wire::fail(VeskError::InvalidParameters())};
    }
    // The slots may be fewer than 32, as before an open has read them, and a slot may be empty;
    // such a sensor excludes nothing.
    const std::uint32_t excluded = n < sensor_slots_.size() && sensor_slots_[n] ? sensor_slots_[n]->mutual_exclusion_mask : 0;
    // Applied before the sensor's own bit is tested, so a slot's exclusion mask must not contain
    // the sensor itself, or it would be refused.
    allowed &= ~excluded;
    if ((allowed & bit) == 0) {
      VLOG_ERROR("Attempt to use mutually-exclusive sensors (mask = {:08x}) {}", mask, device_text);
      return {accepted, wire::fail(VeskError::InvalidParameters())};
    }
    accepted |= bit;
  }
  return {accepted, {}};
}

Result<void> ZRDevice::enable_sensors(std::uint32_t mask) {
  VLOG_DEBUG("Enabling sensors (mask = 0x{:08x}) {}", mask, "for device: " + instance_id());
  auto [accepted, outcome] = accepted_sensors(mask);
  // Stored even when the mask was refused, so after a failure the enabled set is the accepted
  // part, or nothing, and not the previous set. Nothing is sent; start_measurements passes the
  // mask on.
  enabled_sensor_mask_ = accepted;
  return outcome;
}

Result<void> ZRDevice::check_sensors(std::uint32_t mask) const { return accepted_sensors(mask).second; }

std::optional<std::uint32_t> ZRDevice::typical_period() const {
  std::optional<std::uint32_t> largest;
  for (std::uint8_t n : enabled_sensor_numbers()) {
    if (n >= sensor_slots_.size() || !sensor_slots_[n]) {
      VLOG_ERROR("Can not find sensor (i: {}) info for ZeRezedi device ({})", n, instance_id());
      continue;
    }
    // The first sensor is compared with 0 and so sets the value. If no enabled sensor has a slot,
    // the result stays empty.
    largest = std::max(largest.value_or(0), sensor_slots_[n]->typ_measurement_period);
  }
  return largest;
}

std::uint32_t ZRDevice::minimum_period() const {
  std::optional<std::uint32_t> least;
  for (const auto& slot : sensor_slots_) {
    // Looks at every present sensor, enabled or not, which is why set_sample_period can use it
    // when no limits exist.
    if (slot) least = std::min(least.value_or(UINT32_MAX), slot->min_measurement_period);
  }
  return least.value_or(0);
}

// The limits span the ranges of all chosen sensors and are not their overlap: 10000 to 100000 µs
// with 20000 to 500000 µs gives 10000 to 500000, so a period inside them may lie outside one
// sensor's own range.
std::optional<PeriodLimits> ZRDevice::period_limits(std::uint32_t mask) const {
  std::optional<PeriodLimits> limits;
  for (std::uint8_t n = 0; n < kSensorSlotCount; ++n) {
    if (((mask >> n) & 1U) == 0 || n >= sensor_slots_.size() || !sensor_slots_[n]) continue;
    const wire::zerezedi::ZRSensor& s = *sensor_slots_[n];
    // Capped before the conversion to 32 bits, so that a larger declared maximum is not cut down
    // to its low bits.
    const auto max_period = static_cast<std::uint32_t>(std::min(s.max_measurement_period, kMaxSensorPeriodUs));
    // Starts with the bounds inverted, so that the first sensor replaces both; it happens only
    // once a sensor is found, which keeps "no limits" apart from real ones.
    if (!limits) limits = PeriodLimits{UINT32_MAX, 0};
    limits->lower = std::min(limits->lower, s.min_measurement_period);
    limits->upper = std::max(limits->upper, max_period);
  }
  return limits;
}

Result<void> ZRDevice::set_sample_period(std::uint32_t period_us) {
  // Without an enabled sensor there is nothing to clamp the period to (the empty limits
  // would set a 71-minute period); one no present sensor can sample at is refused.
  if (auto limits = period_limits()) {
    if (period_us < limits->lower) {
      VLOG_WARN("ZeRezedi device ({}) requested sampling period is too small ({} < {} us)", instance_id(), period_us,
                limits->lower);
      // The caller is not told that the period was changed: with a lower limit of 10000, a request
      // for 5000 succeeds and sets 10000. measurement_period_us() shows the period in force.
      period_us = limits->lower;
    } else if (period_us > limits->upper) {
      VLOG_WARN("ZeRezedi device ({}) requested sampling period is too great ({} > {} us)", instance_id(), period_us,
                limits->upper);
      period_us = limits->upper;
    }
  } else if (period_us == 0 || period_us < minimum_period()) {
    VLOG_WARN("ZeRezedi device ({}) requested sampling period is too small ({} < {} us)", instance_id(), period_us,
              std::max<std::uint32_t>(minimum_period(), 1));
    return wire::fail(VeskError::InvalidParameters());
  }
  // No sensor samples every 0 µs, whatever minimum it declares.
  if (period_us == 0) {
    // Reached when limits exist and still leave 0, as with a declared minimum of 0; without limits
    // the branch above has already refused it.
    VLOG_WARN("ZeRezedi device ({}) requested sampling period is too small (0 < 1 us)", instance_id());
    return wire::fail(VeskError::InvalidParameters());
  }
  VLOG_DEBUG("Setting ZeRezedi device ({}) sampling period to: {} us", instance_id(), period_us);
  VLOG_DEBUG("SET_MEASUREMENT_PERIOD");
  VESK_TRY_BIND(auto reply, send_command(set_measurement_period_payload(period_us), false));
  VLOG_TRACE("Response: {}", dbg(reply));
  // Stored after the command went through, so a failed send leaves the previous period; what is
  // stored is the period after clamping.
  measurement_period_us_ = period_us;
  return {};
}

Result<void> ZRDevice::start_measurements() {
  // Packets kept or still queued from before this start belong to an earlier run.
  handle_->drop_kept();
  VESK_TRY(drain_stale_packets());
  VLOG_DEBUG("START_MEASUREMENTS");
  // The kept queue has to be emptied before this point: a first sample that arrives in place of
  // the START response is kept by send_command and belongs to the new run.
  VESK_TRY_BIND(auto reply, send_command(start_measurements_payload(enabled_sensor_mask_), false));
  VLOG_TRACE("Response: {}", dbg(reply));
  return {};
}

Result<void> ZRDevice::stop_measurements() {
  VLOG_DEBUG("STOP_MEASUREMENTS");
  // The read after STOP may itself keep a measurement packet, so the kept queue is emptied after
  // the command, not before it.
  VESK_TRY_BIND(auto reply, send_command(kStopMeasurementsPayload, false));
  VLOG_TRACE("Response: {}", dbg(reply));
  // What the run sent before the STOP took effect is of no use to anyone now.
  handle_->drop_kept();
  VESK_TRY(drain_stale_packets());
  return {};
}

// Needs handle_ to be set. Errors are only logged, as destructor and move assignment have no way
// to report them, and the record counts as disconnected either way.
void ZRDevice::disconnect() {
  auto reply = send_command(kDisconnectPayload, false);
  if (reply) {
    VLOG_INFO("DISCONNECT (id: {}, resp: {})", instance_id(), dbg(*reply));
  } else {
    VLOG_ERROR("ZeRezedi ({}) DISCONNECT error: {}", instance_id(), dbg(reply.error()));
  }
  connected_ = false;
}

// --- what the record knows ---

std::vector<wire::zerezedi::ZRSensor> ZRDevice::sensors() const {
  std::vector<wire::zerezedi::ZRSensor> out;
  for (const auto& slot : sensor_slots_) {
    // Empty slots are left out, so a position in the result is not a sensor number; use the
    // sensor's own sensor_number.
    if (slot) out.push_back(*slot);
  }
  return out;
}

std::vector<std::uint8_t> ZRDevice::enabled_sensor_numbers() const {
  std::vector<std::uint8_t> out;
  for (std::uint8_t n = 0; n < kSensorSlotCount; ++n) {
    if ((enabled_sensor_mask_ >> n) & 1U) out.push_back(n);
  }
  return out;
}

wire::zerezedi::ZRMode ZRDevice::default_mode() const {
  wire::zerezedi::ZRMode mode{.mode_name = "Default", .current = true, .default_ = true, .sensors = {}};
  const auto enabled = enabled_sensor_numbers();
  for (const wire::zerezedi::ZRSensor& s : sensors()) {
    // Matched by the sensor_number in the record, not by the position of its slot.
    if (std::find(enabled.begin(), enabled.end(), s.sensor_number) != enabled.end()) mode.sensors.push_back(s);
  }
  return mode;
}

MeasurementLayout ZRDevice::measurement_layout() const {
  return MeasurementLayout{.enabled_sensor_mask = enabled_sensor_mask_, .sensor_slots = sensor_slots_};
}

// --- open ---

// The steps of an open, in order; a step that fails ends the open with its error.
class ZRDevice::OpenSteps {
 public:
  explicit OpenSteps(ZRDevice& device) : d_(device) {}

  Result<void> run() {
    using Step = Result<void> (OpenSteps::*)();
    // The order matters: stale packets go before the first reply is awaited, the device
    // information is stored before read_identity dereferences it, the mask decides which sensors
    // are asked for, and stopping comes last because it acts on packets met along the way.
    static constexpr Step kSteps[] = {
        &OpenSteps::drain_stale_packets, &OpenSteps::init,           &OpenSteps::read_status,
        &OpenSteps::read_device_info,    &OpenSteps::read_identity,  &OpenSteps::read_sensor_mask,
        &OpenSteps::read_sensors,        &OpenSteps::take_period,    &OpenSteps::stop_a_running_sensor,
    };
    for (const Step step : kSteps) {
      // The first failure ends the run; open_or_return then sends DISCONNECT.
      if (auto done = (this->*step)(); !done) return done;
    }
    d_.connected_ = true;
    return {};
  }

 private:
  // A sensor left sampling by an earlier service fills the host's queue with packets
  // that would stand before every reply.
  Result<void> drain_stale_packets() {
    VESK_TRY_BIND(auto drained, d_.drain_stale_packets());
    // Remembered for stop_a_running_sensor, the last step.
    drained_ = drained;
    return {};
  }

  Result<void> init() {
    VLOG_DEBUG("INIT");
    auto reply = d_.send_command(kInitPayload, false);
    // A failed INIT does not end the open. The status step that follows requires a reply, so a
    // device that does not answer fails there.
    if (!reply) return {};
    VLOG_TRACE("Response: {}", dbg(*reply));
    if (reply->empty() || (*reply)[0] == kInitReplyStart) return {};
    VLOG_INFO("Unexpected INIT response, flushing ZeRezedi ({}) device", d_.instance_id());
    // One more read takes a packet that may still stand behind the unexpected one; unlike INIT
    // itself, an error here does end the open.
    VESK_TRY_BIND(auto flushed, d_.transport().read(std::nullopt));
    if (!flushed.empty()) VLOG_WARN("ZeRezedi device ({}) buffers not empty: {}", d_.instance_id(), dbg(flushed));
    return {};
  }

  Result<void> read_status() {
    VLOG_DEBUG("GET_STATUS");
    VESK_TRY_BIND(auto status_reply, d_.send_command(kGetStatusPayload, true));
    VLOG_TRACE("RX: {}", dbg(status_reply));
    std::optional<StatusInfo> status;
    // subspan needs an offset within the reply, so a shorter one is not decoded. A status that
    // cannot be read is only a warning and leaves status_ as it was; a missing reply still ends
    // the open.
    if (status_reply.size() >= kReplyHeaderSize) {
      if (auto read = read_status_info(std::span(status_reply).subspan(kReplyHeaderSize))) status = *read;
    }
    if (status) {
      d_.status_ = *status;
    } else {
      VLOG_WARN("ZeRezedi device ({}) unexpected status info response: {}", d_.instance_id(), dbg(status_reply));
    }
    return {};
  }

  Result<void> read_device_info() {
    VESK_TRY_BIND(auto info, d_.get_device_info());
    d_.device_info_ = info;
    return {};
  }

  Result<void> read_identity() { return d_.read_identity(); }

  Result<void> read_sensor_mask() {
    VLOG_DEBUG("GET_AVAILABLE_SENSOR_MASK");
    VESK_TRY_BIND(auto mask, d_.read_mask_reply(kGetAvailableSensorMaskPayload, "GET_AVAILABLE_SENSOR_MASK"));
    d_.available_sensor_mask_ = mask;
    VLOG_DEBUG("Sensor mask: 0x{:08x}", d_.available_sensor_mask_);
    return {};
  }

  Result<void> read_sensors() {
    d_.sensor_slots_.clear();
    for (std::uint32_t n = 0; n < kSensorSlotCount; ++n) {
      if (((d_.available_sensor_mask_ >> n) & 1U) == 0) {
        // An absent sensor gets an empty slot, so that the index of a slot remains the sensor
        // number; a complete run leaves 32 slots.
        d_.sensor_slots_.emplace_back();
        continue;
      }
      VLOG_DEBUG("GET_SENSOR_INFO");
      VESK_TRY_BIND(auto reply, d_.send_command(get_sensor_info_payload(static_cast<std::uint8_t>(n)), true));
      // A reply that is all header passes this test and gives read_sensor_info an empty span to
      // judge.
      if (reply.size() < kReplyHeaderSize) return wire::fail(too_short("GET_SENSOR_INFO", reply));
      VESK_TRY_BIND(auto sensor, read_sensor_info(std::span(reply).subspan(kReplyHeaderSize)));
      d_.sensor_slots_.push_back(sensor_from_info(sensor));
    }
    VLOG_TRACE("Sensors (len = {}): {}", d_.sensor_slots_.size(), util::dbg_pretty(d_.sensor_slots_));
    return {};
  }

  Result<void> take_period() {
    // typical_period gives nothing while no sensor is enabled; the period then keeps its preset
    // 20000 µs.
    if (auto period = d_.typical_period()) d_.measurement_period_us_ = *period;
    return {};
  }

  // Left sampling, it would go on filling the host's queue while nobody reads, until
  // the queue is full and replies are lost.
  Result<void> stop_a_running_sensor() {
    // Either sign is enough: packets dropped by the first step, or a measurement packet kept when
    // INIT was sent.
    if (drained_ <= 0 && !d_.handle_->has_kept()) return {};
    VLOG_INFO("ZeRezedi device ({}) was still sampling; stopping it", d_.instance_id());
    return d_.stop_measurements();
  }

  ZRDevice& d_;
  int drained_ = 0;
};

Result<ZRDevice> ZRDevice::open(std::unique_ptr<backend::SensorHandle> handle, const util::Clock& clock) {
  return open_or_return(handle, clock);  // a failed open's transport closes here
}

Result<ZRDevice> ZRDevice::open_or_return(std::unique_ptr<backend::SensorHandle>& handle, const util::Clock& clock) {
  // `handle` is null from here on and stays null after a successful open; a failure fills it again
  // below.
  ZRDevice device(std::move(handle), clock);
  if (auto opened = OpenSteps(device).run(); !opened) {
    // The order is fixed: DISCONNECT needs the transport, release then moves it out of the
    // wrapper, and the reset keeps the destructor from sending a second DISCONNECT through an
    // empty wrapper.
    device.disconnect();
    handle = device.handle_->release();
    device.handle_.reset();
    return wire::fail(std::move(opened).error());
  }
  // Moved into the result, so the local record's destructor finds no handle and leaves the device
  // connected.
  return device;
}

Result<void> ZRDevice::read_identity() {
  // device_info_ must be set, which the step before this one does. A text "AB 12 7" gives the
  // serial "AB-12-7" and the product "AB".
  const std::string text = device_name_text(*device_info_);
  std::string serial = text;
  std::replace(serial.begin(), serial.end(), ' ', '-');
  std::string product = first_word(text);
  if (product.empty()) {
    VLOG_ERROR("Unrecognised product name: {}", text);
    return wire::fail(VeskError::InvalidParameters());
  }
  // Looked up even when the identity is already complete, so a failure here ends the open in
  // either case.
  VESK_TRY_BIND(auto number, backend::get_device_number(product, serial));

  backend::SensorId id = transport().get_sensor_id();
  // An identity that is already complete is kept as it is, whatever the device reported.
  if (!id.is_incomplete()) return {};
  VLOG_DEBUG("Updating ZeRezedi sensor info for: {}", id.instance_id);
  backend::SensorId complete = id;
  complete.product_name = std::move(product);
  complete.serial_number = std::move(serial);
  complete.device_number = number;
  complete.incomplete = nullptr;
  return transport().refresh_sensor_info(std::move(complete));
}

// --- the default mode hook ---

ModeJudgement default_judge_mode(const ZRDevice& device, std::optional<std::uint32_t> period_us,
                                 const std::optional<std::string>& mode) {
  // Starts from the setting in force, so a refusal leaves mask and period as they are and asks for
  // nothing to be sent.
  ModeJudgement judged{{device.enabled_sensor_mask(), device.measurement_period_us()}, false, std::nullopt};
  const std::string device_text = "ZeRezedi device (" + device.instance_id() + ")";
  if (mode && *mode != "Default") {
    VLOG_WARN("{} does not support mode: {}", device_text, *mode);
    judged.refusal = VeskError::ZeRezediError(wire::zerezedi::ZeRezediErrorKind::UnsupportedMode(*mode));
    return judged;
  }
  VLOG_DEBUG("{} 'set_mode()' called, ignoring", device_text);
  if (!period_us) return judged;
  const std::uint32_t p = *period_us;
  const auto limits = device.period_limits();
  const auto take = [&](std::uint32_t period) {
    judged.setting.period_us = period;
    judged.send_period = true;
    return judged;
  };
  // Without limits the period goes as asked, and set_sample_period judges it.
  if (!limits) return take(p);
  const std::uint32_t lower = limits->lower;
  const std::uint32_t upper = limits->upper;
  if (lower <= p && p <= upper) return take(p);
  // With a lower limit of 10000, a period of 9990 is raised to 10000, while 9989 (9989 + 10 =
  // 9999) is refused.
  if (p < lower && static_cast<std::uint32_t>(p + 10) >= lower) return take(lower);
  // The same at the top: with an upper limit of 100000, a period of 100010 becomes 100000 and
  // 100011 is refused.
  if (p > upper && static_cast<std::uint32_t>(p - 10) <= upper) return take(upper);
  VLOG_WARN("{} does not support sampling period: {} us", device_text, p);
  judged.refusal = VeskError::InvalidParameters();
  return judged;
}

Result<void> apply_mode_setting(ZRDevice& device, const ModeJudgement& judged, bool send_period) {
  // The mask goes first, because set_sample_period clamps to the limits of the sensors enabled at
  // that moment; if the mask is refused, no period is sent.
  if (judged.setting.sensor_mask != device.enabled_sensor_mask()) {
    if (auto enabled = device.enable_sensors(judged.setting.sensor_mask); !enabled) return enabled;
  }
  if (send_period) return device.set_sample_period(judged.setting.period_us);
  return {};
}

Result<void> default_set_mode(ZRDevice& device, std::optional<std::uint32_t> period_us,
                              std::optional<std::string> mode) {
  const ModeJudgement judged = default_judge_mode(device, period_us, mode);
  if (auto applied = apply_mode_setting(device, judged, judged.send_period); !applied) return applied;
  // Reported after the setting was applied. For a refusal by default_judge_mode that changes
  // nothing: its mask equals the enabled one and send_period is false.
  if (judged.refusal) return wire::fail(*judged.refusal);
  return {};
}

}  // namespace vesk_core::sensors::zerezedi
