/*
 * Plays analog output on the stimulator by feeding a host-side sample cache into the device's
 * buffer. configure_outputs switches the channels and, after a probe upload, sets up channel_;
 * without it the accept and send calls succeed and do nothing. accept_analog_out_samples extends
 * or replaces the cache. Each send_analog_out_samples moves one round to the device, keeps the
 * reported status to size the next round, and asks the server for more when the cache runs low.
 * The static information calls only query the device and do not touch channel_.
 */
#include "sensors/qo_sensor/devices/stimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "log/log.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_device.h"
#include "util/byte_text.h"
#include "util/parse_decimal.h"
#include "util/trim.h"
#include "util/try.h"
#include "wire/command.h"
#include "wire/qo/error.h"

namespace vesk_core::sensors::qo_sensor::devices {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::devices::stimulator";
// Marker, count and position after the command text of an upload.
constexpr std::uint32_t kMarkerSize = 1;
// A 2-byte sample count and an 8-byte position.
constexpr std::uint32_t kCountAndPositionSize = 10;
// Position values of an upload: -1 adds behind the samples already uploaded, 0 writes from the
// start of the device's buffer.
constexpr std::int64_t kAppend = -1;
constexpr std::int64_t kFromStart = 0;
constexpr std::uint32_t kMaxOutputChannels = 255;

using wire::fail;
using wire::Result;
using wire::VeskError;

VeskError response_error(std::string text) {
  return VeskError::QoSensorDeviceError(wire::qo::QoSensorError::CommandResponse(std::move(text)));
}

// A failed inquiry returns its own error; an answer that is not a decimal number up to max becomes
// a CommandResponse error opening with the text in invalid. The limit also keeps the final cast
// from losing bits.
Result<std::uint32_t> query_u32(QoDevice& device, std::string_view line, std::string_view invalid,
                                std::uint32_t max = std::numeric_limits<std::uint32_t>::max()) {
  VESK_TRY_BIND(auto answer, device.send_inquiry(line));
  auto value = util::parse_decimal(answer, max);
  if (!value) return fail(response_error(std::string(invalid) + value.error()));
  return static_cast<std::uint32_t>(*value);
}

// A decimal i32 with an optional sign; none when the text is not one.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // Otherwise "-+5" would go to the parser as "+5", a second sign behind the first.
  if (negative && text.starts_with('+')) return std::nullopt;
  // The negative side reaches one further: "-2147483648" is accepted, "2147483648" is not. The
  // negation below is done in 64 bits so that this value fits.
  const std::uint64_t max = negative ? std::uint64_t{1} << 31 : std::numeric_limits<std::int32_t>::max();
  auto value = util::parse_decimal(text, max);
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*value) : static_cast<std::int64_t>(*value));
}

// Switches output channel `c` on or off.
std::string switch_line(std::uint32_t c, bool enable) {
  return fmt::format(">out/sampler/cha{}/{}\n", c, enable ? "enable" : "disable");
}

std::string_view action_name(SamplesAction action) { return action == SamplesAction::Replace ? "Replace" : "Append"; }

// Writes the lowest byte first: 300 in two bytes gives 0x2C 0x01, and a position of -1 in eight
// bytes gives eight times 0xFF.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Cached samples at most: 60 s at the channel's rate, at least one upload round.
std::uint64_t cache_bound(std::uint32_t sampler_interval) {
  // The floor of 1 keeps the division defined. At an interval of 100 us, 60 s come to 600000
  // samples.
  const std::uint64_t interval = std::max<std::uint32_t>(sampler_interval, 1);
  return std::max(kCacheBoundSeconds * 1'000'000 / interval, kMinCacheBound);
}

// want as an unsigned 32-bit count: negative gives 0, too large the largest count.
std::uint32_t saturate_u32(float want) {
  // Written as a negated comparison so that NaN gives 0 too.
  if (!(want > 0.0f)) return 0;
  // The limit is 2^32, which a float holds exactly, unlike the largest u32. Converting a float at
  // or above it would be undefined behaviour.
  if (want >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(want);
}

}  // namespace

std::string to_text(const SamplesStatus& status) {
  return fmt::format("SamplesStatus(oldest: {}, newest: {}, space: {})", status.oldest, status.newest, status.space);
}

void fmt_debug(util::DebugWriter& w, const SamplesStatus& status) {
  w.record("SamplesStatus")
      .field("oldest", status.oldest)
      .field("newest", status.newest)
      .field("space", status.space)
      .finish();
}

