// The simulated sensor's sampler: it starts on the start-of-frame number it was
// given, then emits numbered samples at its interval (sample i carries the value i,
// so a test sees any loss or repeat) and plays the stimulator's output buffers.
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "support/simulators/qo_device_state.h"

namespace vesk_test::simulators::detail {

namespace {

Duration micros(std::uint64_t us) { return std::chrono::microseconds(static_cast<std::int64_t>(us)); }

// Sample 0 falls one whole interval after the start: at 1000 us, sample 0 is due at start_at + 1
// ms and sample 9 at + 10 ms. Times are multiplied out from start_at, so they gather no drift.
Instant sample_time(const InputSampler& sampler, std::uint64_t index) {
  return sampler.start_at + micros(sampler.run.interval_us) * static_cast<std::int64_t>(index + 1);
}

// Unlike an input sample, slot 0 is due at start_at itself.
Instant slot_time(const InputSampler& sampler, const OutputChannel& out, std::uint64_t slot) {
  return sampler.start_at + micros(out.interval_us) * static_cast<std::int64_t>(slot);
}

// The count and the samples go out low byte first. A sample carries only the low 16 bits of its
// index, so index 65536 reads as 0 again.
std::vector<std::uint8_t> binary_frame(std::uint8_t channel, std::uint64_t first, std::uint16_t count) {
  std::vector<std::uint8_t> frame{'~', 1, channel, 0, static_cast<std::uint8_t>(count & 0xFF),
                                  static_cast<std::uint8_t>(count >> 8)};
  frame.reserve(6 + 2u * count);
  for (std::uint64_t i = first; i < first + count; ++i) {
    frame.push_back(static_cast<std::uint8_t>(i & 0xFF));
    frame.push_back(static_cast<std::uint8_t>((i >> 8) & 0xFF));
  }
  return frame;
}

void emit_samples(DeviceState& s, InputSampler& sampler, Instant now) {
  const auto& c = s.config;
  // Zero would make the remainder below divide by zero, so it counts as one sample per frame.
  std::uint16_t per_frame = c.samples_per_frame == 0 ? 1 : c.samples_per_frame;
  // Catches up on every sample due since the last call, each stamped with its own due time rather
  // than with now.
  while (sample_time(sampler, sampler.next_sample) <= now) {
    std::uint64_t i = sampler.next_sample++;
    Instant at = sample_time(sampler, i);
    if (c.format == SampleFormat::Text) {
      for (std::uint8_t ch = 0; ch < c.input_channels; ++ch) {
        const std::string line = fmt::format("+{},{}\n", static_cast<char>('0' + ch), i);
        s.emit_run_unit(at, std::vector<std::uint8_t>(line.begin(), line.end()));
      }
      sampler.run.samples_per_channel = i + 1;
    } else if ((i + 1) % per_frame == 0) {
      for (std::uint8_t ch = 0; ch < c.input_channels; ++ch) {
        // A frame leaves with its last sample: at 10 per frame, i = 9 sends samples 0 to 9 and i =
        // 19 sends 10 to 19.
        auto frame = binary_frame(ch, i + 1 - per_frame, per_frame);
        if (s.link.frames_garbled) frame[0] = 0;
        s.emit_run_unit(at, std::move(frame));
      }
      // Counts whole frames only, so samples of a frame cut short by a stop are left out.
      sampler.run.samples_per_channel = i + 1;
    }
  }
}

void play_outputs(DeviceState& s, InputSampler& sampler, Instant now) {
  for (auto& [channel, out] : s.outputs) {
    // With a zero interval all slots would share one instant and the loop below would not end.
    if (!out.enabled || out.interval_us == 0) continue;
    // A slot passes whether or not a sample was there to play, so an underflow does not push later
    // slots back.
    for (Instant at = slot_time(sampler, out, out.next_slot); at <= now; at = slot_time(sampler, out, ++out.next_slot)) {
      if (!out.buffer.empty()) {
        out.truth.played.push_back(out.buffer.front());
        out.buffer.pop_front();
        ++out.oldest;
        out.in_underflow = false;
      } else if (!out.in_underflow) {
        // One line per dry spell, naming where the buffer ran out.
        s.emit(at, fmt::format("&uunderflow cha{},{}\n", channel, out.oldest));
        ++out.truth.underflows;
        out.in_underflow = true;
      }
    }
  }
}

}  // namespace

void start_sampler(DeviceState& s, std::uint16_t target_frame, Instant now, Duration lead) {
  s.stop_sampler(now);
  InputSampler sampler;
  sampler.run.requested_at = now;
  sampler.run.target_frame = target_frame;
  sampler.run.start_frame = target_frame;
  sampler.run.interval_us = s.sample_interval_us.value_or(s.config.initial_interval_us);
  // The frame's first turn once the sampler is ready: a target closer than the lead
  // waits for the counter to come round to it again.
  sampler.start_at = s.bus.frame_start(target_frame, now + lead);
  // With the counter at 100, target 150 and a lead of 160 ms, the search begins at frame 260 and
  // finds 150 only 2098 ms from now instead of 50 ms, so this is true.
  sampler.run.waited_a_wrap = sampler.start_at > s.bus.frame_start(target_frame, now);
  s.sampler = sampler;
  s.link.frames_garbled = false;
  // Moves the waiting fault into this run and clears it, so it strikes one run only.
  s.link.lost_in_run = std::exchange(s.link.lost_in_next_run, std::nullopt);
  s.link.run_units = 0;
  for (auto& [channel, out] : s.outputs) {
    out.next_slot = 0;
    out.in_underflow = false;
  }
}

void advance_sampler(DeviceState& s, Instant now) {
  if (!s.sampler) return;
  InputSampler& sampler = *s.sampler;
  if (!sampler.run.started) {
    if (now < sampler.start_at) return;
    sampler.run.started = true;
    // Takes the frame's own instant, so a late poll does not shift the run.
    sampler.run.started_at = sampler.start_at;
    sampler.run.start_uptime_us = s.uptime_us(sampler.start_at);
  }
  if (!sampler.start_told) {
    // When both are due with sample 0, the start line still goes first, because emit_samples runs
    // only after it.
    const Instant told_at = s.config.tells_start_with_first_sample ? sample_time(sampler, 0) : sampler.start_at;
    if (now < told_at) return;
    sampler.start_told = true;
    const std::string line =
        fmt::format("&tInStart {}\n", s.config.reported_start_uptime_us.value_or(sampler.run.start_uptime_us));
    s.emit_run_unit(told_at, std::vector<std::uint8_t>(line.begin(), line.end()));
  }
  emit_samples(s, sampler, now);
  play_outputs(s, sampler, now);
}

std::optional<Instant> next_sampler_event(const DeviceState& s) {
  if (!s.sampler) return std::nullopt;
  const InputSampler& sampler = *s.sampler;
  // Until the start frame has come no sample or slot can be due.
  if (!sampler.run.started) return sampler.start_at;
  // In binary mode this may be an instant at which a sample is taken but no frame is complete yet.
  Instant next = sample_time(sampler, sampler.next_sample);
  for (const auto& [channel, out] : s.outputs) {
    if (out.enabled && out.interval_us > 0) next = std::min(next, slot_time(sampler, out, out.next_slot));
  }
  return next;
}

}  // namespace vesk_test::simulators::detail
