/*
 * Acts as a sensor on a given clock: command reports go in, and replies and measurement packets
 * come out cut into HID reports. Everything outgoing passes through one queue in time order, and a
 * report can be read once its time has come. There is no thread; writing, reading or asking for
 * the next due time first produces the packets that have fallen due. The helpers that build and
 * queue packets do not lock, so their callers hold the mutex once the simulator is in use. The
 * peer at the end turns this into HID results and advances the clock where a real read would wait.
 */
#include "support/simulators/zr_simulator.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "sensors/zerezedi/command_framing.h"
#include "sensors/zerezedi/constants.h"
#include "support/simulators/zr_record_bytes.h"

namespace vesk_test::simulators {

namespace zz = vesk_core::sensors::zerezedi;
using vesk_core::util::Duration;
using vesk_core::util::Instant;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The id follows from the number: sensor 2 gets 0x1002. Texts longer than their fields are cut.
zz::ZRSensorInfo sensor(std::uint8_t number, std::string_view description, std::string_view unit) {
  zz::ZRSensorInfo s;
  s.sensor_number = number;
  s.sensor_id = 0x1000u + number;
  s.numeric_meas_type = 0;
  s.sampling_mode = 1;
  s.sensor_description = zr::text_field<60>(description);
  s.sensor_unit = zr::text_field<32>(unit);
  s.measurement_uncertainty = 0.01;
  s.min_measurement = -100000.0;
  s.max_measurement = 100000.0;
  s.min_measurement_period = 1000;
  s.max_measurement_period = 1'000'000'000;
  s.typ_measurement_period = 20000;
  s.measurement_period_granularity = 100;
  s.mutual_exclusion_mask = 0;
  return s;
}

}  // namespace

std::vector<zz::ZRSensorInfo> ZrSimulatorConfig::default_sensors() {
  return {sensor(0, "Force", "N"), sensor(1, "X acceleration", "m/s^2"), sensor(2, "Y acceleration", "m/s^2")};
}

ZrSimulatorConfig ZrSimulatorConfig::of_type(std::string order_code, std::vector<std::uint8_t> sensors,
                                             std::uint32_t min_period_us) {
  ZrSimulatorConfig c;
  // Built before `order_code` is moved from in the next statement.
  c.device_name = order_code + " 012345";
  c.order_code = std::move(order_code);
  c.sensors.clear();
  c.default_mask = 0;
  for (std::uint8_t n : sensors) {
    c.sensors.push_back(sensor(n, "Channel " + std::to_string(n), "V"));
    c.sensors.back().min_measurement_period = min_period_us;
    // One bit a sensor: numbers 1 and 2 give 0x06. The mask is one byte, so numbers from 8 up
    // leave no bit in it.
    c.default_mask = static_cast<std::uint8_t>(c.default_mask | (1u << n));
  }
  return c;
}

// A single channel, number 1, streamed as 32-bit integers that fall by 1 a sample.
ZrSimulatorConfig ZrSimulatorConfig::drop_counter(std::uint8_t counts_per_packet, std::uint32_t min_period_us) {
  ZrSimulatorConfig c = of_type("ZRX-CD", {1}, min_period_us);
  c.stream_type = zz::ZRResponseType::SingleChannelInt32;
  c.samples_per_packet = counts_per_packet;
  return c;
}

// Used only when the config gives no packet size of its own.
std::uint8_t samples_per_packet_of(std::string_view order_code) {
  return order_code.starts_with("ZRX-ST") || order_code.starts_with("ZRX-TMP") ? 8 : 4;
}

zz::StatusInfo ZrSimulatorConfig::default_status() {
  zz::StatusInfo s;
  s.status = 1;
  s.major_version_primary_cpu = 2;
  s.minor_version_primary_cpu = 5;
  s.build_num_primary_cpu = 300;
  s.battery_level_percent = 87;
  s.charger_state = 0;
  return s;
}

ZrSimulator::ZrSimulator(const vesk_core::util::Clock& clock, ZrSimulatorConfig config)
    : clock_(clock),
      config_(std::move(config)),
      random_(config_.seed),
      samples_per_packet_(config_.samples_per_packet.value_or(samples_per_packet_of(config_.order_code))) {
  // The earlier run sampled the default sensors.
  if (config_.queued_at_start > 0 || config_.streaming_at_start) mask_ = config_.default_mask;
  // The mask has to be set before this, since measurement_packets takes its sensors from it. These
  // packets also advance the sample index, which the next start command puts back to 0.
  for (std::size_t i = 0; i < config_.queued_at_start; ++i) {
    for (Bytes& p : measurement_packets()) queue_packet(std::move(p), clock_.now());
  }
  if (config_.streaming_at_start) {
    streaming_ = true;
    // The first packet leaves one full packet interval after this instant.
    next_packet_at_ = clock_.now();
  }
}