// Gives the length of the cache rather than its samples, and leaves out buffer_size and
// max_line_len.
std::string to_text(const AnalogOutChannel& c) {
  return fmt::format(
      "AnalogOutChannel(channel: {}, sampler_interval: {}, status: {}, fill_request_in_flight: {}, samples_action: {}, "
      "samples_generation: {}, initial_space: {}, samples_cache_len: {})",
      c.channel, c.sampler_interval, to_text(c.status), c.fill_request_in_flight, action_name(c.samples_action),
      c.samples_generation, c.initial_space, c.samples_cache.size());
}

// samples_per_upload measures this same text, so the room left for samples follows when the
// command or the number of channel digits changes.
std::string upload_command(std::uint8_t channel) { return fmt::format(">out/sampler/cha{}/samples\n", channel); }

// The binary part follows the command's newline: a zero byte, the count, the position if there is
// one, then the samples. Two samples appended on channel 1 make 26 + 1 + 2 + 8 + 4 = 41 bytes.
std::string upload_line(std::uint8_t channel, std::span<const std::int16_t> samples,
                        std::optional<std::int64_t> position) {
  std::string line = upload_command(channel);
  line.reserve(line.size() + kMarkerSize + kCountAndPositionSize + 2 * samples.size());
  line.push_back('\0');
  // Only the low two bytes of the size are written, so callers must pass at most 65535 samples.
  put_le(line, samples.size(), 2);
  if (position) put_le(line, static_cast<std::uint64_t>(*position), 8);
  for (const std::int16_t s : samples) put_le(line, static_cast<std::uint16_t>(s), 2);
  return line;
}

// How many 2-byte samples fit in one line beside the fixed part, counting the position as present.
// For channel 1 the fixed part is 26 + 1 + 10 = 37 bytes, so a limit of 256 gives (256 - 37) / 2 =
// 109 samples. The early return keeps the unsigned subtraction from wrapping.
std::uint32_t samples_per_upload(std::uint8_t channel, std::uint32_t max_line_len) {
  const auto fixed = static_cast<std::uint32_t>(upload_command(channel).size()) + kMarkerSize + kCountAndPositionSize;
  if (max_line_len <= fixed) return 0;
  return (max_line_len - fixed) / 2;
}

const FirmwareImage* StimulatorDeviceType::included_firmware() const {
  return &built_in_firmware(BuiltInFirmware::Stimulator);
}

Result<std::uint32_t> StimulatorDeviceType::query_num_channels(QoDevice& device) {
  // Channels are numbered in 8 bits: a larger count is no answer a stimulator gives, and
  // would send a line per channel for as long as it says.
  return query_u32(device, "?out/nachans\n", "Invalid num analog channels: ", kMaxOutputChannels);
}

Result<std::uint32_t> StimulatorDeviceType::query_buffer_size(QoDevice& device) {
  return query_u32(device, "?out/sampler/buffersize\n", "Invalid out sampler buffer size: ");
}

Result<std::uint32_t> StimulatorDeviceType::query_max_line_len(QoDevice& device) {
  return query_u32(device, "?dev/maxlinelen\n", "Invalid max line len: ");
}

Result<void> StimulatorDeviceType::set_channel_interval(QoDevice& device, std::uint8_t channel, std::uint32_t interval) {
  VESK_TRY(device.send_command(fmt::format(">out/sampler/cha{}/setinterval {}\n", channel, interval)));
  return {};
}

// Collects what the device will tell: an inquiry that fails or does not parse leaves its field at
// the default and the rest go on. Without a channel count the channel list stays empty.
wire::qo::AnalogOutSamplerStatus StimulatorDeviceType::query_sampler_status(QoDevice& device) {
  wire::qo::AnalogOutSamplerStatus status;
  const auto channels = query_num_channels(device);
  if (auto interval = device.send_inquiry("?out/sampler/interval\n")) {
    if (auto value = util::parse_decimal_as<std::uint32_t>(*interval)) status.sampler_interval = *value;
  }
  if (auto list = device.send_inquiry("?out/sampler/intervallist\n")) status.sampler_interval_list = std::move(*list);
  if (auto size = query_buffer_size(device)) status.sampler_buffer_size = *size;
  if (channels) {
    for (std::uint32_t c = 1; c <= *channels; ++c) {
      wire::qo::AnalogOutSamplerChannelStatus entry;
      entry.channel = static_cast<std::uint8_t>(c);
      if (auto enabled = device.send_inquiry(fmt::format("?out/sampler/cha{}/isenabled\n", c))) {
        // Only the exact answer "1" counts as enabled.
        entry.is_enabled = *enabled == "1";
      }
      status.channels.push_back(std::move(entry));
    }
  }
  return status;
}

