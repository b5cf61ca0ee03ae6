// Connection, output streams and reply faults of the simulated Qo sensor.
#include "support/simulators/qo_device_state.h"

#include <algorithm>
#include <chrono>

namespace vesk_test::simulators::detail {

using namespace std::chrono_literals;

namespace {

// A device whose reply waits for a read is still gone after this much time.
constexpr Duration kLeaveAtTheLatest = 50ms;

}  // namespace

// Goes through arrive(), so a newly built device gets the same per-connection state as one that
// comes back.
DeviceState::DeviceState(SimulatedUsbBus& owner, QoSensorConfig cfg)
    : bus(owner), config(std::move(cfg)), rng(config.seed) {
  mode = config.mode;
  // arrive() takes the mode from here; without this line a device configured for the boot loader
  // would come up in the application.
  mode_on_return = config.mode;
  arrive(now());
  changes.clear();  // the first arrival is the construction, not a change
  if (config.sampling_at_plug && mode == QoMode::Application) {
    start_sampler(*this, bus.frame_number_at(now()), now());
  }
}

Instant DeviceState::now() const { return bus.clock().now(); }

// Counts from plugged_at, which arrive() renews, so a restart sets the count back to
// uptime_at_plug. With 100 ppm, 10 s on the host's clock add 10 s and 1 ms to it.
std::uint64_t DeviceState::uptime_us(Instant at) const {
  // The sensor's own crystal: `uptime_ppm` fast (or slow) against the host's clock.
  const auto since_plug = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(at - plugged_at).count());
  const auto drift = std::chrono::nanoseconds(static_cast<std::int64_t>(since_plug * config.uptime_ppm * 1e-6));
  auto up = at - plugged_at + drift + config.uptime_at_plug;
  if (up < Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(up).count());
}

