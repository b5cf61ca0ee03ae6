// The simulated stimulator's outputs: "?out/…" inquiries, ">out/…" commands and
// sample uploads into each channel's buffer, answered with the buffer's status.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "support/simulators/qo_device_state.h"

namespace vesk_test::simulators::detail {

namespace {

// One marker byte, then the sample count in two bytes, low byte first.
constexpr std::size_t kMarkerAndCount = 3;
// A position is a 64-bit number, low byte first.
constexpr std::size_t kPosition = 8;

std::string answer(const std::string& value) { return "=" + value + "\n"; }

// "<prefix><c>/<rest>" → channel c (1..n) and rest.
std::optional<std::pair<std::uint8_t, std::string>> output_path(const DeviceState& s, const std::string& text,
                                                                const std::string& prefix) {
  // For "out/sampler/cha2/enable" and the prefix "out/sampler/cha" the digits are "2" and the rest
  // is "enable". The stimulator config is dereferenced below, so callers must have checked that
  // there is one.
  if (!starts_with(text, prefix)) return std::nullopt;
  auto slash = text.find('/', prefix.size());
  if (slash == std::string::npos) return std::nullopt;
  auto channel = parse_decimal(text.substr(prefix.size(), slash - prefix.size()));
  if (!channel || *channel == 0 || *channel > s.config.stimulator->output_channels) return std::nullopt;
  return std::make_pair(static_cast<std::uint8_t>(*channel), text.substr(slash + 1));
}

// With oldest 0, newest 300 and a buffer of 1000 the reply is "<OK:0,300,700". The space is held
// at 0 for a full buffer, as the unsigned subtraction would wrap.
std::string status_reply(const OutputChannel& out, std::uint32_t buffer_size) {
  std::uint64_t held = out.newest - out.oldest;
  std::uint64_t space = held >= buffer_size ? 0 : buffer_size - held;
  return fmt::format("<OK:{},{},{}\n", out.oldest, out.newest, space);
}

// An empty result means the inquiry is not known; handle_stimulator_line then sends nothing and
// returns false.
std::optional<std::string> inquiry(DeviceState& s, const std::string& q) {
  const QoStimulatorConfig& st = *s.config.stimulator;
  if (q == "out/nachans") return answer(std::to_string(st.output_channels));
  if (q == "out/sampler/interval") return answer(std::to_string(st.default_interval_us));
  if (q == "out/sampler/intervallist") return answer(st.interval_list);
  if (q == "out/sampler/buffersize") return answer(std::to_string(st.buffer_size));
  if (auto path = output_path(s, q, "out/sampler/cha")) {
    if (path->second == "isenabled") return answer(s.outputs[path->first].enabled ? "1" : "0");
    return std::nullopt;
  }
  if (auto path = output_path(s, q, "out/cha")) {
    auto& out = s.outputs[path->first];
    if (path->second == "gainlist") return answer(st.gain_list);
    // A gain that was not set yet reads back as 0.
    if (path->second == "getgainid") return answer(std::to_string(out.truth.gain_id.value_or(0)));
    if (path->second == "label") return answer(fmt::format("Output {}", path->first));
    if (path->second == "flags") return answer("0");
  }
  return std::nullopt;
}

// Applies a setting and gives its acknowledgement. A bad number gets a "^" reply, while an unknown
// path gives an empty result, as in inquiry.
std::optional<std::string> command(DeviceState& s, const std::string& cmd) {
  if (auto path = output_path(s, cmd, "out/sampler/cha")) {
    auto& out = s.outputs[path->first];
    if (path->second == "enable" || path->second == "disable") {
      out.enabled = path->second == "enable";
      out.truth.enabled = out.enabled;
      return "<OK\n";
    }
    if (starts_with(path->second, "setinterval ")) {
      auto us = parse_decimal(path->second.substr(12));
      // The range is checked before the cast to 32 bits, so a large value is refused and not cut
      // down.
      if (!us || *us == 0 || *us > UINT32_MAX) return "^Invalid interval\n";
      out.interval_us = static_cast<std::uint32_t>(*us);
      out.truth.interval_us = out.interval_us;
      return "<OK\n";
    }
    return std::nullopt;
  }
  if (auto path = output_path(s, cmd, "out/cha")) {
    if (starts_with(path->second, "setgainid ")) {
      std::string id = path->second.substr(10);
      // The sign is taken off first and put back in 64 bits: "-5" is parsed as 5 and stored as -5.
      // The limit on the magnitude makes both signs fit in 32 bits.
      bool negative = starts_with(id, "-");
      auto value = parse_decimal(negative ? id.substr(1) : id);
      if (!value || *value > INT32_MAX) return "^Invalid gain\n";
      s.outputs[path->first].truth.gain_id = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value));
      return "<OK\n";
    }
  }
  return std::nullopt;
}

}  // namespace