// Sensor 2, sample 1003 gives 2000 + 3 * 0.5 = 2001.5. ZrSimulatedTask::stream_indices inverts
// this formula, so the two must change together.
float ZrSimulator::known_value(std::uint8_t sensor_number, std::uint64_t sample_index) {
  return static_cast<float>(sensor_number) * 1000.0f + static_cast<float>(sample_index % 1000) * 0.5f;
}

// Sensor 1, sample 3 gives 997. The modulo comes before the cast, so a large index fits in 32
// bits.
std::int32_t ZrSimulator::known_int_value(std::uint8_t sensor_number, std::uint64_t sample_index) {
  return static_cast<std::int32_t>(sensor_number) * 1000 - static_cast<std::int32_t>(sample_index % 1000);
}

// A fault that is switched off draws no random number, so it does not disturb the sequence the
// seed gives to the others.
bool ZrSimulator::chance(double p) {
  if (p <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < p;
}

// The mask is one byte; sensors numbered 8 and up cannot appear in it.
std::uint8_t ZrSimulator::available_mask() const {
  std::uint8_t mask = 0;
  for (const auto& s : config_.sensors) {
    if (s.sensor_number < 8) mask |= static_cast<std::uint8_t>(1u << s.sensor_number);
  }
  return mask;
}

// The packet's length is in report[1] and the packet starts at report[2]. A link error or an
// unplug fault ends the write before the command is seen.
ZrWrite ZrSimulator::write_report(std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  if (unplugged_) return ZrWrite::Unplugged;
  const std::optional<ExchangeFault> fault = exchanges_.step();
  if (fault == ExchangeFault::LinkError) return ZrWrite::LinkError;
  if (fault == ExchangeFault::Unplugged) {
    unplugged_ = true;
    queue_.clear();
    return ZrWrite::Unplugged;
  }
  // Packets already due must be made before the command runs, while the old mask and period still
  // hold.
  stream_until(clock_.now());
  if (report.size() < 2) return ZrWrite::Taken;
  // A length byte that claims more than the report holds is cut to what is there.
  const std::size_t length = std::min<std::size_t>(report[1], report.size() - 2);
  // With this fault the command still takes effect; only its answer is withheld.
  mute_replies_ = fault == ExchangeFault::NoReply;
  handle_command(report.subspan(2, length));
  mute_replies_ = false;
  return ZrWrite::Taken;
}

// Each packet is recorded, including corrupt ones and those sent while the sensor hangs, so that
// commands() shows all that arrived.
void ZrSimulator::handle_command(std::span<const std::uint8_t> packet) {
  ZrCommand command;
  command.at = clock_.now();
  command.packet.assign(packet.begin(), packet.end());
  command.code = packet.size() > zz::kCommandHeaderSize ? packet[zz::kCommandHeaderSize] : 0;
  // The size test comes first, so the reads behind it happen only for a packet longer than the
  // header.
  command.well_framed = packet.size() > zz::kCommandHeaderSize && packet[0] == zz::kCommandPacketStart &&
                        packet[1] == packet.size() && zz::calc_checksum(packet) == packet[3];
  if (packet.size() > 2) {
    // Sequence numbers count down by one in a byte, so 255 follows 0. The first packet has nothing
    // to compare with and passes.
    command.sequence_falls = !last_sequence_ || packet[2] == static_cast<std::uint8_t>(*last_sequence_ - 1);
    last_sequence_ = packet[2];
  }
  commands_.push_back(command);
  if (!command.well_framed || hung_) return;  // a real sensor ignores a corrupt packet

  auto body = packet.subspan(zz::kCommandHeaderSize);
  // Reads four bytes, low byte first, counted from the command code at body[0]. A body that is too
  // short gives 0.
  auto u32_at = [&](std::size_t at) -> std::uint32_t {
    if (body.size() < at + 4) return 0;
    return static_cast<std::uint32_t>(body[at]) | static_cast<std::uint32_t>(body[at + 1]) << 8 |
           static_cast<std::uint32_t>(body[at + 2]) << 16 | static_cast<std::uint32_t>(body[at + 3]) << 24;
  };
  switch (static_cast<zz::CommandCode>(command.code)) {
    case zz::CommandCode::Init:
      if (config_.answers_init) reply(command.code, {});
      break;
    case zz::CommandCode::GetStatus:
      reply(command.code, zr::status_info_bytes(config_.status));
      break;
    case zz::CommandCode::GetDeviceInfo: {
      zz::ZRDeviceInfoData info;
      info.order_code = zr::text_field<16>(config_.order_code);
      info.serial_number = zr::text_field<16>("012345");
      info.device_name = zr::text_field<32>(config_.device_name);
      info.manufacturer_id = 0x1234;
      info.manufactured_year = 2024;
      info.manufactured_month = 3;
      info.manufactured_day = 5;
      info.major_version_primary_cpu = config_.status.major_version_primary_cpu;
      info.minor_version_primary_cpu = config_.status.minor_version_primary_cpu;
      info.nvmem_size = 65536;
      info.device_description = zr::text_field<64>("Simulated Ze Rezedi sensor");
      reply(command.code, zr::device_info_bytes(info));
      break;
    }
    case zz::CommandCode::GetAvailableSensorMask: {
      // A config can report a mask that differs from the sensors it has.
      const std::uint8_t mask = config_.reported_mask.value_or(available_mask());
      reply(command.code, std::vector<std::uint8_t>{mask});
      break;
    }
    case zz::CommandCode::GetSensorInfo: {
      // A missing number becomes 0xFF. A number that no sensor has is answered with an empty body.
      const std::uint8_t n = body.size() > 1 ? body[1] : 0xFF;
      auto found = std::find_if(config_.sensors.begin(), config_.sensors.end(),
                                [&](const auto& s) { return s.sensor_number == n; });
      reply(command.code, found != config_.sensors.end() ? zr::sensor_info_bytes(*found) : Bytes{});
      break;
    }
    case zz::CommandCode::GetDefaultSensorMask:
      reply(command.code, std::vector<std::uint8_t>{config_.default_mask});
      break;
    case zz::CommandCode::SetMeasurementPeriod:
      // At least 1 microsecond: a period of 0 would make the packet interval zero, and
      // stream_until would not end.
      period_us_ = std::max<std::uint32_t>(u32_at(3), 1);
      break;
    case zz::CommandCode::StartMeasurements:
      // Holds when the last stop interrupted a stream and this start asks for another mask.
      if (stopped_mask_ && *stopped_mask_ != u32_at(3)) {
        // Sent in the old layout before the new one took effect.
        mask_ = *stopped_mask_;
        const Duration every = std::chrono::microseconds(std::uint64_t{period_us_} * samples_per_packet_);
        Instant at = clock_.now();
        for (std::size_t i = 0; i < config_.old_layout_packets_after_restart; ++i) {
          // At a period of 1000 us and 4 samples a packet, the old packets leave 4 ms, 8 ms and so
          // on after the restart; otherwise they all leave at once.
          if (config_.old_layout_at_packet_rate) at += every;
          for (Bytes& p : measurement_packets()) queue_packet(std::move(p), at);
        }
      }
      stopped_mask_.reset();
      mask_ = u32_at(3);
      streaming_ = true;
      // Reset after the old-layout packets, which used up indices of their own. The new stream
      // thus begins at known value 0 for its first sample.
      sample_index_ = 0;
      started_at_ = clock_.now();
      next_packet_at_ = started_at_;
      break;
    case zz::CommandCode::StopMeasurements:
      if (streaming_) {
        // These are made while the old mask is still in force, like packets on their way when the
        // stop arrived.
        for (std::size_t i = 0; i < config_.packets_after_stop; ++i) {
          for (Bytes& p : measurement_packets()) queue_packet(std::move(p), clock_.now());
        }
        // Kept only if a stream was really stopped, so a repeated stop leaves the earlier mask
        // alone.
        stopped_mask_ = mask_;
      }
      streaming_ = false;
      break;
    // Unlike a stop, this sends no further packets and records no stopped mask.
    case zz::CommandCode::Disconnect:
      streaming_ = false;
      break;
  }
}

void ZrSimulator::reply(std::uint8_t code, std::span<const std::uint8_t> body) {
  if (mute_replies_ || chance(config_.faults.drop_reply)) return;
  // Each lost reply uses up one of the count set by lose_replies_to. Replies that were muted or
  // dropped above do not.
  if (auto lost = replies_to_lose_.find(code); lost != replies_to_lose_.end() && lost->second > 0) {
    --lost->second;
    return;
  }
  // The header repeats the sequence number of the last command; the length and checksum places are
  // filled in below.
  Bytes packet = {config_.reply_start, 0, last_sequence_.value_or(0), 0, code, 0};
  packet.insert(packet.end(), body.begin(), body.end());
  // The length goes in before the checksum is calculated over the packet. A one-byte mask reply
  // has length 7.
  packet[1] = static_cast<std::uint8_t>(packet.size());
  packet[3] = zz::calc_checksum(packet);
  Instant at = clock_.now();
  if (chance(config_.faults.late_reply)) at += config_.faults.late_by;
  queue_packet(std::move(packet), at);
}

// Cuts a packet into reports of a length byte and up to kZrMaxChunk data bytes: 2 * kZrMaxChunk +
// 1 bytes make three reports, the last with one data byte. The packet is recorded whole first, so
// `sent_` shows it as it was before faults.
void ZrSimulator::queue_packet(Bytes packet, Instant at) {
  sent_.push_back(packet);
  bool cut = false;
  for (std::size_t offset = 0; offset < packet.size(); offset += kZrMaxChunk) {
    const std::size_t k = std::min(kZrMaxChunk, packet.size() - offset);
    // The first chunk is not dropped here, so the start of a packet still goes out when a later
    // part is missing.
    if (offset > 0 && chance(config_.faults.missing_chunk)) {
      ++chunks_lost_;
      // A packet that loses several chunks counts once.
      packets_cut_ += cut ? 0 : 1;
      cut = true;
      continue;
    }
    Bytes report(kZrReportSize, 0);
    report[0] = static_cast<std::uint8_t>(k);
    std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(offset), k, report.begin() + 1);
    // Only the length byte is false; the data behind it stays the same.
    if (chance(config_.faults.oversize_chunk)) report[0] = 200;
    if (chance(config_.faults.short_report)) report.resize(3);
    // Reports leave in order: a late one holds back those behind it.
    if (!queue_.empty()) at = std::max(at, queue_.back().at);
    // Reports the host already holds count against the same limit. A dropped report is counted but
    // does not stop the rest of the packet.
    if (queue_.size() + held_by_host_ >= kZrHostQueueReports) {  // the host's queue is full
      ++reports_dropped_;
      continue;
    }
    queue_.push_back(Due{at, std::move(report)});
  }
}

