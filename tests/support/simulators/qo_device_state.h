// Inside of the simulated Qo sensor: one record of its whole state, kept under the
// sensor's lock, and the pieces that act on it (framing, firmware modes, sampler,
// stimulator). Only the simulator's own files include this.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/simulators/qo_simulator.h"

namespace vesk_test::simulators::detail {

using vesk_core::util::Duration;
using vesk_core::util::Instant;

// Host bytes without a newline beyond this are garbage the device throws away (the
// application and the boot loader alike).
inline constexpr std::size_t kInputLimit = 65536;

// Bytes of an output item that the link loses in one failed transfer.
struct LostPart {
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct OutputItem {
  std::vector<std::uint8_t> bytes;
  // The device leaves the bus once the host has read this item (a restart or jump).
  std::optional<QoMode> leave_into;
  std::optional<LostPart> lost;
};

struct InputSampler {
  SamplerRun run;
  Instant start_at{};
  std::uint64_t next_sample = 0;  // index of the next sample to take
  bool start_told = false;        // its "&tInStart" line has gone out
};

struct OutputChannel {
  bool enabled = false;
  std::uint32_t interval_us = 1000;
  std::deque<std::int16_t> buffer;  // written, not yet played
  std::uint64_t oldest = 0;         // samples played since the last position-0 upload
  std::uint64_t newest = 0;         // samples written since then
  std::uint64_t next_slot = 0;      // play slot counted from the sampler's start
  bool in_underflow = false;
  AnalogOutTruth truth;
};

// Faults of the USB link and of a firmware that hangs.
struct LinkFaults {
  bool in_halted = false;
  bool out_halted = false;
  std::uint32_t halts_cleared = 0;
  struct LostTransfer {
    std::uint64_t at = 0;
    std::size_t length = 0;
    UsbStatus status = UsbStatus::TransferError;
  };
  std::optional<LostTransfer> lost;
  // A part of a unit of the sampler's next run (counted from its start line), then of
  // the running one; and the prefix of the line whose reply is lost.
  struct LostInRun {
    std::size_t unit = 0;
    LostPart part;
  };
  std::optional<LostInRun> lost_in_next_run;
  std::optional<LostInRun> lost_in_run;
  std::size_t run_units = 0;  // units the running sampler has sent
  std::optional<std::string> lost_reply_to;
  // The bulk IN transfer that reaches this output offset halts the endpoint there.
  std::optional<std::uint64_t> stall_in_at;
  // The next bulk OUT takes this many bytes, then halts the endpoint.
  std::optional<std::size_t> stall_out_after;
  int zero_length_reads = 0;
  bool garble_after_loss = false;
  bool frames_garbled = false;  // until the sampler starts again
  bool hung = false;
  int mute_starts = 0;  // starts still to be answered with no sampler running
  // The host's request that the knob fails, and whether the input taken now is its.
  ExchangeFailer exchanges;
  bool mute_replies = false;
};

struct ReplyOverride {
  std::string prefix;
  std::optional<std::string> reply;
  int times = 1;
};

// Lines with this prefix are received, but the firmware neither carries them out nor
// answers them.
struct IgnoredLine {
  std::string prefix;
  int times = 1;
};

// Lines with this prefix keep the device busy for `delay` before it takes them in: their
// replies are computed then, and every later line waits behind them.
struct SlowLine {
  std::string prefix;
  Duration delay{0};
  int times = 1;  // < 0: for ever
};

struct DeviceState {
  DeviceState(SimulatedUsbBus& bus, QoSensorConfig cfg);

  SimulatedUsbBus& bus;
  QoSensorConfig config;
  std::mt19937_64 rng;

  // Connection.
  bool present = true;
  QoMode mode = QoMode::Application;
  std::optional<Instant> returns_at;  // re-enumerating: back on the bus then
  QoMode mode_on_return = QoMode::Application;
  std::uint32_t arrivals = 0;
  std::uint8_t address = 0;
  Instant plugged_at{};
  std::vector<ConnectionChange> changes;  // for the listener, outside the lock

  // Streams.
  std::vector<std::uint8_t> input;  // host bytes not yet framed
  std::map<std::pair<Instant, std::uint64_t>, OutputItem> scheduled;
  std::uint64_t next_seq = 0;
  std::deque<std::uint8_t> ready;
  std::uint64_t consumed = 0;  // bytes the host has read since arrival
  std::optional<std::uint64_t> leave_at_consumed;
  QoMode leave_into = QoMode::Application;
  std::optional<Instant> leave_deadline;
  std::optional<std::uint64_t> unplug_at_consumed;

  // Application.
  std::optional<std::uint32_t> sample_interval_us;
  bool prepared = false;
  std::map<std::uint8_t, std::string> gains;
  std::map<std::uint8_t, std::string> couplings;
  std::optional<InputSampler> sampler;
  std::vector<SamplerRun> finished_runs;
  std::map<std::uint8_t, OutputChannel> outputs;