// Succeeds even when inquiries fail, so a silent output side does not stop start-up. A failed
// channel count is taken as 0, which gives an empty channel list; a failed inquiry on a channel
// leaves just that field unset.
Result<void> StimulatorDeviceType::read_static_info(QoDevice& device, wire::qo::DeviceStaticInfo& info) {
  const std::uint32_t n = query_num_channels(device).value_or(0);
  wire::qo::AnalogOutStatus outputs;
  outputs.num_channels = n;
  for (std::uint32_t c = 1; c <= n; ++c) {
    wire::qo::AnalogOutChannelStatus entry;
    entry.channel = static_cast<std::uint8_t>(c);
    if (auto gains = device.send_inquiry(fmt::format("?out/cha{}/gainlist\n", c))) entry.gain_list = std::move(*gains);
    if (auto id = device.send_inquiry(fmt::format("?out/cha{}/getgainid\n", c))) entry.gain_id = parse_i32(*id);
    if (auto label = device.send_inquiry(fmt::format("?out/cha{}/label\n", c))) entry.label = std::move(*label);
    if (auto flags = device.send_inquiry(fmt::format("?out/cha{}/flags\n", c))) {
      if (auto value = util::parse_decimal_as<std::uint16_t>(*flags)) entry.flags = *value;
    }
    outputs.channels.push_back(std::move(entry));
  }
  info.out_analog_status = std::move(outputs);
  info.out_analog_sampler_status = query_sampler_status(device);
  return {};
}

Result<std::uint32_t> StimulatorDeviceType::parse_space_count(std::string_view text) {
  auto space = util::parse_decimal_as<std::uint32_t>(text);
  if (!space) return fail(response_error("Invalid sample space count: " + space.error()));
  return *space;
}