// A faulty value replaces the real one without using up a configured value. Configured values are
// dealt out in turn over all calls, whatever the sensor or index, and start again at the end.
float ZrSimulator::measured(std::uint8_t sensor, std::uint64_t j) {
  if (chance(config_.faults.nan_value)) return std::numeric_limits<float>::quiet_NaN();
  if (chance(config_.faults.out_of_range_value)) return 1e30f;
  const auto& given = config_.measured_values;
  if (!given.empty()) return given[values_measured_++ % given.size()];
  return known_value(sensor, j);
}

// Builds the packets for the next samples and moves the sample index on. The multi-channel types
// give one packet, the single-channel types one for each sensor in the mask.
std::vector<Bytes> ZrSimulator::measurement_packets() {
  // A packet of another mask carries the values of that mask's sensors.
  const std::uint32_t mask = chance(config_.faults.wrong_packet_mask) ? (mask_ ^ 0x80u) : mask_;
  std::vector<std::uint8_t> sensors;
  for (std::uint8_t n = 0; n < 32; ++n) {
    if ((mask >> n) & 1u) sensors.push_back(n);
  }
  const std::uint8_t count = samples_per_packet_;
  std::vector<Bytes> out;
  auto header = [&](zz::ZRResponseType type) {
    // Only the type byte is odd; the rest keeps the layout of the configured type.
    const auto byte = chance(config_.faults.odd_packet_type) ? static_cast<std::uint8_t>(chance(0.5) ? 13 : 99)
                                                             : static_cast<std::uint8_t>(type);
    return Bytes{zz::kMeasurementPacketStart, 0, 0, 0, byte};
  };
  // The length is one byte, so a longer packet is cut to 255. Eight sensors with 8 samples in the
  // normal layout need 9 + 256 = 265 bytes and lose the last 10.
  auto finish = [&](Bytes p) {
    p[1] = static_cast<std::uint8_t>(std::min<std::size_t>(p.size(), 255));
    p.resize(p[1]);
    out.push_back(std::move(p));
  };
  switch (config_.stream_type) {
    case zz::ZRResponseType::NormalReal32:
    case zz::ZRResponseType::WideReal32: {
      const bool wide = config_.stream_type == zz::ZRResponseType::WideReal32;
      Bytes p = header(config_.stream_type);
      // The mask takes 4 bytes in the wide layout and 2 in the normal one.
      if (wide) {
        zr::put_u32(p, mask);
      } else {
        zr::put_u16(p, static_cast<std::uint16_t>(mask));
      }
      p.push_back(count);
      p.push_back(0);
      // Values go sample by sample, with sensors in rising order: mask 0x06 gives sensor 1, sensor
      // 2, then both again for the next sample.
      for (std::uint8_t j = 0; j < count; ++j) {
        for (std::uint8_t s : sensors) zr::put_f32(p, measured(s, sample_index_ + j));
      }
      finish(std::move(p));
      break;
    }
    case zz::ZRResponseType::SingleChannelReal32:
    case zz::ZRResponseType::SingleChannelInt32:
    default: {
      // Types not named in this switch are sent as integers as well.
      const bool ints = config_.stream_type != zz::ZRResponseType::SingleChannelReal32;
      for (std::uint8_t s : sensors) {
        Bytes p = header(ints ? zz::ZRResponseType::SingleChannelInt32 : zz::ZRResponseType::SingleChannelReal32);
        p.push_back(0);
        p.push_back(s);
        p.push_back(count);
        for (std::uint8_t j = 0; j < count; ++j) {
          // Integer counts do not pass through measured(), so value faults and configured values
          // do not touch them.
          if (ints) {
            zr::put_u32(p, static_cast<std::uint32_t>(known_int_value(s, sample_index_ + j)));
          } else {
            zr::put_f32(p, measured(s, sample_index_ + j));
          }
        }
        finish(std::move(p));
      }
      break;
    }
  }
  // Moved once after all sensors are done, so that the packets of one round cover the same
  // indices.
  sample_index_ += count;
  return out;
}

