// The simulated sensor's application firmware: "?" inquiries and ">" commands.
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "support/simulators/qo_device_state.h"

namespace vesk_test::simulators::detail {

namespace {

// Replies differ in their first character: "=" brings an inquiry's value, "<" confirms a command,
// "^" refuses.
std::string answer(const std::string& value) { return "=" + value + "\n"; }
const std::string kOk = "<OK\n";
const std::string kUnknownInquiry = "^Unknown inquiry\n";
const std::string kUnknownCommand = "^Unknown command\n";

// "in/cha<c>/<rest>" → c and rest.
std::optional<std::pair<std::uint64_t, std::string>> channel_path(const std::string& text, const std::string& prefix) {
  // With the prefix "in/cha", "in/cha3/setgainid 1" gives channel 3 and "setgainid 1". Text with
  // no slash after the channel, or with a channel that does not parse, gives nothing.
  if (!starts_with(text, prefix)) return std::nullopt;
  auto slash = text.find('/', prefix.size());
  if (slash == std::string::npos) return std::nullopt;
  auto channel = parse_decimal(text.substr(prefix.size(), slash - prefix.size()));
  if (!channel) return std::nullopt;
  return std::make_pair(*channel, text.substr(slash + 1));
}

// An optional setting that the configuration leaves unset is answered as an unknown inquiry, just
// like a name that is not listed here.
std::string inquiry_answer(DeviceState& s, const std::string& q, Instant now) {
  const auto& c = s.config;
  if (q == "dev/type") return answer(c.device_type);
  if (q == "dev/version") return c.firmware_version ? answer(*c.firmware_version) : kUnknownInquiry;
  if (q == "dev/packtime") return c.pack_time ? answer(*c.pack_time) : kUnknownInquiry;
  if (q == "dev/bootloaderversion") return answer(c.bootloader_version);
  if (q == "dev/variant") return c.hardware_variant ? answer(std::to_string(*c.hardware_variant)) : kUnknownInquiry;
  if (q == "dev/serialnum") return answer(c.serial);
  if (q == "dev/maxlinelen") return answer(std::to_string(c.max_line_len));
  if (q == "dev/usbsync") {
    // The frame number and the uptime are computed for the same instant, which is also kept in
    // counter_readings, so the three belong together.
    s.counter_readings.push_back(now);
    return fmt::format("={}, {}\n", s.bus.frame_number_at(now), s.uptime_us(now));
  }
  if (q == "in/sampler/offsetwait") return c.offset_wait ? answer(std::to_string(*c.offset_wait)) : kUnknownInquiry;
  if (q == "in/sampler/interval") {
    return answer(std::to_string(s.sample_interval_us.value_or(c.initial_interval_us)));
  }
  if (q == "in/nachans") return answer(std::to_string(c.input_channels));
  return kUnknownInquiry;
}

// Carries out the command and returns its reply. A restart or a jump only names the next mode in
// leave_into; the caller hands that to reply() along with the text.
std::string command_answer(DeviceState& s, const std::string& cmd, Instant now,
                           std::optional<QoMode>& leave_into) {
  const auto& c = s.config;
  auto argument = [&](const std::string& name) -> std::optional<std::string> {
    if (!starts_with(cmd, name + " ")) return std::nullopt;
    return cmd.substr(name.size() + 1);
  };
  if (auto us = argument("in/sampler/setinterval")) {
    auto value = parse_decimal(*us);
    // Zero is refused, and so are values over 32 bits, which the cast would cut short: 4294967297
    // would become 1.
    if (!value || *value == 0 || *value > UINT32_MAX) return "^Invalid interval\n";
    s.sample_interval_us = static_cast<std::uint32_t>(*value);
    return kOk;
  }
  if (cmd == "in/sampler/prepare") {
    s.prepared = true;
    return c.prepare_time_us ? fmt::format("<OK {}\n", *c.prepare_time_us) : kOk;
  }
  if (auto target = argument("in/sampler/start")) {
    auto frame = parse_decimal(*target);
    // USB frame numbers have 11 bits, so 2047 is the highest.
    if (!frame || *frame > 2047) return "^Invalid start frame\n";
    if (c.start_refusal) return "^" + *c.start_refusal + "\n";
    start_sampler(s, static_cast<std::uint16_t>(*frame), now,
                  std::chrono::microseconds(c.prepare_time_us.value_or(0)));
    return kOk;
  }
  if (cmd == "in/sampler/stop") {
    s.stop_sampler(now);
    s.prepared = false;
    return kOk;
  }
  if (cmd == "in/sampler/doadcoffsetcal") return kOk;
  if (auto path = channel_path(cmd, "in/cha")) {
    auto [channel, rest] = *path;
    // Checked before the cast to 8 bits, which would turn channel 256 into channel 0.
    if (channel >= c.input_channels) return "^Invalid channel\n";
    auto ch = static_cast<std::uint8_t>(channel);
    if (starts_with(rest, "setgainid ")) {
      s.gains[ch] = rest.substr(10);
      return kOk;
    }
    if (starts_with(rest, "setaccoupling ")) {
      s.couplings[ch] = rest.substr(14);
      return kOk;
    }
    return kUnknownCommand;
  }
  if (cmd == "dev/restart") {
    ++s.restarts;
    leave_into = c.firmware_version ? QoMode::Application : QoMode::BootLoader;
    return kOk;
  }
  if (cmd == "dev/jumptobootloader") {
    ++s.jumps;
    leave_into = QoMode::BootLoader;
    return kOk;
  }
  return kUnknownCommand;
}

// Expects a line that ends in a newline, with or without a carriage return before it. A blank line
// gets no reply, and the length limit counts the line end too.
void handle_application_line(DeviceState& s, const std::string& line, Instant now) {
  std::string text = line.substr(0, line.size() - 1);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return;
  if (line.size() > s.config.max_line_len) {
    s.reply(line, "^Line too long\n", now);
    return;
  }
  if (text[0] == '?') {
    std::string q = text.substr(1);
    // Output inquiries go to the stimulator first; one that it does not take falls through to the
    // ordinary answer, an unknown inquiry.
    if (starts_with(q, "out/") && handle_stimulator_line(s, line, now)) return;
    s.reply(line, inquiry_answer(s, q, now), now);
    return;
  }
  if (text[0] == '>') {
    std::string cmd = text.substr(1);
    if (starts_with(cmd, "out/") && handle_stimulator_line(s, line, now)) return;
    std::optional<QoMode> leave_into;
    std::string reply = command_answer(s, cmd, now, leave_into);
    s.reply(line, reply, now, leave_into);
    return;
  }
  s.reply(line, kUnknownCommand, now);
}

bool is_upload_line(const std::string& line) {
  return starts_with(line, ">out/sampler/cha") && line.size() > 9 &&
         line.compare(line.size() - 9, 9, "/samples\n") == 0;
}

}  // namespace

// Takes at most one line or upload from the front of the input. Without a newline it returns
// false, as there is no whole line yet; an ordinary line gives true even if it got no reply.
bool take_application_unit(DeviceState& s, Instant now) {
  auto newline = std::find(s.input.begin(), s.input.end(), std::uint8_t{'\n'});
  if (newline == s.input.end()) {
    if (s.input.size() > kInputLimit) s.input.clear();
    return false;
  }
  std::size_t end = static_cast<std::size_t>(newline - s.input.begin()) + 1;
  std::string line(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(end));
  // Uploads branch off before the erase, so take_upload() finds the line still at the front of the
  // input, with end as its length.
  if (is_upload_line(line)) return take_upload(s, line, end, now);
  s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(end));
  s.lines.push_back(line);
  for (IgnoredLine& ignored : s.ignored_lines) {
    // An ignored line is logged and uses up one count of the first matching entry, but is not
    // handled.
    if (ignored.times != 0 && starts_with(line, ignored.prefix)) {
      --ignored.times;
      return true;
    }
  }
  if (s.unplug_on_line && starts_with(line, *s.unplug_on_line)) {
    // Cleared first, so one setting unplugs the device once.
    s.unplug_on_line.reset();
    s.leave(now, std::nullopt);
    return true;
  }
  handle_application_line(s, line, now);
  return true;
}

}  // namespace vesk_test::simulators::detail