// The line must still have its leading type character and its line end, since both are cut off
// here. Whatever does not start with '?' is tried as a command. False means that no reply was
// sent.
bool handle_stimulator_line(DeviceState& s, const std::string& line, Instant now) {
  if (!s.config.stimulator) return false;
  std::string text = line.substr(1, line.size() - 2);
  auto reply = line[0] == '?' ? inquiry(s, text) : command(s, text);
  if (!reply) return false;
  s.reply(line, *reply, now);
  return true;
}

// `line_end` is the index of the marker byte in the input. False means the unit is not complete:
// the input is left as it was, so the call can be repeated when more bytes are there. True means
// the unit was consumed and answered, even if with an error.
bool take_upload(DeviceState& s, const std::string& line, std::size_t line_end, Instant now) {
  auto& in = s.input;
  if (in.size() < line_end + kMarkerAndCount) return false;
  std::size_t count = in[line_end + 1] | (std::size_t{in[line_end + 2]} << 8);
  std::size_t header_end = line_end + kMarkerAndCount;
  // An upload with samples has to carry a position; only with a count of 0 is it optional.
  bool has_position = count > 0;
  if (count == 0 && in.size() > header_end) {
    // A status poll may carry a position; a new line never begins with 0x00 or 0xFF.
    has_position = in[header_end] == 0x00 || in[header_end] == 0xFF;
  }
  // With line_end 20 and 3 samples the header ends at 23, and 8 position bytes plus 6 sample bytes
  // make 37.
  std::size_t total = header_end + (has_position ? kPosition : 0) + 2 * count;
  if (in.size() < total) return false;
  std::vector<std::uint8_t> unit(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
  // The whole unit leaves the input before it is checked. A refused upload would otherwise leave
  // binary data to be read as the next line.
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
  s.lines.emplace_back(unit.begin(), unit.end());

  std::string text = line.substr(1, line.size() - 2);
  auto path = s.config.stimulator ? output_path(s, text, "out/sampler/cha") : std::nullopt;
  if (!path || unit[line_end] != 0x00) {
    s.reply(line, "^Unknown command\n", now);
    return true;
  }
  OutputChannel& out = s.outputs[path->first];
  // Counted before the length and position checks, so refused uploads are included.
  ++out.truth.uploads;
  if (total > s.config.stimulator->max_line_len) {
    ++out.truth.oversize_lines;
    s.reply(line, "^Line too long\n", now);
    return true;
  }
  // -1 means append, and an upload without a position is treated the same way.
  std::int64_t position = -1;
  if (has_position) {
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < kPosition; ++i) raw |= std::uint64_t{unit[header_end + i]} << (8 * i);
    position = static_cast<std::int64_t>(raw);
  }
  // Position 0 starts the buffer afresh before this upload's samples go in. The counts of uploads
  // and overflowed samples carry on.
  if (position == 0) {
    out.buffer.clear();
    out.oldest = 0;
    out.newest = 0;
    out.truth.written = 0;
  } else if (position != -1) {
    s.reply(line, "^Invalid position\n", now);
    return true;
  }
  std::size_t first = header_end + (has_position ? kPosition : 0);
  std::uint32_t buffer_size = s.config.stimulator->buffer_size;
  for (std::size_t i = 0; i < count; ++i) {
    // Low byte first and signed: the bytes 0x00 0x80 give -32768.
    auto sample = static_cast<std::int16_t>(unit[first + 2 * i] | (unit[first + 2 * i + 1] << 8));
    // The loop goes on when the buffer is full so that each sample without room is counted.
    // `newest` moves only for stored samples.
    if (out.buffer.size() >= buffer_size) {
      ++out.truth.overflowed;
      continue;
    }
    out.buffer.push_back(sample);
    ++out.newest;
    ++out.truth.written;
  }
  // A status poll without samples leaves the underflow flag as it is.
  if (count > 0) out.in_underflow = false;
  s.reply(line, status_reply(out, buffer_size), now);
  return true;
}

}  // namespace vesk_test::simulators::detail