void ZrSimulator::stream_until(Instant now) {
  // Without samples in a packet the interval below would be zero and the loop would not end.
  if (!streaming_ || samples_per_packet_ == 0) return;
  const Duration every = std::chrono::microseconds(std::uint64_t{period_us_} * samples_per_packet_);
  // A packet is due once its last sample has been measured.
  while (next_packet_at_ + every <= now) {
    next_packet_at_ += every;
    // Stamped with the time the packet was due, not with the time of the call. For a stream
    // started at 0 with 4 ms packets, a call at 10 ms queues packets for 4 ms and 8 ms.
    for (Bytes& p : measurement_packets()) queue_packet(std::move(p), next_packet_at_);
  }
}

std::optional<Bytes> ZrSimulator::next_report() {
  std::lock_guard lock(mutex_);
  if (unplugged_) return std::nullopt;
  const Instant now = clock_.now();
  stream_until(now);
  // Times in the queue do not decrease, so looking at the front is enough.
  if (queue_.empty() || queue_.front().at > now) return std::nullopt;
  Bytes report = std::move(queue_.front().report);
  queue_.pop_front();
  return report;
}

// Gives the time of the front report, which may already be past, or else the end of the packet now
// being measured. Empty means nothing will come without a new command.
std::optional<Instant> ZrSimulator::next_due() {
  std::lock_guard lock(mutex_);
  if (unplugged_) return std::nullopt;
  stream_until(clock_.now());
  if (!queue_.empty()) return queue_.front().at;
  if (streaming_ && samples_per_packet_ > 0) {
    return next_packet_at_ + std::chrono::microseconds(std::uint64_t{period_us_} * samples_per_packet_);
  }
  return std::nullopt;
}