// Reads the oldest index, newest index and free space from a command reply. "<OK: 0,1200,800"
// gives oldest 0, newest 1200 and space 800. White space is trimmed around the whole text and
// after the prefix, but not around the single numbers.
Result<SamplesStatus> StimulatorDeviceType::parse_samples_status(const ReplyLine& reply) {
  if (reply.kind != ResponseKind::Command) return fail(response_error("Expected status response, got: " + line_text(reply)));
  const std::string_view text =
      util::trim_white_space(util::as_text(reply.bytes));
  constexpr std::string_view kPrefix = "<OK:";
  if (!text.starts_with(kPrefix)) return fail(response_error("Missing <OK: prefix: " + std::string(text)));
  const std::string_view numbers = util::trim_white_space(text.substr(kPrefix.size()));

  std::vector<std::string_view> parts;
  // Empty parts are kept, so "1,,3" makes three parts and fails on the newest index, while an
  // empty text makes one part and fails the count check.
  for (std::size_t start = 0;;) {
    const std::size_t comma = numbers.find(',', start);
    parts.push_back(numbers.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 3) return fail(response_error("Invalid samples status response: " + line_text(reply)));

  auto oldest = util::parse_decimal_as<std::uint64_t>(parts[0]);
  if (!oldest) return fail(response_error("Invalid oldest sample index: " + oldest.error()));
  auto newest = util::parse_decimal_as<std::uint64_t>(parts[1]);
  if (!newest) return fail(response_error("Invalid newest sample index: " + newest.error()));
  VESK_TRY_BIND(auto space, parse_space_count(parts[2]));
  return SamplesStatus{*oldest, *newest, space};
}

// Sends one line and waits for its status. The caller keeps the line within the device's limit by
// sizing samples with samples_per_upload.
Result<SamplesStatus> StimulatorDeviceType::upload(QoDevice& device, std::uint8_t channel,
                                         std::span<const std::int16_t> samples, std::optional<std::int64_t> position) {
  VESK_TRY_BIND(auto reply, device.exchange(upload_line(channel, samples, position)));
  return parse_samples_status(reply);
}

Result<void> StimulatorDeviceType::configure_outputs(QoDevice& device,
                                           const std::optional<wire::StartAnalogOutChannel>& start) {
  // Cleared first, so that a failure at a later step leaves no channel and the sample calls stay
  // idle.
  channel_.reset();
  // An interval of 0 is no rate: its fill requests and cache bound would be absurd.
  if (start && start->sampler_interval == 0) {
    VLOG_ERROR("Output channel {} cannot play at a sampler interval of 0 us", start->channel);
    return fail(VeskError::InvalidParameters());
  }
  VESK_TRY_BIND(auto channels, query_num_channels(device));

  // Nothing to play: each output is switched off, and the first failure ends the call with its
  // error.
  if (!start) {
    for (std::uint32_t c = 1; c <= channels; ++c) {
      VESK_TRY(device.send_command(switch_line(c, false)));
    }
    return {};
  }

  const std::uint8_t k = start->channel;
  for (std::uint32_t c = 1; c <= channels; ++c) {
    const bool enable = c == k;
    // A failed switch is logged and the setup goes on, unlike the steps after the loop, where a
    // failed command returns its error.
    auto switched = device.send_command(switch_line(c, enable));
    if (!switched) {
      if (enable) {
        VLOG_ERROR("Failed to enable output channel {}: {}", c, switched.error());
      } else {
        VLOG_ERROR("Failed to disable output channel {}: {}", c, switched.error());
      }
    }
  }

  if (auto set = set_channel_interval(device, k, start->sampler_interval); !set) return set;
  VESK_TRY(device.send_command(fmt::format(">out/cha{}/setgainid {}\n", k, start->gain_id)));
  VESK_TRY_BIND(auto max_line_len, query_max_line_len(device));
  // An upload line that cannot carry one sample would never empty the cache.
  if (samples_per_upload(k, max_line_len) == 0) {
    const std::size_t needed = upload_command(k).size() + kMarkerSize + kCountAndPositionSize + 2;
    return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::Other(fmt::format(
        "Max line len {} of the stimulator is too short for output channel {}: an upload of one sample needs {} bytes",
        max_line_len, k, needed))));
  }
  // An upload with a count of 0 and no position, made only for the status in its reply. That
  // status supplies the free space the first round relies on.
  VESK_TRY_BIND(auto probe, device.exchange(upload_line(k, {}, std::nullopt)));
  VESK_TRY_BIND(auto status, parse_samples_status(probe));
  VLOG_INFO("Received initial_status from device {}", util::dbg(status));

  auto buffer_size = query_buffer_size(device);

  AnalogOutChannel out;
  out.status = status;
  out.sampler_interval = start->sampler_interval;
  out.samples_generation = start->samples_generation;
  // The buffer size is optional: if the inquiry fails, the space reported by the probe stands in
  // for it.
  out.buffer_size = buffer_size ? *buffer_size : status.space;
  out.max_line_len = max_line_len;
  out.initial_space = status.space;
  out.samples_action = SamplesAction::Append;
  out.channel = k;
  // Needs sampler_interval and channel set already: the first gives the cache bound, the second
  // goes into the warning. channel_ is filled only after this, as the last step.
  cache_samples(out, start->samples);
  channel_ = std::move(out);
  return {};
}

// Takes samples from the front until the bound is reached and drops the tail with a warning. With
// a bound of 600000 and 599900 cached, 500 new samples give 100 taken and 400 dropped.
void StimulatorDeviceType::cache_samples(AnalogOutChannel& out, std::span<const std::int16_t> samples) {
  const std::uint64_t bound = cache_bound(out.sampler_interval);
  const std::uint64_t room = bound > out.samples_cache.size() ? bound - out.samples_cache.size() : 0;
  const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, samples.size()));
  out.samples_cache.insert(out.samples_cache.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(taken));
  if (taken < samples.size()) {
    VLOG_WARN("Output channel {} dropped {} samples: its cache holds at most {} samples", out.channel,
              samples.size() - taken, bound);
  }
}

// Only edits the cache and its bookkeeping; nothing goes to the device until the next
// send_analog_out_samples. Both accepted cases clear fill_request_in_flight, so that a cache still
// low can ask again.
Result<void> StimulatorDeviceType::accept_analog_out_samples(QoDevice& /*device*/, AnalogOutRequest request) {
  if (!channel_) return {};
  AnalogOutChannel& out = *channel_;
  if (request.action == SamplesAction::Replace) {
    if (request.channel != out.channel) return {};
    out.samples_cache.clear();
    // Taken over without comparing it to the old one, so a Replace can also set a lower
    // generation. Later Appends are measured against this value.
    out.samples_generation = request.samples_generation;
    out.samples_action = SamplesAction::Replace;
    out.fill_request_in_flight = false;
    cache_samples(out, request.samples);
    return {};
  }
  // Leftovers from before a Replace are turned away: with generation 3 stored, an Append of 3 or 4
  // is cached and one of 2 is only logged. An Append leaves the stored generation as it is.
  if (request.channel == out.channel && request.samples_generation >= out.samples_generation) {
    cache_samples(out, request.samples);
    out.fill_request_in_flight = false;
    return {};
  }
  VLOG_WARN("Received samples for channel {} with generation {}, but current channel is {} with generation {}. Ignoring.",
            request.channel, request.samples_generation, out.channel, out.samples_generation);
  return {};
}