  // Boot loader.
  FirmwareTransfer transfer;
  std::optional<std::uint32_t> last_packet_address;

  // Ground truth and knobs.
  std::vector<std::string> lines;
  std::vector<Instant> counter_readings;  // "?dev/usbsync" answered
  std::uint32_t restarts = 0;
  std::uint32_t jumps = 0;
  std::uint32_t dropped = 0;
  std::vector<ReplyOverride> overrides;
  std::vector<IgnoredLine> ignored_lines;
  int drop_next = 0;
  int duplicate_next = 0;
  int delay_next = 0;
  Duration delay_next_by{0};
  std::size_t write_limit = 0;
  int write_limit_times = 0;
  std::size_t read_limit = 0;
  std::vector<SlowLine> slow_lines;
  std::vector<SlowLine> late_replies;  // their replies come late; the device is not busy
  std::optional<std::string> unplug_on_line;
  // Busy with the unit at the front of `input` until then.
  std::optional<Instant> busy_until;
  LinkFaults link;

  Instant now() const;
  std::uint64_t uptime_us(Instant at) const;
  bool chance(double probability);

  // Brings every time-driven part up to `now` and moves due output to `ready`.
  void advance(Instant now);
  // Frames and handles every complete unit of `input`, each once the device is free.
  void take_input(Instant now);
  // Whether the front unit of `input` is a slow line the device starts on now; sets
  // busy_until.
  bool starts_slow_line(Instant now);
  // Time-driven output at `at` (sampler lines, frames, events).
  void emit(Instant at, std::vector<std::uint8_t> bytes, std::optional<LostPart> lost = std::nullopt);
  void emit(Instant at, const std::string& text);
  // A unit of the running sampler's stream, through the lost-in-run knob.
  void emit_run_unit(Instant at, std::vector<std::uint8_t> bytes);
  // A reply to `line`, through the reply faults; `leave_into` makes the device leave
  // the bus once the host has read it.
  void reply(const std::string& line, const std::string& text, Instant now,
             std::optional<QoMode> leave_into = std::nullopt);
  // Off the bus; back after the re-enumeration time in `back_into`, or never (unplug).
  void leave(Instant now, std::optional<QoMode> back_into);
  void arrive(Instant at);
  void stop_sampler(Instant now);
  // Delivers up to `max` ready bytes, applying read limits and faults.
  std::vector<std::uint8_t> read_ready(std::size_t max, Instant now);
};

// Bulk transfers through the link faults (qo_link_faults.cpp).
BulkInResult link_bulk_in(DeviceState& s, std::size_t max, Instant now);
// What a bulk OUT gives instead of taking the bytes (a stall, a hung firmware that
// swallows them); none when the firmware takes them.
std::optional<BulkOutResult> link_refuses_out(const DeviceState& s, std::size_t offered);
// How many of `offered` bytes a bulk OUT moves before its endpoint halts; none when it
// does not halt.
std::optional<std::size_t> link_stalls_out(DeviceState& s, std::size_t offered);
// After host bytes were framed: a muted start leaves no sampler running.
void link_after_input(DeviceState& s, bool was_sampling);

// One framed host unit (a line, an upload with its binary part, or an update packet).
// Each returns false when `input` holds an incomplete unit at its front.
bool take_application_unit(DeviceState& s, Instant now);
bool take_boot_loader_unit(DeviceState& s, Instant now);

// Pieces of the application.
bool handle_stimulator_line(DeviceState& s, const std::string& line, Instant now);
// The upload ">out/sampler/cha<c>/samples\n" + marker, count, [position], samples:
// false while incomplete. `line` is the text part, newline included.
bool take_upload(DeviceState& s, const std::string& line, std::size_t line_end, Instant now);
// `lead`: the time the sampler needs before its start frame.
void start_sampler(DeviceState& s, std::uint16_t target_frame, Instant now, Duration lead = Duration::zero());
void advance_sampler(DeviceState& s, Instant now);
std::optional<Instant> next_sampler_event(const DeviceState& s);

// The device's own checksums, written apart from the host's.
std::uint16_t device_crc16(const std::uint8_t* data, std::size_t size);
std::uint32_t device_crc32(const std::uint8_t* data, std::size_t size);

// Text helpers.
std::optional<std::uint64_t> parse_decimal(const std::string& text);
bool starts_with(const std::string& text, const std::string& prefix);

}  // namespace vesk_test::simulators::detail

namespace vesk_test::simulators {
// The sensor's state is the device state; the simulator's files reach it through this.
struct SimulatedQoSensor::State : detail::DeviceState {
  using DeviceState::DeviceState;
};
}  // namespace vesk_test::simulators