bool DeviceState::chance(double probability) {
  // A fault that is off draws no number, so it does not shift the seeded sequence that the other
  // faults see.
  if (probability <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < probability;
}

void DeviceState::advance(Instant at) {
  if (!present) {
    // Arrives at the instant it was due, not at the later one of this call, so the uptime does not
    // depend on how often the state is advanced.
    if (returns_at && at >= *returns_at) arrive(*returns_at);
    else return;
  }
  if (busy_until && at >= *busy_until) take_input(at);
  advance_sampler(*this, at);
  // Keys order by instant, then by next_seq, so items due together go out in the order they were
  // queued.
  while (!scheduled.empty() && scheduled.begin()->first.first <= at) {
    auto node = scheduled.extract(scheduled.begin());
    OutputItem& item = node.mapped();
    // Offsets count from arrival: with 100 bytes consumed, 20 ready and an offset of 5, the loss
    // begins at 125. It must be worked out before the insert below makes `ready` longer.
    if (item.lost) {
      // The transfer that carries these bytes fails; the one before ends where they begin.
      link.lost = LinkFaults::LostTransfer{consumed + ready.size() + item.lost->offset, item.lost->length};
    }
    ready.insert(ready.end(), item.bytes.begin(), item.bytes.end());
    if (item.leave_into) {
      leave_at_consumed = consumed + ready.size();
      leave_into = *item.leave_into;
      leave_deadline = node.key().first + kLeaveAtTheLatest;
    }
  }
  // Stays behind the loop because leave() clears `scheduled`. It also serves dropped replies,
  // whose deadline reply() sets itself.
  if (leave_deadline && at >= *leave_deadline) leave(at, leave_into);
}

void DeviceState::take_input(Instant at) {
  // The instant the device gets to the next unit: now, or the end of a slow line before it.
  Instant free_at = at;
  while (present && !input.empty()) {
    // With a 30 ms line begun at 0 and a call at 50 ms, that line and ordinary ones queued behind
    // it are handled as of 30 ms. Once the wait is over, the unit goes to its handler without a
    // second look at slow_lines; otherwise a line that is slow for ever would never be taken in.
    if (busy_until) {
      if (at < *busy_until) return;
      free_at = *busy_until;  // the slow line is taken in, and answered, then
      busy_until.reset();
    } else if (starts_slow_line(free_at)) {
      continue;
    }
    bool took = mode == QoMode::Application ? take_application_unit(*this, free_at)
                                            : take_boot_loader_unit(*this, free_at);
    if (!took) break;
  }
}

bool DeviceState::starts_slow_line(Instant at) {
  for (SlowLine& slow : slow_lines) {
    if (slow.times == 0 || input.size() < slow.prefix.size() ||
        !std::equal(slow.prefix.begin(), slow.prefix.end(), input.begin())) {
      continue;
    }
    // Only a whole unit makes the device busy: a packet, or a line with its newline.
    const bool packet = slow.prefix.starts_with("*u");
    if (packet ? input.size() < 216 : std::find(input.begin(), input.end(), std::uint8_t{'\n'}) == input.end()) {
      // The entry's count is not used up yet; it is tried again when more bytes are there.
      return false;
    }
    if (slow.times > 0) --slow.times;
    busy_until = at + slow.delay;
    return true;
  }
  return false;
}

void DeviceState::emit(Instant at, std::vector<std::uint8_t> bytes, std::optional<LostPart> lost) {
  scheduled.emplace(std::make_pair(at, next_seq++), OutputItem{std::move(bytes), std::nullopt, lost});
}

void DeviceState::emit_run_unit(Instant at, std::vector<std::uint8_t> bytes) {
  std::optional<LostPart> lost;
  // Units count from 0, so the comparison comes before run_units goes up. Clearing the knob makes
  // it hit a single unit.
  if (link.lost_in_run && link.lost_in_run->unit == link.run_units) {
    lost = link.lost_in_run->part;
    link.lost_in_run.reset();
  }
  ++link.run_units;
  emit(at, std::move(bytes), lost);
}

void DeviceState::emit(Instant at, const std::string& text) {
  emit(at, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Runs a reply through the knobs in a fixed order: override, delay, drop, duplicate, lost
// transfer. A dropped reply returns early and so uses up neither duplicate_next nor lost_reply_to.
void DeviceState::reply(const std::string& line, const std::string& text, Instant at,
                        std::optional<QoMode> leave_after) {
  std::optional<std::string> answer = text;
  for (auto& o : overrides) {
    if (o.times != 0 && starts_with(line, o.prefix)) {
      answer = o.reply;
      if (o.times > 0) --o.times;
      break;
    }
  }
  Duration delay = config.reply_delay;
  for (SlowLine& late : late_replies) {
    if (late.times != 0 && starts_with(line, late.prefix)) {
      delay += late.delay;
      if (late.times > 0) --late.times;
      break;
    }
  }
  // Delays add up: a 2 ms reply_delay and a 10 ms late entry make 12 ms before this step. A
  // counted delay takes the place of the random one, which is then not drawn.
  if (delay_next > 0) {
    --delay_next;
    delay += delay_next_by;
  } else if (chance(config.faults.late_reply)) {
    delay += config.faults.late_by;
  }
  Instant due = at + delay;
  bool drop = false;
  if (link.mute_replies) {
    drop = true;  // the exchange the knob fails
  } else if (drop_next > 0) {
    --drop_next;
    drop = true;
  } else if (chance(config.faults.drop_reply)) {
    drop = true;
  }
  if (!answer || drop) {
    ++dropped;
    // A restart or jump still happens when its reply is lost.
    if (leave_after) {
      leave_into = *leave_after;
      // There are no bytes to wait for, so the deadline is the instant the reply was due, without
      // the extra 50 ms.
      leave_deadline = due;
    }
    return;
  }
  int copies = 1;
  if (duplicate_next > 0) {
    --duplicate_next;
    copies = 2;
  } else if (chance(config.faults.duplicate_reply)) {
    copies = 2;
  }
  std::optional<LostPart> lost;
  if (link.lost_reply_to && starts_with(line, *link.lost_reply_to)) {
    // The whole answer is lost, but only the first copy below carries the loss, so a duplicate can
    // still reach the host.
    lost = LostPart{0, answer->size()};
    link.lost_reply_to.reset();
  }
  for (int i = 0; i < copies; ++i) {
    // The leave goes with the last copy; on the first it could cut off the second.
    bool last = i + 1 == copies;
    scheduled.emplace(std::make_pair(due, next_seq++),
                      OutputItem{std::vector<std::uint8_t>(answer->begin(), answer->end()),
                                 last ? leave_after : std::nullopt, i == 0 ? lost : std::nullopt});
  }
}

void DeviceState::stop_sampler(Instant at) {
  if (!sampler) return;
  sampler->run.stopped_at = at;
  finished_runs.push_back(sampler->run);
  sampler.reset();
  for (auto& [channel, out] : outputs) out.in_underflow = false;
}

void DeviceState::leave(Instant at, std::optional<QoMode> back_into) {
  // Already off the bus: this calls off a pending return, even with back_into set, and reports no
  // second Left.
  if (!present) {
    returns_at.reset();
    return;
  }
  stop_sampler(at);
  present = false;
  input.clear();
  busy_until.reset();
  scheduled.clear();
  ready.clear();
  leave_at_consumed.reset();
  leave_deadline.reset();
  unplug_at_consumed.reset();
  if (back_into) {
    returns_at = at + config.reenumeration_time;
    mode_on_return = *back_into;
  } else {
    returns_at.reset();
  }
  changes.push_back(ConnectionChange::Left);
}

void DeviceState::arrive(Instant at) {
  present = true;
  returns_at.reset();
  mode = mode_on_return;
  ++arrivals;
  address = bus.next_device_address();
  plugged_at = at;
  consumed = 0;
  sample_interval_us.reset();
  prepared = false;
  gains.clear();
  couplings.clear();
  outputs.clear();
  if (config.stimulator) {
    for (std::uint8_t c = 1; c <= config.stimulator->output_channels; ++c) {
      outputs[c].interval_us = config.stimulator->default_interval_us;
    }
  }
  last_packet_address.reset();
  changes.push_back(ConnectionChange::Arrived);
}

std::vector<std::uint8_t> DeviceState::read_ready(std::size_t max, Instant at) {
  std::size_t n = std::min(max, ready.size());
  if (read_limit > 0) n = std::min(n, read_limit);
  // Ends the read exactly at the unplug point: set to 100 with 90 consumed, at most 10 bytes go
  // out.
  if (unplug_at_consumed) n = std::min<std::uint64_t>(n, *unplug_at_consumed - consumed);
  if (n > 1 && chance(config.faults.split_read)) {
    // Takes 1 to n - 1 bytes, so a split read is never empty and leaves something for the next.
    n = std::uniform_int_distribution<std::size_t>(1, n - 1)(rng);
  }
  std::vector<std::uint8_t> out(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
  ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(n));
  consumed += n;
  // An unplug at the same point wins over a restart, so the device stays away.
  if (unplug_at_consumed && consumed >= *unplug_at_consumed) {
    leave(at, std::nullopt);
  } else if (leave_at_consumed && consumed >= *leave_at_consumed) {
    leave(at, leave_into);
  }
  return out;
}

std::optional<std::uint64_t> parse_decimal(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: after 1844674407370955161 a 5 still fits and gives UINT64_MAX,
    // while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// CRC-16 with polynomial 0x1021, highest bit first, start 0xFFFF and no final XOR: the ASCII text
// 123456789 gives 0x29B1, and no bytes give 0xFFFF.
std::uint16_t device_crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Works highest bit first and without a final inversion, so the result differs from the CRC-32 of
// zip files: the text 123456789 gives 0x0376E6E7 here.
std::uint32_t device_crc32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint32_t>(data[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

}  // namespace vesk_test::simulators::detail