// Runs one round: picks a batch, uploads it in lines the device can take, then checks whether the
// cache needs a refill. An upload error ends the round before that check.
Result<void> StimulatorDeviceType::send_analog_out_samples(QoDevice& device, util::Sender<wire::ServerEvent>& server_events) {
  if (!channel_) return {};
  AnalogOutChannel& out = *channel_;
  const std::string serial_number = device.serial_number();

  const bool replace = out.samples_action == SamplesAction::Replace;
  // A Replace writes from the start of the buffer, so it may fill the whole of it whatever the
  // last status said. An Append gets only the space that status reported as free.
  const std::uint32_t allowance = replace ? std::max(out.initial_space, out.buffer_size) : out.status.space;
  // A round takes at most what one count field can say; the rest waits in the cache.
  const std::size_t batch =
      std::min<std::size_t>({out.samples_cache.size(), allowance, std::size_t{kMaxSamplesPerRound}});

  if (batch == 0) {
    out.samples_action = SamplesAction::Append;
    // An empty upload still brings back a status. Without it, a full buffer that left space at 0
    // would keep every later batch at 0 as well.
    VESK_TRY_BIND(auto status, upload(device, out.channel, {}, kAppend));
    out.status = status;
  } else {
    // configure_outputs has refused a line length that gives 0 here; with 0 the loop below would
    // never advance.
    const std::uint32_t per_upload = samples_per_upload(out.channel, out.max_line_len);
    std::optional<std::int64_t> position = replace ? kFromStart : kAppend;
    // A batch of 250 at 109 samples per upload goes out as 109, 109 and 32. For a Replace the
    // first has position 0 and the others -1, so they follow it instead of overwriting it.
    for (std::size_t sent = 0; sent < batch;) {
      const std::size_t n = std::min<std::size_t>(per_upload, batch - sent);
      chunk_.assign(out.samples_cache.begin(), out.samples_cache.begin() + static_cast<std::ptrdiff_t>(n));
      // Samples leave the cache only once the device has taken them; a failed upload
      // leaves them at its front for the next round, and a Replace not yet begun
      // starts again from the start of the buffer.
      VESK_TRY_BIND(auto status, upload(device, out.channel, chunk_, position));
      out.samples_cache.erase(out.samples_cache.begin(), out.samples_cache.begin() + static_cast<std::ptrdiff_t>(n));
      out.samples_action = SamplesAction::Append;
      out.status = status;
      position = kAppend;
      sent += n;
    }
  }

  const float rate = 1'000'000.0f / static_cast<float>(out.sampler_interval);
  const auto cached = static_cast<float>(out.samples_cache.size());
  // Below 0.3 s of samples, enough is requested to reach 0.5 s. At an interval of 1000 us the rate
  // is 1000 per second, so 200 cached samples are under the 300 mark and 300 more are asked for.
  if (cached < 0.3f * rate) {
    const std::uint32_t want = saturate_u32(0.5f * rate - cached);
    // One request at a time per generation: a second waits until samples arrive or the generation
    // changes. The test for 0 matters at very slow rates: at 4 s per sample, half a second is
    // 0.125 samples and rounds down to none.
    if (want > 0 && (!out.fill_request_in_flight || out.fill_request_generation != out.samples_generation)) {
      out.fill_request_in_flight = true;
      out.fill_request_generation = out.samples_generation;
      wire::event::FillAnalogOutSamples fill{serial_number, out.channel, want};
      // The batch is already with the device at this point; a send that fails still makes the call
      // return a WebsocketError.
      if (!server_events.send(wire::ServerEvent::ok(wire::OkEvent(std::move(fill))))) {
        return fail(VeskError::WebsocketError());
      }
    }
  }
  return {};
}

std::optional<std::string> StimulatorDeviceType::analog_out_info() const {
  if (!channel_) return std::nullopt;
  return to_text(*channel_);
}

}  // namespace vesk_core::sensors::qo_sensor::devices