// Reports that were waiting are lost, and later writes and reads see the device as gone.
void ZrSimulator::unplug() {
  std::lock_guard lock(mutex_);
  unplugged_ = true;
  queue_.clear();
}

// Replaces what is left of an earlier count for this code.
void ZrSimulator::lose_replies_to(std::uint8_t code, std::size_t count) {
  std::lock_guard lock(mutex_);
  replies_to_lose_[code] = count;
}

// Ends the stream but leaves queued reports readable. Clearing the flag lets commands work again;
// the stream needs a new start command.
void ZrSimulator::set_hung(bool hung) {
  std::lock_guard lock(mutex_);
  hung_ = hung;
  if (hung) streaming_ = false;
}

bool ZrSimulator::unplugged() const {
  std::lock_guard lock(mutex_);
  return unplugged_;
}

void ZrSimulator::fail_exchange(std::size_t n, ExchangeFault fault) {
  std::lock_guard lock(mutex_);
  exchanges_.arm(n, fault);
}

bool ZrSimulator::exchange_failed() const {
  std::lock_guard lock(mutex_);
  return exchanges_.fired();
}

std::vector<ZrCommand> ZrSimulator::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<std::uint8_t> ZrSimulator::command_codes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> out;
  for (const auto& c : commands_) out.push_back(c.code);
  return out;
}

