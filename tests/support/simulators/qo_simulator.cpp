// The simulated Qo sensor's USB face and public calls, and the simulated bus.
#include "support/simulators/qo_simulator.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <type_traits>

#include "support/simulators/qo_device_state.h"
#include "util/byte_text.h"

namespace vesk_test::simulators {

using detail::DeviceState;
using vesk_core::wire::qo::kQoProductId;
using vesk_core::wire::qo::kQoVendorId;
using vesk_core::util::Duration;
using vesk_core::util::Instant;

namespace {

// The counter runs from 0 to 2047, one step per millisecond, so frame arithmetic below is in whole
// milliseconds modulo this.
constexpr std::int64_t kFrames = 2048;
constexpr std::uint16_t kApplicationRelease = 0x0140;
constexpr std::uint16_t kBootLoaderRelease = 0x0010;

// Low byte first, the byte order of USB descriptors.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// UTF-8 to UTF-16 units; a bad sequence becomes U+FFFD.
std::u16string utf16_of(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    // These defaults stand for a byte that cannot begin a sequence, such as a stray continuation
    // byte: one replacement character, one byte consumed.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b >> 5) == 0x6 || (b >> 4) == 0xE || (b >> 3) == 0x1E) {
      len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
      // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
      // For C3 A9 that leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
      cp = b & (0x7F >> len);
      // Tested before the loop reads ahead, so a sequence cut off by the end of the text is bad
      // rather than read past the end.
      bool ok = i + len <= text.size();
      for (std::size_t k = 1; ok && k < len; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        ok = (c >> 6) == 0x2;
        cp = (cp << 6) | (c & 0x3F);
      }
      if (!ok) {
        cp = 0xFFFD;
        // Skips the lead byte alone, so the bytes after it are decoded afresh: E2 41 gives U+FFFD
        // and then "A".
        len = 1;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives
      // D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> make_string_descriptor(const std::string& utf8_text) {
  std::u16string units = utf16_of(utf8_text);
  // 126 units make 2 + 252 = 254 bytes; 127 would make 256, which the length byte would store as
  // 0.
  if (units.size() > 126) units.resize(126);  // bLength is one byte
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * units.size()), 3};
  for (char16_t unit : units) put16(out, static_cast<std::uint16_t>(unit));
  return out;
}

// ---- SimulatedQoSensor ----

SimulatedQoSensor::SimulatedQoSensor(SimulatedUsbBus& bus, QoSensorConfig config)
    : bus_(bus), state_(std::make_unique<State>(bus, std::move(config))) {}

// Defined here because the header only declares State, and the unique_ptr needs the full type to
// destroy it.
SimulatedQoSensor::~SimulatedQoSensor() = default;

namespace {

// Runs `fn` on the state brought up to now, then tells the listener of every
// connection change outside the lock.
template <typename Sensor, typename Fn>
auto with_state(Sensor& sensor, std::mutex& mutex, DeviceState& s, const SimulatedQoSensor::Listener& listener, Fn fn) {
  std::vector<ConnectionChange> changes;
  auto notify = [&] {
    if (!listener) return;
    for (auto change : changes) listener(sensor, change);
  };
  // The mutex is not recursive, so `fn` must not call a public method of the sensor that locks it.
  std::unique_lock lock(mutex);
  Instant now = s.now();
  // Time-driven work comes first, so `fn` sees the state as it is at `now` and not as the last
  // call left it.
  s.advance(now);
  // A void result cannot be held in a variable, hence two branches with the same order: run,
  // collect changes, unlock, notify.
  if constexpr (std::is_void_v<decltype(fn(now))>) {
    fn(now);
    // Taken under the lock and emptied by the swap, so each change is handed to one caller only.
    // Changes made by `fn` itself are included.
    changes.swap(s.changes);
    lock.unlock();
    notify();
  } else {
    auto result = fn(now);
    changes.swap(s.changes);
    // Unlocked before notifying, so a listener may call back into the sensor without deadlock.
    lock.unlock();
    notify();
    return result;
  }
}

}  // namespace

namespace {
// The copy lets a call run the listener without the lock while another thread replaces it. The
// lock is released on return, before with_state takes the same mutex. A call therefore notifies
// the listener that was set when it began.
SimulatedQoSensor::Listener copy_listener(std::mutex& mutex, const SimulatedQoSensor::Listener& listener) {
  std::lock_guard lock(mutex);
  return listener;
}
}  // namespace

std::vector<std::uint8_t> SimulatedQoSensor::device_descriptor() const {
  std::lock_guard lock(mutex_);
  // The bytes must add up to the 18 stated here.
  std::vector<std::uint8_t> d{18, 1};
  put16(d, 0x0200);
  d.insert(d.end(), {0, 0, 0, 64});
  put16(d, kQoVendorId);
  put16(d, kQoProductId);
  // The release number tells a host which mode the sensor is in. The mode is the one last brought
  // up to date, since this call does not advance the state.
  put16(d, state_->mode == QoMode::Application ? kApplicationRelease : kBootLoaderRelease);
  d.insert(d.end(), {kManufacturerStringIndex, kProductStringIndex, kSerialStringIndex, 1});
  return d;
}

std::vector<std::uint8_t> SimulatedQoSensor::configuration_descriptor() const {
  // The 32 is the total length: 9 for the configuration, 9 for the interface and 7 for each of the
  // two endpoints. Adding a descriptor means changing it. No lock is needed, as only constants are
  // used.
  std::vector<std::uint8_t> d{9, 2, 32, 0, 1, kQoConfigurationValue, 0, 0x80, 50};
  d.insert(d.end(), {9, 4, kQoInterfaceNumber, 0, 2, 0xFF, 0, 0, 0});
  d.insert(d.end(), {7, 5, kQoBulkInEndpoint, 2});
  put16(d, kQoMaxPacketSize);
  d.push_back(0);
  d.insert(d.end(), {7, 5, kQoBulkOutEndpoint, 2});
  put16(d, kQoMaxPacketSize);
  d.push_back(0);
  return d;
}

std::vector<std::uint8_t> SimulatedQoSensor::string_descriptor(std::uint8_t index, std::uint16_t lang) const {
  std::lock_guard lock(mutex_);
  const QoSensorConfig& c = state_->config;
  // Answered whatever `lang` is, because a host asks for index 0 to learn which languages there
  // are.
  if (index == 0) return {4, 3, static_cast<std::uint8_t>(kUsEnglish & 0xFF), static_cast<std::uint8_t>(kUsEnglish >> 8)};
  if (lang != kUsEnglish) return {};
  switch (index) {
    case kManufacturerStringIndex: return make_string_descriptor(c.manufacturer);
    case kProductStringIndex: return make_string_descriptor(c.product);
    // Raw bytes go out as given, without the length limit or header of make_string_descriptor, so
    // malformed descriptors can be played.
    case kSerialStringIndex: return c.raw_serial_descriptor ? *c.raw_serial_descriptor : make_string_descriptor(c.serial);
    default: return {};
  }
}

SimulatedUsbBus& SimulatedQoSensor::bus() const { return bus_; }
std::uint8_t SimulatedQoSensor::bus_number() const { return bus_.bus_number(); }
const std::string& SimulatedQoSensor::port_path() const { return state_->config.port_path; }
// Refers to the live settings: later calls such as set_reply_delay or refuse_starts change what
// the caller sees through it.
const QoSensorConfig& SimulatedQoSensor::config() const { return state_->config; }

std::uint8_t SimulatedQoSensor::device_address() const {
  std::lock_guard lock(mutex_);
  return state_->address;
}

std::uint32_t SimulatedQoSensor::arrivals() const {
  std::lock_guard lock(mutex_);
  return state_->arrivals;
}

void SimulatedQoSensor::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

bool SimulatedQoSensor::connected() {
  auto listener = copy_listener(mutex_, listener_);
  return with_state(*this, mutex_, *state_, listener, [&](Instant) { return state_->present; });
}

BulkOutResult SimulatedQoSensor::bulk_out(std::span<const std::uint8_t> bytes) {
  auto listener = copy_listener(mutex_, listener_);
  return with_state(*this, mutex_, *state_, listener, [&](Instant now) {
    DeviceState& s = *state_;
    if (!s.present) return BulkOutResult{UsbStatus::NoDevice, 0};
    // Comes before the exchange count, so a refused write does not use up a step towards the fault
    // picked by fail_exchange.
    if (auto refused = detail::link_refuses_out(s, bytes.size())) return *refused;
    std::optional<ExchangeFault> fault;  // an empty write is no exchange
    if (!bytes.empty()) fault = s.link.exchanges.step();
    // Returns before anything is added to the input, so the device sees none of these bytes.
    if (fault == ExchangeFault::LinkError) return BulkOutResult{UsbStatus::TransferError, 0};
    if (fault == ExchangeFault::Unplugged) {
      s.leave(now, std::nullopt);
      return BulkOutResult{UsbStatus::NoDevice, 0};
    }
    std::size_t n = bytes.size();
    // Zero times means no limit is in force, a negative count lasts for ever, and a positive one
    // is used up call by call.
    if (s.write_limit_times != 0 && s.write_limit > 0) {
      n = std::min(n, s.write_limit);
      if (s.write_limit_times > 0) --s.write_limit_times;
    }
    // A single byte cannot be shortened: the range 1 to n - 1 would be empty.
    if (n > 1 && s.chance(s.config.faults.short_write)) {
      n = std::uniform_int_distribution<std::size_t>(1, n - 1)(s.rng);
    }
    const auto stalled_after = detail::link_stalls_out(s, n);
    // The bytes before the stall still count as received: they are processed below and reported
    // along with the Stall status.
    if (stalled_after) n = *stalled_after;
    s.input.insert(s.input.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // Noted before the input is taken, since a line in it may start or stop the sampler and
    // link_after_input needs the earlier state.
    const bool was_sampling = s.sampler.has_value();
    // The flag covers only the input of this call and is cleared right after it.
    s.link.mute_replies = fault == ExchangeFault::NoReply;
    s.take_input(now);
    s.link.mute_replies = false;
    detail::link_after_input(s, was_sampling);
    // A second advance at the same `now` handles whatever the input made due at once, so a
    // following read need not wait for the clock to move.
    s.advance(now);
    return BulkOutResult{stalled_after ? UsbStatus::Stall : UsbStatus::Ok, n};
  });
}

BulkInResult SimulatedQoSensor::bulk_in(std::size_t max) {
  auto listener = copy_listener(mutex_, listener_);
  return with_state(*this, mutex_, *state_, listener, [&](Instant now) {
    DeviceState& s = *state_;
    if (!s.present) return BulkInResult{UsbStatus::NoDevice, {}};
    return detail::link_bulk_in(s, max, now);
  });
}

void SimulatedQoSensor::poll() {
  auto listener = copy_listener(mutex_, listener_);
  // The function is empty because with_state itself advances the state and notifies the listener.
  with_state(*this, mutex_, *state_, listener, [&](Instant) {});
}

std::optional<Instant> SimulatedQoSensor::next_event_at() {
  auto listener = copy_listener(mutex_, listener_);
  return with_state(*this, mutex_, *state_, listener, [&](Instant) -> std::optional<Instant> {
    const DeviceState& s = *state_;
    // While the sensor is away only its return can happen; with no return planned there is no next
    // event.
    if (!s.present) return s.returns_at;
    std::optional<Instant> next = detail::next_sampler_event(s);
    auto take = [&](std::optional<Instant> at) {
      // An absent candidate is passed over, and the earliest of the others wins.
      if (at && (!next || *at < *next)) next = at;
    };
    // The entries are ordered by instant first, so the first one is the earliest.
    if (!s.scheduled.empty()) take(s.scheduled.begin()->first.first);
    take(s.leave_deadline);
    take(s.busy_until);
    return next;
  });
}

QoMode SimulatedQoSensor::mode() const {
  std::lock_guard lock(mutex_);
  return state_->mode;
}

std::optional<std::string> SimulatedQoSensor::firmware_version() const {
  std::lock_guard lock(mutex_);
  return state_->config.firmware_version;
}

std::uint64_t SimulatedQoSensor::uptime_us() const {
  std::lock_guard lock(mutex_);
  return state_->uptime_us(state_->now());
}

bool SimulatedQoSensor::sampling() const {
  std::lock_guard lock(mutex_);
  return state_->sampler.has_value();
}

std::optional<std::uint32_t> SimulatedQoSensor::sample_interval_us() const {
  std::lock_guard lock(mutex_);
  return state_->sample_interval_us;
}

bool SimulatedQoSensor::prepared() const {
  std::lock_guard lock(mutex_);
  return state_->prepared;
}

std::map<std::uint8_t, std::string> SimulatedQoSensor::gains() const {
  std::lock_guard lock(mutex_);
  return state_->gains;
}

std::map<std::uint8_t, std::string> SimulatedQoSensor::couplings() const {
  std::lock_guard lock(mutex_);
  return state_->couplings;
}

std::vector<std::string> SimulatedQoSensor::received_lines() const {
  std::lock_guard lock(mutex_);
  return state_->lines;
}

std::vector<Instant> SimulatedQoSensor::counter_readings() const {
  std::lock_guard lock(mutex_);
  return state_->counter_readings;
}

std::vector<SamplerRun> SimulatedQoSensor::sampler_runs() const {
  // Brought up to now, so a running sampler's counts are current.
  std::lock_guard lock(mutex_);
  // Calls no listener: a connection change that comes up in this advance stays in the state until
  // a call through with_state delivers it.
  state_->advance(state_->now());
  std::vector<SamplerRun> runs = state_->finished_runs;
  // The current run goes last, after the finished ones, even if its start frame has not come yet.
  if (state_->sampler) runs.push_back(state_->sampler->run);
  return runs;
}

std::optional<std::uint16_t> SimulatedQoSensor::last_start_frame() const {
  auto runs = sampler_runs();
  // Searches from the newest run back and passes over runs whose start frame never came or is
  // still ahead.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->started) return it->start_frame;
  }
  return std::nullopt;
}

FirmwareTransfer SimulatedQoSensor::firmware() const {
  std::lock_guard lock(mutex_);
  return state_->transfer;
}

std::uint32_t SimulatedQoSensor::restarts() const {
  std::lock_guard lock(mutex_);
  return state_->restarts;
}

std::uint32_t SimulatedQoSensor::boot_loader_jumps() const {
  std::lock_guard lock(mutex_);
  return state_->jumps;
}

std::uint32_t SimulatedQoSensor::replies_dropped() const {
  std::lock_guard lock(mutex_);
  return state_->dropped;
}

std::optional<AnalogOutTruth> SimulatedQoSensor::analog_out(std::uint8_t channel) const {
  std::lock_guard lock(mutex_);
  // Plays the slots due by now first, so the copy returned includes them.
  state_->advance(state_->now());
  auto it = state_->outputs.find(channel);
  if (it == state_->outputs.end()) return std::nullopt;
  return it->second.truth;
}

void SimulatedQoSensor::unplug() {
  auto listener = copy_listener(mutex_, listener_);
  // No return time is given, so the sensor stays away until plug().
  with_state(*this, mutex_, *state_, listener, [&](Instant now) { state_->leave(now, std::nullopt); });
}

void SimulatedQoSensor::plug() {
  auto listener = copy_listener(mutex_, listener_);
  with_state(*this, mutex_, *state_, listener, [&](Instant now) {
    DeviceState& s = *state_;
    // Plugging in a sensor that is already there changes nothing, so its up-time and mode are
    // kept.
    if (s.present) return;
    // A power cycle boots the application when there is one, and ends a firmware hang
    // and a halted endpoint.
    s.mode_on_return = s.config.firmware_version ? QoMode::Application : QoMode::BootLoader;
    s.link.hung = false;
    s.link.in_halted = false;
    s.link.out_halted = false;
    s.arrive(now);
  });
}

void SimulatedQoSensor::unplug_after_read(std::size_t after_bytes) {
  std::lock_guard lock(mutex_);
  // Turns the relative count into an absolute one: with 100 bytes consumed and `after_bytes` 20,
  // the sensor leaves at 120.
  state_->unplug_at_consumed = state_->consumed + after_bytes;
}

void SimulatedQoSensor::inject_output(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  Instant now = state_->now();
  // Output already due goes ahead of the injected bytes; the advance after emit then deals with
  // those bytes at the same instant.
  state_->advance(now);
  state_->emit(now, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  state_->advance(now);
}

void SimulatedQoSensor::inject_output(const std::string& text) {
  // Takes no lock here, because the overload it calls locks the same mutex.
  inject_output(vesk_core::util::as_bytes(text));
}

void SimulatedQoSensor::stop_sampler_by_itself(const std::string& line) {
  std::lock_guard lock(mutex_);
  Instant now = state_->now();
  // Lets the samples due by now go out before the run ends, so they precede the stop line in the
  // stream.
  state_->advance(now);
  state_->stop_sampler(now);
  state_->emit(now, line);
  state_->advance(now);
}

void SimulatedQoSensor::override_reply(const std::string& prefix, std::optional<std::string> reply, int times) {
  std::lock_guard lock(mutex_);
  // Rules pile up: a new one is added behind earlier ones instead of replacing them.
  state_->overrides.push_back({prefix, std::move(reply), times});
}

void SimulatedQoSensor::ignore_lines(const std::string& prefix, int times) {
  std::lock_guard lock(mutex_);
  state_->ignored_lines.push_back({prefix, times});
}

void SimulatedQoSensor::drop_next_replies(int count) {
  std::lock_guard lock(mutex_);
  // Replaces the count rather than adding to it: 2 followed by 1 leaves 1.
  state_->drop_next = count;
}

void SimulatedQoSensor::duplicate_next_replies(int count) {
  std::lock_guard lock(mutex_);
  state_->duplicate_next = count;
}

void SimulatedQoSensor::delay_next_replies(int count, Duration delay) {
  std::lock_guard lock(mutex_);
  state_->delay_next = count;
  state_->delay_next_by = delay;
}

void SimulatedQoSensor::slow_down_lines(const std::string& prefix, Duration delay, int times) {
  std::lock_guard lock(mutex_);
  state_->slow_lines.push_back({prefix, delay, times});
}

void SimulatedQoSensor::answer_late(const std::string& prefix, Duration delay, int times) {
  std::lock_guard lock(mutex_);
  state_->late_replies.push_back({prefix, delay, times});
}

void SimulatedQoSensor::refuse_starts(std::optional<std::string> refusal) {
  std::lock_guard lock(mutex_);
  state_->config.start_refusal = std::move(refusal);
}

void SimulatedQoSensor::unplug_on_line(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  // Holds one prefix at a time; a later call replaces it.
  state_->unplug_on_line = prefix;
}

void SimulatedQoSensor::limit_writes(std::size_t max_bytes, int times) {
  std::lock_guard lock(mutex_);
  // Zero lifts the limit, since bulk_out applies only a limit above zero.
  state_->write_limit = max_bytes;
  state_->write_limit_times = times;
}

void SimulatedQoSensor::limit_reads(std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  state_->read_limit = max_bytes;
}

void SimulatedQoSensor::set_reply_delay(Duration delay) {
  std::lock_guard lock(mutex_);
  state_->config.reply_delay = delay;
}

void SimulatedQoSensor::set_firmware_version(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  // Also decides the mode after the next plug(): without a version the sensor comes back in its
  // boot loader.
  state_->config.firmware_version = std::move(version);
}

// ---- SimulatedUsbBus ----

SimulatedUsbBus::SimulatedUsbBus(const vesk_core::util::Clock& clock, std::uint8_t bus_number, std::uint16_t first_frame)
    : clock_(clock), bus_number_(bus_number),
      epoch_(clock.now() - std::chrono::milliseconds(first_frame % kFrames)) {}

SimulatedUsbBus::~SimulatedUsbBus() = default;

std::uint16_t SimulatedUsbBus::frame_number() const { return frame_number_at(clock_.now()); }

std::uint16_t SimulatedUsbBus::frame_number_at(Instant at) const {
  // The constructor sets epoch_ back by `first_frame` milliseconds, so a bus begun at 100 reads
  // 105 after 5 ms. Rounding down rather than towards zero keeps instants before the epoch right:
  // half a millisecond before it is frame 2047.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(at - epoch_).count();
  return static_cast<std::uint16_t>(((ms % kFrames) + kFrames) % kFrames);
}

Instant SimulatedUsbBus::frame_start(std::uint16_t frame, Instant after) const {
  auto since = after - epoch_;
  // Rounds up because a frame already under way has had its start. At 100.3 ms after the epoch,
  // asking for frame 100 gives k = 101 and a wait of 2047, so 2148 ms; at exactly 100 ms the wait
  // is 0.
  auto k = std::chrono::ceil<std::chrono::milliseconds>(since).count();
  std::int64_t current = ((k % kFrames) + kFrames) % kFrames;
  // The difference is negative when the frame has passed in this turn; adding kFrames moves it to
  // the next turn.
  std::int64_t wait = ((static_cast<std::int64_t>(frame % kFrames) - current) % kFrames + kFrames) % kFrames;
  return epoch_ + std::chrono::milliseconds(k + wait);
}

SimulatedQoSensor& SimulatedUsbBus::add_sensor(QoSensorConfig config) {
  // Built before the lock is taken: next_device_address uses the same mutex, so a sensor asking
  // for its address while being built would deadlock.
  auto sensor = std::make_unique<SimulatedQoSensor>(*this, std::move(config));
  std::lock_guard lock(mutex_);
  sensors_.push_back(std::move(sensor));
  // Stays valid when the vector grows, since each sensor has its own heap allocation, and lasts as
  // long as the bus.
  return *sensors_.back();
}

std::vector<SimulatedQoSensor*> SimulatedUsbBus::sensors() const {
  std::lock_guard lock(mutex_);
  std::vector<SimulatedQoSensor*> out;
  for (const auto& s : sensors_) out.push_back(s.get());
  return out;
}

void SimulatedUsbBus::poll() {
  // Walks a copy of the list, so the bus mutex is free while sensors advance and listeners run,
  // and either may call the bus.
  for (SimulatedQoSensor* sensor : sensors()) sensor->poll();
}

std::uint8_t SimulatedUsbBus::next_device_address() {
  std::lock_guard lock(mutex_);
  std::uint8_t address = next_address_;
  // Runs from 1 to 127 and then back to 1, never giving 0, which USB keeps for devices without an
  // address.
  next_address_ = static_cast<std::uint8_t>(next_address_ % 127 + 1);
  return address;
}

}  // namespace vesk_test::simulators