bool ZrSimulator::streaming() const {
  std::lock_guard lock(mutex_);
  return streaming_;
}

std::uint32_t ZrSimulator::period_us() const {
  std::lock_guard lock(mutex_);
  return period_us_;
}

std::uint32_t ZrSimulator::streaming_mask() const {
  std::lock_guard lock(mutex_);
  return mask_;
}

Instant ZrSimulator::stream_started_at() const {
  std::lock_guard lock(mutex_);
  return started_at_;
}

// Packet k leaves when its last sample is measured: at 1000 us and 4 samples a packet, packet 0
// leaves 4 ms after the start. It uses the current period, so it fits only a stream whose period
// has not changed since its start.
Instant ZrSimulator::packet_leaves_at(std::uint64_t k) const {
  std::lock_guard lock(mutex_);
  return started_at_ + std::chrono::microseconds((k + 1) * std::uint64_t{period_us_} * samples_per_packet_);
}

std::uint64_t ZrSimulator::reports_dropped() const {
  std::lock_guard lock(mutex_);
  return reports_dropped_;
}

std::uint64_t ZrSimulator::chunks_lost() const {
  std::lock_guard lock(mutex_);
  return chunks_lost_;
}

std::uint64_t ZrSimulator::packets_cut() const {
  std::lock_guard lock(mutex_);
  return packets_cut_;
}

void ZrSimulator::set_reports_held_by_host(std::size_t n) {
  std::lock_guard lock(mutex_);
  held_by_host_ = n;
}

// Whole packets, including those whose reports were later cut or dropped.
std::vector<Bytes> ZrSimulator::sent_packets() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// --- in process, behind the fake HID library ---

vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> ZrSimulatorPeer::write_report(std::span<const std::uint8_t> report) {
  // The texts of the library's hidraw back end for ENODEV and EIO.
  switch (simulator_.write_report(report)) {
    case ZrWrite::Taken: return report.size();
    case ZrWrite::Unplugged: return vesk_core::util::unexpected(vesk_core::sensors::zerezedi::usbhid::HidError{"No such device"});
    case ZrWrite::LinkError: break;
  }
  return vesk_core::util::unexpected(vesk_core::sensors::zerezedi::usbhid::HidError{"Input/output error"});
}

// Waits by moving the clock, so a timeout costs no real time. A result of 0 bytes means that
// nothing arrived before the deadline.
vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> ZrSimulatorPeer::read_report(std::span<std::uint8_t> buffer,
                                                                             int timeout_ms) {
  if (simulator_.unplugged()) return vesk_core::util::unexpected(vesk_core::sensors::zerezedi::usbhid::HidError{"No such device"});
  auto deliver = [&](const Bytes& report) {
    // A report longer than the caller's buffer is cut to fit.
    const std::size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return n;
  };
  // A report that is already due is delivered without moving the clock.
  if (auto report = simulator_.next_report()) return deliver(*report);
  const Instant now = clock_.now();
  const Instant deadline = now + std::chrono::milliseconds(timeout_ms);
  if (auto due = simulator_.next_due(); due && *due <= deadline) {
    // Jumps just to the due time, not to the deadline, so the report is read at the instant it
    // leaves. The second read can still be empty if the due packet put no report in the queue.
    clock_.advance(std::max(Duration::zero(), *due - now));
    if (auto report = simulator_.next_report()) return deliver(*report);
  }
  // Only the time left is added, as the clock may have moved to the due time above.
  clock_.advance(deadline - clock_.now());
  return std::size_t{0};
}

}  // namespace vesk_test::simulators
