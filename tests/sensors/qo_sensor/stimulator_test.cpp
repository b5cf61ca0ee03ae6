// The stimulator's output channel against the simulated stimulator: configuration,
// uploads cut to the device's line length, the status replies, the client's samples by
// generation, fill requests, and a long play in which every sample reaches the device
// once and in order.
#include "sensors/qo_sensor/devices/stimulator.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "qo_sensor_rig.h"
#include "sensors/qo_sensor/qo_device.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/qo_sensor_probe.h"
#include "support/simulators/qo_sim_sensor_handle.h"
#include "support/simulators/qo_simulator.h"
#include "util/byte_text.h"
#include "wire/command.h"
#include "wire/qo/error.h"

namespace vesk_core::sensors::qo_sensor::devices {
namespace {

namespace sim = vesk_test::simulators;
using namespace std::chrono_literals;
using wire::VeskError;

constexpr const char* kSerial = "KV-NUG-000001";

// Builds the error that both a refused command and an unreadable reply end in, so the tests can
// compare whole results and not just error kinds.
VeskError response_error(const std::string& text) {
  return VeskError::QoSensorDeviceError(wire::qo::QoSensorError::CommandResponse(text));
}

// WriteError makes write() itself fail. With NoReply and Refused, write() reports full success and
// the upload fails later, when its reply is read.
enum class UploadFault { WriteError, NoReply, Refused };

// The simulated sensor's transport, with faults for chosen upload lines: the line never
// reaches the device, and the write fails, no reply comes, or the device answers "^Busy".
class FaultyUploads final : public backend::SensorHandle {
 public:
  // Both members refer to the same device: inner_ carries the normal traffic, while device_ is
  // kept to inject a reply that the device did not produce itself.
  explicit FaultyUploads(sim::SimulatedQoSensor& device) : device_(device), inner_(device) {}

  // The upload with this number (from 0, status polls not counted) meets `fault`.
  void fault_at(std::size_t upload, UploadFault fault) { faults_.emplace_back(upload, fault); }

  wire::Result<std::vector<std::uint8_t>> read(std::optional<util::Duration> timeout) override {
    return inner_.read(timeout);
  }
  // Passes every write through to the simulated sensor except an upload chosen by fault_at.
  // Uploads are recognised from their bytes, since the transport sees no more than raw lines.
  wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override {
    const std::string_view text = util::as_text(bytes);
    const std::size_t end = text.find('\n');
    // An upload is a text header up to the first newline, one marker byte, then a 16-bit sample
    // count. A count of zero is the probe or a status poll and gets no number. The size test comes
    // before the two count bytes are read and keeps both reads inside the span.
    const bool upload = text.starts_with(">out/sampler/cha") && end != std::string_view::npos &&
                        text.substr(0, end + 1).ends_with("/samples\n") && bytes.size() > end + 3 &&
                        (bytes[end + 2] | bytes[end + 3]) != 0;
    if (upload) {
      // The number advances even when the upload is made to fail, so a retry gets the next one.
      // With a fault at 0, the first attempt fails as upload 0 and its repeat passes as upload 1.
      const std::size_t number = uploads_++;
      for (const auto& [at, fault] : faults_) {
        if (at != number) continue;
        if (fault == UploadFault::WriteError) return wire::fail(VeskError::UsbLibusbError("LIBUSB_ERROR_PIPE"));
        // The injected line waits as the reply to this write. Control then falls through to the
        // return below, so the caller sees a complete write, as it does for NoReply.
        if (fault == UploadFault::Refused) device_.inject_output("^Busy\n");
        return bytes.size();
      }
    }
    return inner_.write(bytes);
  }
  backend::SensorId get_sensor_id() const override { return inner_.get_sensor_id(); }
  wire::Result<void> refresh_sensor_info(backend::SensorId id) override { return inner_.refresh_sensor_info(id); }
  bool is_connected() override { return inner_.is_connected(); }
  util::Duration io_timeout() const override { return inner_.io_timeout(); }

 private:
  sim::SimulatedQoSensor& device_;
  sim::QoSimSensorHandle inner_;
  std::vector<std::pair<std::size_t, UploadFault>> faults_;
  std::size_t uploads_ = 0;
};

// Sets the line length both for the sensor and for its stimulator part, so that the length the
// client is told and the length the device checks agree unless a test overrides the reply.
sim::QoSensorConfig stimulator_config(std::uint32_t buffer_size = 4096, std::uint32_t max_line_len = 1000) {
  sim::QoSensorConfig config;
  config.serial = kSerial;
  config.device_type = "KV-NUG";
  config.input_channels = 0;
  config.max_line_len = max_line_len;
  config.stimulator = sim::QoStimulatorConfig{};
  config.stimulator->buffer_size = buffer_size;
  config.stimulator->max_line_len = max_line_len;
  return config;
}

// One stimulator on its own bus, its device object, its device type and the event channel.
struct Stimulator {
  vesk_test::FakeClock clock;
  sim::SimulatedUsbBus bus{clock, 1};
  sim::SimulatedQoSensor& device;
  // Has to stay declared before link. Members are initialised in declaration order: transport is
  // first set to nullptr, then make_transport() fills it while link is being built. Declared after
  // link, it would be reset to nullptr.
  FaultyUploads* transport;
  QoDevice link;  // the device object the type makes its requests through
  StimulatorDeviceType type;
  std::pair<util::Sender<wire::ServerEvent>, util::Receiver<wire::ServerEvent>> events =
      util::channel<wire::ServerEvent>();

  explicit Stimulator(sim::QoSensorConfig config = stimulator_config())
      : device(bus.add_sensor(std::move(config))), transport(nullptr), link(make_transport(), clock) {}

  // Ownership passes to the device object through the returned pointer. The raw pointer kept in
  // transport is borrowed, for setting faults later, and is valid while link holds the handle.
  std::unique_ptr<backend::SensorHandle> make_transport() {
    auto owned = std::make_unique<FaultyUploads>(device);
    transport = owned.get();
    return owned;
  }

  // By default this gives an empty cache, 1000 us between samples (1000 samples a second) and
  // generation 1. The samples are put into the cache here; uploading them takes a call of send().
  wire::Result<void> configure(std::uint8_t channel, std::vector<std::int16_t> samples = {},
                               std::uint32_t interval = 1000, std::uint32_t generation = 1) {
    return type.configure_outputs(link, wire::StartAnalogOutChannel{channel, interval, std::move(samples), 0, generation});
  }
  wire::Result<void> send() { return type.send_analog_out_samples(link, events.first); }
  // Samples that are ignored, for a wrong channel or an old generation, also return success, so a
  // test of that has to look at the cache. A failed ASSERT here ends this helper but not the
  // calling test.
  void accept(SamplesAction action, std::uint8_t channel, std::uint32_t generation, std::vector<std::int16_t> samples) {
    ASSERT_TRUE(type.accept_analog_out_samples(link, {action, channel, generation, std::move(samples)}));
  }
  // Needs a configured channel: the optional is dereferenced without a check. Tests in which the
  // channel may be absent compare type.output_channel() with nullopt instead.
  const AnalogOutChannel& out() const { return *type.output_channel(); }
  std::vector<std::int16_t> cache() const { return {out().samples_cache.begin(), out().samples_cache.end()}; }

  // Drains the event channel, so each call returns the requests made since the call before. Events
  // of other kinds are dropped on the way.
  std::vector<wire::event::FillAnalogOutSamples> fill_requests() {
    std::vector<wire::event::FillAnalogOutSamples> out;
    while (auto event = events.second.try_recv()) {
      if (auto* ok = event->ok_event()) {
        if (auto* fill = std::get_if<wire::event::FillAnalogOutSamples>(ok)) out.push_back(*fill);
      }
    }
    return out;
  }
};

// An upload as the device received it.
struct Upload {
  std::uint8_t channel = 0;
  // Where the device is to put the samples: 0 starts at the beginning of its buffer and -1
  // appends. It is absent for the probe sent during configuration, whose line has no position
  // field.
  std::optional<std::int64_t> position;
  std::vector<std::int16_t> samples;
};

// Decodes the lines the device has received since it was created, so a repeated call returns the
// earlier uploads again. After a successful configure() the first entry is the probe, which is why
// the tests erase it before they compare positions or counts.
std::vector<Upload> uploads_received(const sim::SimulatedQoSensor& device) {
  std::vector<Upload> out;
  for (const std::string& line : device.received_lines()) {
    const std::size_t end = line.find('\n');
    // A line without a newline is skipped here too: npos + 1 wraps to 0, the substring is empty,
    // and an empty string does not end with "/samples\n".
    if (!line.starts_with(">out/sampler/cha") || !line.substr(0, end + 1).ends_with("/samples\n")) continue;
    Upload u;
    // The prefix ">out/sampler/cha" is 16 characters long, so the channel number starts at index
    // 16, and stoi stops at the slash after it.
    u.channel = static_cast<std::uint8_t>(std::stoi(line.substr(16)));
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(line[i]); };
    // The byte at end + 1 is the marker; the count follows it with the low byte first. Bytes 0xE1
    // 0x01 give 1 + 0xE0 + 256 = 481 samples.
    const std::size_t count = byte(end + 2) | (std::size_t{byte(end + 3)} << 8);
    std::size_t at = end + 4;
    // Nothing in the line says whether a position is present, so its length decides. With 3
    // samples, 8 + 6 = 14 bytes must follow the count. The probe has none after its count of 0 and
    // keeps an empty position, while a status poll has the 8 and gets one.
    if (line.size() >= at + 8 + 2 * count) {
      std::uint64_t raw = 0;
      // The position is a 64-bit number with its low byte first. Eight bytes of 0xFF become the
      // largest unsigned value, which the cast turns into -1.
      for (std::size_t i = 0; i < 8; ++i) raw |= std::uint64_t{byte(at + i)} << (8 * i);
      u.position = static_cast<std::int64_t>(raw);
      at += 8;
    }
    for (std::size_t i = 0; i < count; ++i) {
      u.samples.push_back(static_cast<std::int16_t>(byte(at + 2 * i) | (byte(at + 2 * i + 1) << 8)));
    }
    out.push_back(std::move(u));
  }
  return out;
}

// Test samples whose value tells their place in the stream, so that a lost, repeated or swapped
// stretch shows up in a plain comparison. The modulus keeps values inside 16 signed bits: ramp(4,
// 29998) is 29998, 29999, 0, 1. A later part continues an earlier one when first is the count
// already made.
std::vector<std::int16_t> ramp(std::size_t count, std::int64_t first = 0) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::int16_t>((first + static_cast<std::int64_t>(i)) % 30000);
  return out;
}

// The probe and status polls hold no samples and add nothing here, so the result is the sample
// stream whether or not they were erased.
std::vector<std::int16_t> joined_samples(const std::vector<Upload>& uploads) {
  std::vector<std::int16_t> all;
  for (const Upload& u : uploads) all.insert(all.end(), u.samples.begin(), u.samples.end());
  return all;
}

// One unusable answer must cost no more than its own field. The three overrides cover text that is
// no number, a number above 65535, and a refusal by the device; the other fields of channel 2 and
// the whole of channel 1 must still be read.
TEST(StimulatorDeviceType, ReadsTheOutputsAndTheirSamplerAndLeavesWhatFailsAbsent) {
  Stimulator s;
  s.device.override_reply("?out/cha2/getgainid", "=x\n");
  s.device.override_reply("?out/cha2/flags", "=70000\n");
  s.device.override_reply("?out/sampler/cha2/isenabled", "^Unknown\n");
  wire::qo::DeviceStaticInfo info;
  ASSERT_TRUE(s.type.read_static_info(s.link, info));
  const wire::qo::AnalogOutStatus outputs{2,
                                {{1, "0:1V,1:2V,2:5V", 0, "Output 1", 0},
                                 {2, "0:1V,1:2V,2:5V", std::nullopt, "Output 2", std::nullopt}}};
  EXPECT_EQ(info.out_analog_status, outputs);
  const wire::qo::AnalogOutSamplerStatus sampler{1000u, "100,200,500,1000,2000", 4096u, {{1, false}, {2, std::nullopt}}};
  EXPECT_EQ(info.out_analog_sampler_status, sampler);

  // Without a channel count there are no channels, and still success. Channel numbers
  // are 8-bit: a count above 255 is no count (4294967295 once kept a thread asking for days).
  const std::pair<std::string, std::string> bad_counts[] = {
      {"=two\n", "invalid digit found in string"},
      {"=256\n", "number too large to fit in target type"},
      {"=4294967295\n", "number too large to fit in target type"},
  };
  for (const auto& [answer, reason] : bad_counts) {
    SCOPED_TRACE(answer);
    Stimulator bad;
    // The count is asked for several times below, by read_static_info, by query_num_channels and
    // by configure, and the bad answer has to hold for all of them.
    bad.device.override_reply("?out/nachans", answer, -1);
    wire::qo::DeviceStaticInfo none;
    ASSERT_TRUE(bad.type.read_static_info(bad.link, none));
    EXPECT_EQ(none.out_analog_status, (wire::qo::AnalogOutStatus{0, {}}));
    EXPECT_EQ(none.out_analog_sampler_status, (wire::qo::AnalogOutSamplerStatus{1000u, "100,200,500,1000,2000", 4096u, {}}));
    // A bound on the traffic: with no usable count, no channel may be asked about, and the few
    // requests left concern the outputs as a whole.
    EXPECT_LT(bad.device.received_lines().size(), 10u);
    const auto invalid = wire::Result<std::uint32_t>(wire::fail(response_error("Invalid num analog channels: " + reason)));
    EXPECT_EQ(StimulatorDeviceType::query_num_channels(bad.link), invalid);
    // Reading the static info tolerates a bad count, but configuration cannot go on without one
    // and hands the same error to its caller.
    EXPECT_EQ(bad.configure(1), wire::Result<void>(wire::fail(invalid.error())));
  }
  Stimulator most;
  // 255 is the largest count that fits an 8-bit channel number and has to be accepted, next to 256
  // refused above.
  most.device.override_reply("?out/nachans", "=255\n");
  EXPECT_EQ(StimulatorDeviceType::query_num_channels(most.link), wire::Result<std::uint32_t>(255u));
}

TEST(StimulatorDeviceType, ConfiguresTheChosenChannelAlone) {
  vesk_test::LogCapture logs;
  Stimulator s;
  // Channel 1 is not the one being configured, so its refusal is logged as an error and the set-up
  // of channel 2 carries on.
  s.device.override_reply(">out/sampler/cha1/disable", "^Busy\n");
  ASSERT_TRUE(s.configure(2, {5, 6, 7}, 500, 9));

  std::vector<std::string> lines = s.device.received_lines();
  // Has to be an ASSERT, because the next statement indexes lines[6].
  ASSERT_EQ(lines.size(), 8u);
  // The probe is a binary line and would be unreadable in a failure message, so a correct one is
  // replaced by a word. A wrong one stays as it is and fails the comparison below.
  lines[6] = lines[6] == upload_line(2, {}, std::nullopt) ? "probe" : lines[6];
  // The order matters as well as the content: the other channel is switched off before the chosen
  // one is enabled, and the line length is known before the first samples line goes out.
  EXPECT_EQ(lines, (std::vector<std::string>{"?out/nachans\n", ">out/sampler/cha1/disable\n", ">out/sampler/cha2/enable\n",
                                             ">out/sampler/cha2/setinterval 500\n", ">out/cha2/setgainid 0\n",
                                             "?dev/maxlinelen\n", "probe", "?out/sampler/buffersize\n"}));
  EXPECT_TRUE(logs.contains(logger::Level::Error,
                            "Failed to disable output channel 1: QoSensorDeviceError(CommandResponse(\"Invalid command "
                            "response: ^Busy\\n\"))"))
      << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  // The probe appends nothing, but its reply carries the device's status, which gives the free
  // space before the first upload.
  EXPECT_TRUE(logs.contains(logger::Level::Info,
                            "Received initial_status from device SamplesStatus { oldest: 0, newest: 0, space: 4096 }"));
  EXPECT_EQ(s.type.analog_out_info(),
            "AnalogOutChannel(channel: 2, sampler_interval: 500, status: SamplesStatus(oldest: 0, newest: 0, space: "
            "4096), fill_request_in_flight: false, samples_action: Append, samples_generation: 9, initial_space: 4096, "
            "samples_cache_len: 3)");
  EXPECT_EQ(s.out().buffer_size, 4096u);
  EXPECT_EQ(s.out().max_line_len, 1000u);
  // The start's samples are cached and not yet sent: the eight lines above contain no upload but
  // the probe.
  EXPECT_EQ(s.cache(), (std::vector<std::int16_t>{5, 6, 7}));
  EXPECT_TRUE(s.device.analog_out(2)->enabled);

  // A failed step of the set-up leaves no channel.
  s.device.override_reply(">out/sampler/cha2/samples", "<OK\n");
  // The reply lacks the colon of "<OK:", so the probe fails. The channel set up by the earlier
  // successful call must be gone afterwards, not left in place with its old samples.
  EXPECT_EQ(s.configure(2), wire::Result<void>(wire::fail(response_error("Missing <OK: prefix: <OK"))));
  EXPECT_EQ(s.type.output_channel(), std::nullopt);
  EXPECT_EQ(s.type.analog_out_info(), std::nullopt);
}

// After a start without an output, both calls that handle samples must return success while doing
// nothing, since the device loop may still call them.
TEST(StimulatorDeviceType, WithoutAnOutputChannelEveryChannelIsDisabledAndSamplesHaveNoEffect) {
  Stimulator s;
  ASSERT_TRUE(s.configure(1, {1, 2, 3}));
  ASSERT_TRUE(s.type.configure_outputs(s.link, std::nullopt));
  EXPECT_FALSE(s.device.analog_out(1)->enabled);
  EXPECT_FALSE(s.device.analog_out(2)->enabled);
  // Counted after the disabling commands, so that what follows is measured alone: neither
  // accepting nor sending may put a line on the link.
  const std::size_t sent = s.device.received_lines().size();
  s.accept(SamplesAction::Replace, 1, 2, {4, 5});
  s.accept(SamplesAction::Append, 1, 2, {6});
  EXPECT_TRUE(s.send());
  EXPECT_EQ(s.device.received_lines().size(), sent);
  EXPECT_EQ(s.type.output_channel(), std::nullopt);
  EXPECT_TRUE(s.fill_requests().empty());
}

TEST(StimulatorDeviceType, EachLookupOfTheModelCodeStartsWithoutAnOutputChannel) {
  // A second stimulator, or the same one connected again, must not play what the first
  // was given: its type holds no channel, takes no samples and uploads nothing.
  Stimulator s;
  const auto first = device_type_for_product_code("KV-NUG");
  ASSERT_TRUE(first->configure_outputs(s.link, wire::StartAnalogOutChannel{1, 1000, {1, 2, 3}, 0, 1}));
  ASSERT_NE(first->analog_out_info(), std::nullopt);

  // The first type is still alive and holds a channel here, so state shared between lookups would
  // show in the second one.
  const auto next = device_type_for_product_code("KV-NUG");
  EXPECT_EQ(next->analog_out_info(), std::nullopt);
  const std::size_t sent = s.device.received_lines().size();
  ASSERT_TRUE(next->accept_analog_out_samples(s.link, {SamplesAction::Append, 1, 1, {4, 5}}));
  ASSERT_TRUE(next->send_analog_out_samples(s.link, s.events.first));
  EXPECT_EQ(s.device.received_lines().size(), sent);
  EXPECT_EQ(next->analog_out_info(), std::nullopt);
  EXPECT_TRUE(s.fill_requests().empty());
  // The first keeps its own.
  EXPECT_NE(first->analog_out_info(), std::nullopt);
}

// The sample rate follows from the interval, 500 us giving 2000 samples a second, so an interval
// of zero has no rate. The refusal must come before the first request, even the one for the
// channel count, and leave the sensor untouched.
TEST(StimulatorDeviceType, ASamplerIntervalOfZeroIsRefusedBeforeAnythingIsSent) {
  Stimulator s;
  EXPECT_EQ(s.configure(1, {1, 2, 3}, 0), wire::Result<void>(wire::fail(VeskError::InvalidParameters())));
  EXPECT_EQ(s.device.received_lines(), std::vector<std::string>{});
  EXPECT_EQ(s.type.output_channel(), std::nullopt);
  EXPECT_TRUE(s.send());
  EXPECT_TRUE(s.fill_requests().empty());
}

TEST(StimulatorDeviceType, ALineTooShortForOneSampleFailsTheConfiguration) {
  // Channel 1: command and marker 27 bytes, count and position 10 more.
  const struct {
    // An upload has 37 bytes besides its samples, and a sample takes 2. Thus 38 leaves one spare
    // byte and fits none, 39 fits one, 40 still one, and 1000 fits (1000 - 37) / 2 = 481. The
    // lengths of 37 and less check that the subtraction does not wrap to a huge number.
    std::uint32_t max_line_len;
    std::uint32_t per_upload;
  } cases[] = {{0, 0}, {37, 0}, {38, 0}, {39, 1}, {40, 1}, {1000, 481}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_line_len);
    EXPECT_EQ(samples_per_upload(1, c.max_line_len), c.per_upload);
    Stimulator s;
    s.device.override_reply("?dev/maxlinelen", fmt::format("={}\n", c.max_line_len));
    auto configured = s.configure(1, {1, 2, 3});
    if (c.per_upload == 0) {
      // The message gives both the length the device reported and the one needed, 27 + 10 + 2 = 39
      // bytes for channel 1.
      EXPECT_EQ(configured, wire::Result<void>(wire::fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::Other(fmt::format(
                                "Max line len {} of the stimulator is too short for output channel 1: an upload of one "
                                "sample needs 39 bytes",
                                c.max_line_len))))));
      EXPECT_EQ(s.type.output_channel(), std::nullopt);
      EXPECT_TRUE(uploads_received(s.device).empty());  // not even the probe
      continue;
    }
    ASSERT_TRUE(configured);
    ASSERT_TRUE(s.send());
    std::vector<Upload> uploads = uploads_received(s.device);
    uploads.erase(uploads.begin());  // the probe
    // Division rounded up: one sample per upload gives (3 + 1 - 1) / 1 = 3 uploads, and 481 per
    // upload gives 483 / 481 = 1.
    EXPECT_EQ(uploads.size(), (3 + c.per_upload - 1) / c.per_upload);
    EXPECT_EQ(joined_samples(uploads), (std::vector<std::int16_t>{1, 2, 3}));
    EXPECT_EQ(s.device.analog_out(1)->oversize_lines, 0u);
  }
}

TEST(StimulatorDeviceType, AReplaceIsCutIntoUploadsOfTheDevicesLineLength) {
  Stimulator s(stimulator_config(1000));
  // These two samples are never uploaded: the Replace drops them from the cache before the first
  // send().
  ASSERT_TRUE(s.configure(1, {9, 9}));
  s.accept(SamplesAction::Replace, 1, 2, ramp(1000));
  // Accepting a Replace changes the cache alone. The action stays Replace until the device has
  // taken the first upload of the new samples.
  EXPECT_EQ(s.out().samples_action, SamplesAction::Replace);
  ASSERT_TRUE(s.send());

  std::vector<Upload> uploads = uploads_received(s.device);
  ASSERT_EQ(uploads.size(), 4u);
  EXPECT_EQ(uploads[0].position, std::nullopt);  // the probe
  EXPECT_TRUE(uploads[0].samples.empty());
  // 1000 samples at 481 per line make 481 + 481 + 38. The first upload starts the buffer over at
  // position 0 and the others append with -1; a second 0 would overwrite what was just sent.
  const std::pair<std::size_t, std::int64_t> expected[] = {{481, 0}, {481, -1}, {38, -1}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(uploads[i + 1].samples.size(), expected[i].first);
    EXPECT_EQ(uploads[i + 1].position, expected[i].second);
  }
  uploads.erase(uploads.begin());
  EXPECT_EQ(joined_samples(uploads), ramp(1000));
  EXPECT_EQ(s.out().samples_action, SamplesAction::Append);
  // The batch exactly fills the buffer of 1000: the oldest index is 0, the newest 1000, and no
  // space is left.
  EXPECT_EQ(s.out().status, (SamplesStatus{0, 1000, 0}));
  EXPECT_TRUE(s.out().samples_cache.empty());
  EXPECT_EQ(s.device.analog_out(1)->oversize_lines, 0u);
  EXPECT_EQ(s.device.analog_out(1)->overflowed, 0u);

  // With nothing cached a round is one status poll, appending nothing.
  ASSERT_TRUE(s.send());
  uploads = uploads_received(s.device);
  // A status poll carries a position and no samples, which sets it apart from the probe, where the
  // position is missing.
  EXPECT_EQ(uploads.back().position, -1);
  EXPECT_TRUE(uploads.back().samples.empty());
  EXPECT_EQ(uploads.size(), 5u);
}

TEST(StimulatorDeviceType, ABatchLargerThanOneUploadRoundWaitsForTheNext) {
  // The device reports more free space than a count field can say.
  sim::QoSensorConfig config = stimulator_config(200000, 140000);
  Stimulator s(config);
  // The short interval is needed for the cache bound: 100 us means 10000 samples a second, and 60
  // seconds of that hold the whole batch. At the default 1000 us the cache would have dropped part
  // of the 100000 samples.
  ASSERT_TRUE(s.configure(1, {}, 100));
  s.accept(SamplesAction::Replace, 1, 1, ramp(100000));
  ASSERT_TRUE(s.send());
  EXPECT_EQ(s.device.analog_out(1)->written, 65535u);
  // One round sends 65535 samples and keeps 34465, which go out in the next round as an append.
  EXPECT_EQ(s.out().samples_cache.size(), 100000u - 65535u);
  ASSERT_TRUE(s.send());
  EXPECT_EQ(s.device.analog_out(1)->written, 100000u);
  std::vector<Upload> uploads = uploads_received(s.device);
  uploads.erase(uploads.begin());
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].position, 0);
  EXPECT_EQ(uploads[1].position, -1);
  EXPECT_EQ(joined_samples(uploads), ramp(100000));
}

// A sample may leave the cache when the device has confirmed its upload, and not before. The test
// fails either the first or the second upload of a batch and then sends again without a fault.
TEST(StimulatorDeviceType, SamplesOfAFailedUploadStayInTheCacheAndGoNextInOrder) {
  const std::pair<UploadFault, const char*> faults[] = {
      {UploadFault::WriteError, "write error"}, {UploadFault::NoReply, "no reply"}, {UploadFault::Refused, "refused"}};
  for (const auto& [fault, name] : faults) {
    for (std::size_t failing : {0u, 1u}) {
      SCOPED_TRACE(fmt::format("{} at upload {}", name, failing));
      Stimulator s;
      ASSERT_TRUE(s.configure(1, {}));
      s.accept(SamplesAction::Replace, 1, 1, ramp(1000));
      // The probe of configure() has no samples and is not numbered, so upload 0 is the first one
      // with samples.
      s.transport->fault_at(failing, fault);
      EXPECT_FALSE(s.send());
      // With the fault at upload 1, the first 481 samples were confirmed and 519 are left; with
      // the fault at upload 0, all 1000 are still there.
      EXPECT_EQ(s.out().samples_cache.size(), 1000u - 481u * failing);
      // A Replace that the device has not begun still starts from the buffer's start.
      EXPECT_EQ(s.out().samples_action, failing == 0 ? SamplesAction::Replace : SamplesAction::Append);
      ASSERT_TRUE(s.send());
      EXPECT_TRUE(s.out().samples_cache.empty());

      std::vector<Upload> uploads = uploads_received(s.device);
      uploads.erase(uploads.begin());
      // The failed line did not reach the device, so the received uploads must join to the ramp
      // with no gap and no repeat.
      EXPECT_EQ(joined_samples(uploads), ramp(1000));
      EXPECT_EQ(uploads.front().position, 0);
      for (std::size_t i = 1; i < uploads.size(); ++i) EXPECT_EQ(uploads[i].position, -1);
      EXPECT_EQ(s.device.analog_out(1)->written, 1000u);
      EXPECT_EQ(s.device.analog_out(1)->overflowed, 0u);
    }
  }
}

// Blanks are accepted around the whole reply and after the prefix, but not inside a field, so "10,
// 20" fails at the newest index. Both indexes are 64-bit and the space is 32-bit: 4294967295
// passes and 4294967296 is too large. There must be exactly three fields.
TEST(StimulatorDeviceType, TheStatusReplyIsParsedStrictly) {
  const struct {
    ResponseKind kind;
    std::string text;
    std::optional<SamplesStatus> status;
    // Compared when status is empty. The missing-prefix message quotes the reply without its line
    // end, while the messages for a wrong field count or reply kind quote it whole.
    std::string error;
  } cases[] = {
      {ResponseKind::Command, "<OK: 10,20,30\n", SamplesStatus{10, 20, 30}, ""},
      {ResponseKind::Command, "<OK:10,20,30\n", SamplesStatus{10, 20, 30}, ""},
      {ResponseKind::Command, " <OK:\t10,20,30 \r\n", SamplesStatus{10, 20, 30}, ""},
      {ResponseKind::Command, "<OK: 18446744073709551615,+2,4294967295\n",
       SamplesStatus{18446744073709551615u, 2, 4294967295u}, ""},
      {ResponseKind::Command, "<OK: 10, 20, 30\n", std::nullopt, "Invalid newest sample index: invalid digit found in string"},
      {ResponseKind::Command, "<OK: 10 ,20,30\n", std::nullopt, "Invalid oldest sample index: invalid digit found in string"},
      {ResponseKind::Command, "<OK: ,20,30\n", std::nullopt, "Invalid oldest sample index: cannot parse integer from empty string"},
      {ResponseKind::Command, "<OK: 10,20,4294967296\n", std::nullopt,
       "Invalid sample space count: number too large to fit in target type"},
      {ResponseKind::Command, "<OK: 10,20\n", std::nullopt, "Invalid samples status response: <OK: 10,20\n"},
      {ResponseKind::Command, "<OK: 10,20,30,40\n", std::nullopt, "Invalid samples status response: <OK: 10,20,30,40\n"},
      {ResponseKind::Command, "<OK:\n", std::nullopt, "Invalid samples status response: <OK:\n"},
      {ResponseKind::Command, "<10,20,30\n", std::nullopt, "Missing <OK: prefix: <10,20,30"},
      {ResponseKind::Command, "<OK 10,20,30\n", std::nullopt, "Missing <OK: prefix: <OK 10,20,30"},
      {ResponseKind::DeviceError, "^Line too long\n", std::nullopt, "Expected status response, got: ^Line too long\n"},
      {ResponseKind::Inquiry, "=1,2,3\n", std::nullopt, "Expected status response, got: =1,2,3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = StimulatorDeviceType::parse_samples_status(ReplyLine{c.kind, {c.text.begin(), c.text.end()}});
    if (c.status) {
      EXPECT_EQ(parsed, wire::Result<SamplesStatus>(*c.status));
    } else {
      EXPECT_EQ(parsed, wire::Result<SamplesStatus>(wire::fail(response_error(c.error))));
    }
  }
}

TEST(StimulatorDeviceType, ClientSamplesApplyByChannelAndGeneration) {
  vesk_test::LogCapture logs(logger::Level::Warn);
  Stimulator s;
  ASSERT_TRUE(s.configure(1, {1, 2}, 1000, 5));

  // An append is taken when its generation is equal to or newer than the channel's. Since a newer
  // one leaves the channel's generation as it was, later appends with 5 are still accepted.
  s.accept(SamplesAction::Append, 1, 5, {3});
  s.accept(SamplesAction::Append, 1, 7, {4});  // newer: appended, the generation stays
  EXPECT_EQ(s.cache(), (std::vector<std::int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(s.out().samples_generation, 5u);
  EXPECT_TRUE(logs.messages(logger::Level::Warn).empty());

  s.accept(SamplesAction::Append, 1, 4, {8});  // older
  s.accept(SamplesAction::Append, 2, 5, {8});  // another channel
  s.accept(SamplesAction::Replace, 2, 9, {8});  // another channel, without a log
  EXPECT_EQ(s.cache(), (std::vector<std::int16_t>{1, 2, 3, 4}));
  EXPECT_EQ(logs.messages(logger::Level::Warn),
            (std::vector<std::string>{
                "Received samples for channel 1 with generation 4, but current channel is 1 with generation 5. Ignoring.",
                "Received samples for channel 2 with generation 5, but current channel is 1 with generation 5. Ignoring."}));

  // A Replace may go back to an older generation; it starts the stimulus over.
  s.accept(SamplesAction::Replace, 1, 3, {6, 7});
  EXPECT_EQ(s.cache(), (std::vector<std::int16_t>{6, 7}));
  EXPECT_EQ(s.out().samples_generation, 3u);
  EXPECT_EQ(s.out().samples_action, SamplesAction::Replace);
  // Generation 4 was refused above while the channel was at 5. After the Replace set it to 3, the
  // same number counts as newer and is taken.
  s.accept(SamplesAction::Append, 1, 4, {8});
  EXPECT_EQ(s.cache(), (std::vector<std::int16_t>{6, 7, 8}));
}

// A request is made when less than 0.3 s of samples is cached after the upload, and asks for
// enough to reach 0.5 s. At 1000 samples a second the marks are 300 and 500, so 250 cached samples
// lead to a request for 500 - 250 = 250.
TEST(StimulatorDeviceType, OneFillRequestPerShortageAndGeneration) {
  // 1000 samples a second; the device takes 1000, so 250 stay cached.
  Stimulator s(stimulator_config(1000));
  ASSERT_TRUE(s.configure(1, ramp(1250), 1000, 4));
  ASSERT_TRUE(s.send());
  EXPECT_EQ(s.out().samples_cache.size(), 250u);
  EXPECT_EQ(s.fill_requests(), (std::vector<wire::event::FillAnalogOutSamples>{{kSerial, 1, 250}}));
  EXPECT_TRUE(s.out().fill_request_in_flight);
  // The shortage remains, but a request is already in flight, so further rounds must not repeat
  // it.
  ASSERT_TRUE(s.send());
  ASSERT_TRUE(s.send());
  EXPECT_TRUE(s.fill_requests().empty());

  // The answer clears the mark; the next shortage asks again.
  s.accept(SamplesAction::Append, 1, 4, ramp(10));
  EXPECT_FALSE(s.out().fill_request_in_flight);
  ASSERT_TRUE(s.send());
  // The device is still full, since its sampler was not started, so the 10 new samples stay
  // cached: 500 - 260 = 240.
  EXPECT_EQ(s.fill_requests(), (std::vector<wire::event::FillAnalogOutSamples>{{kSerial, 1, 240}}));

  // A new stimulus asks at once, although the last request is unanswered.
  s.accept(SamplesAction::Replace, 1, 5, ramp(100));
  ASSERT_TRUE(s.send());
  // The Replace restarts the buffer, so all 100 samples fit into the device and the cache is
  // empty, which asks for the full 500.
  EXPECT_EQ(s.fill_requests(), (std::vector<wire::event::FillAnalogOutSamples>{{kSerial, 1, 500}}));
  EXPECT_EQ(s.out().fill_request_generation, 5u);

  // 0.3 s or more cached: no request.
  s.accept(SamplesAction::Append, 1, 5, ramp(1200));
  ASSERT_TRUE(s.send());
  // The device has 900 of its 1000 places free after the 100 samples, takes 900 of the 1200 and
  // leaves 300, exactly at the mark, where no request is due.
  EXPECT_EQ(s.out().samples_cache.size(), 300u);
  ASSERT_TRUE(s.send());
  EXPECT_TRUE(s.fill_requests().empty());

  // A request that cannot be queued fails the round.
  Stimulator closed;
  ASSERT_TRUE(closed.configure(1, {}, 1000));
  // Assigning another channel's receiver destroys the original one, so the sender has nobody left
  // to deliver to. The empty cache makes a request due in this round.
  closed.events.second = util::channel<wire::ServerEvent>().second;
  EXPECT_EQ(closed.send(), wire::Result<void>(wire::fail(VeskError::WebsocketError())));
}

TEST(StimulatorDeviceType, TheClientFedCacheIsBounded) {
  vesk_test::LogCapture logs(logger::Level::Warn);
  Stimulator s;
  // 500 us: 2000 samples a second, 120000 samples in 60 s.
  ASSERT_TRUE(s.configure(2, ramp(100000), 500, 1));
  // 100000 + 30000 samples exceed the bound by 10000. The appended ramp continues the first, so a
  // cache equal to ramp(120000) shows that the end of the new batch was dropped and the older
  // samples kept.
  s.accept(SamplesAction::Append, 2, 1, ramp(30000, 100000));
  EXPECT_EQ(s.cache(), ramp(120000));
  s.accept(SamplesAction::Replace, 2, 2, ramp(130000));
  EXPECT_EQ(s.cache(), ramp(120000));
  EXPECT_EQ(logs.messages(logger::Level::Warn),
            (std::vector<std::string>{"Output channel 2 dropped 10000 samples: its cache holds at most 120000 samples",
                                      "Output channel 2 dropped 10000 samples: its cache holds at most 120000 samples"}));

  // A slow channel still holds one upload round.
  logs.clear();
  ASSERT_TRUE(s.configure(1, ramp(70000), 1'000'000, 1));
  // At one sample a second, 60 seconds would be just 60 samples, so the bound is raised to a full
  // round of 65535, and 70000 - 65535 = 4465 are dropped. The samples that come with a start are
  // bounded like later ones.
  EXPECT_EQ(s.out().samples_cache.size(), kMaxSamplesPerRound);
  EXPECT_EQ(logs.messages(logger::Level::Warn),
            (std::vector<std::string>{"Output channel 1 dropped 4465 samples: its cache holds at most 65535 samples"}));
}

TEST(StimulatorDeviceType, ALongPlayReachesTheDeviceWholeAndInOrder) {
  // 1000 samples a second into a buffer of 2048; the client answers every fill request
  // with the next samples of one long ramp.
  Stimulator s(stimulator_config(2048));
  // Index of the next ramp sample to hand out. It starts at 1500 because the start below already
  // carries that many, and it must grow with each answer to keep the stream free of gaps.
  std::int64_t generated = 1500;
  ASSERT_TRUE(s.configure(1, ramp(1500), 1000, 3));
  ASSERT_TRUE(s.send());
  // Past the sampler's prepare time.
  ASSERT_TRUE(s.link.comms().send_command(fmt::format(">in/sampler/start {}\n", (s.bus.frame_number() + 200) % 2048)));

  std::size_t requests = 0;
  // 3000 rounds of 10 ms are 30 seconds, or about 30000 samples at this rate. The count expected
  // below is lower, since playing begins after the prepare time.
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    s.clock.sleep(10ms);
    ASSERT_TRUE(s.send());
    for (const auto& fill : s.fill_requests()) {
      ++requests;
      s.accept(SamplesAction::Append, 1, 3, ramp(fill.num_samples, generated));
      generated += fill.num_samples;
    }
    (void)s.link.comms().poll_device();
    for (const DataLine& line : s.link.comms().data_line_queue()) ASSERT_FALSE(line_text(line).starts_with("&uunderflow"));
    // Emptied in each round, so that the next check sees new lines alone and the queue does not
    // grow over the whole play.
    s.link.comms().data_line_queue().clear();
  }

  const sim::AnalogOutTruth truth = *s.device.analog_out(1);
  EXPECT_EQ(truth.underflows, 0u);
  EXPECT_EQ(truth.overflowed, 0u);
  EXPECT_EQ(truth.oversize_lines, 0u);
  EXPECT_GE(truth.played.size(), 29000u);
  EXPECT_GT(requests, 10u);
  EXPECT_EQ(truth.played, ramp(truth.played.size()));
  // What the device received is everything generated except the samples still in the cache, so
  // nothing was lost between the client's answers and the uploads.
  EXPECT_EQ(joined_samples(uploads_received(s.device)), ramp(static_cast<std::size_t>(generated) - s.out().samples_cache.size()));
}

// Here the bad interval goes through the whole sensor record: the refusal of configure_outputs
// must stop the start and reach the client as an error in DeviceInfo.
TEST(StimulatorDeviceType, AStartWithAnOutputIntervalOfZeroShowsInvalidParametersAndAsksForNoSamples) {
  vesk_test::QoRig rig;
  vesk_test::RiggedSensor& s =
      rig.add_sensor(rig.add_bus(1, 100), stimulator_config(), 1, device_type_for_product_code("KV-NUG"));
  ASSERT_TRUE(rig.barrier.start_new_generation({kSerial}));
  wire::command::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(kSerial));
  start.sensors.back().analog_out_channel = wire::StartAnalogOutChannel{1, 0, ramp(1500), 0, 3};
  s.send(start);
  // Keeps the error field of every DeviceInfo event, empty ones included, so the check of the last
  // entry also shows that the error was not cleared again.
  std::vector<std::optional<std::string>> shown;
  std::size_t fills = 0;
  // More passes than the start needs, to give a repeated error or a late fill request time to
  // appear.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(s.pass());
    for (auto& event : s.take_events()) {
      if (const auto* info = std::get_if<wire::DeviceInfo>(event.ok_event())) shown.push_back(info->error);
      fills += std::holds_alternative<wire::event::FillAnalogOutSamples>(*event.ok_event());
    }
  }
  // Shown once; the start goes no further.
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), "InvalidParameters");
  EXPECT_EQ(std::count(shown.begin(), shown.end(), std::optional<std::string>("InvalidParameters")), 1);
  EXPECT_EQ(s.sensor->error_count(), 1u);
  EXPECT_EQ(fills, 0u);
  EXPECT_FALSE(s.sensor->sampling());
  EXPECT_FALSE(s.device.sampling());
  EXPECT_FALSE(s.device.analog_out(1)->enabled);
}

TEST(StimulatorDeviceType, AStimulusPlaysThroughTheSensorRecordUntilTheClientStopsFeedingIt) {
  // The record's own hooks: the start configures the channel and sends its samples,
  // the command pass takes the client's answers, each pass of the device loop uploads
  // what is queued, and the data lines report the underflow.
  namespace cmd = wire::command;
  vesk_test::LogCapture logs(logger::Level::Warn);
  vesk_test::QoRig rig;
  sim::QoSensorConfig config = stimulator_config(2048);
  config.input_channels = 1;
  vesk_test::RiggedSensor& s = rig.add_sensor(rig.add_bus(1, 100), config, 1, device_type_for_product_code("KV-NUG"));
  ASSERT_TRUE(rig.barrier.start_new_generation({kSerial}));
  cmd::StartSampling start;
  start.sensors.push_back(vesk_test::start_entry(kSerial));
  start.sensors.back().analog_out_channel = wire::StartAnalogOutChannel{1, 1000, ramp(1500), 0, 3};
  s.send(start);

  std::int64_t generated = 1500;
  std::size_t unanswered = 0;
  // Runs passes of the device loop and handles the fill requests they emit. With answer false the
  // requests are counted and dropped, and generated stands still, so it remains the number of
  // samples the client has supplied.
  const auto rounds = [&](int count, bool answer) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(s.pass());
      for (auto& event : s.take_events()) {
        const auto* fill = std::get_if<wire::event::FillAnalogOutSamples>(event.ok_event());
        if (fill == nullptr) continue;
        if (!answer) {
          ++unanswered;
          continue;
        }
        s.send(cmd::AnalogOutSamples{kSerial, 1, ramp(fill->num_samples, generated), 3});
        generated += fill->num_samples;
      }
    }
  };
  rounds(300, true);
  ASSERT_TRUE(s.sensor->sampling());
  EXPECT_TRUE(logs.messages(logger::Level::Warn).empty()) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
  // The start gave 1500 samples and a request asks for at most 500, so more than 3000 means at
  // least four requests were made and answered.
  EXPECT_GT(generated, 3000);

  // Unanswered, the service asks once and the device runs dry after the last sample.
  rounds(400, false);
  // The unanswered request stays in flight, and that blocks a second one for the same generation
  // however long the shortage lasts.
  EXPECT_EQ(unanswered, 1u);
  const sim::AnalogOutTruth truth = *s.device.analog_out(1);
  EXPECT_EQ(truth.underflows, 1u);
  // The device must play what it was given to the last sample before it runs dry.
  EXPECT_EQ(truth.played, ramp(static_cast<std::size_t>(generated)));
  // Samples count from 0, so the first one missing has the index generated. The text stops at the
  // status values, which depend on when the report is read.
  const std::string underflow = fmt::format(
      "QoSensor ({}) underflow on channel 1 at sample {}. Info: AnalogOutChannel(channel: 1, sampler_interval: 1000, "
      "status: SamplesStatus(oldest: ",
      kSerial, generated);
  const auto warns = logs.messages(logger::Level::Warn);
  EXPECT_EQ(std::count_if(warns.begin(), warns.end(), [&](const std::string& m) { return m.starts_with(underflow); }), 1)
      << fmt::format("{}", fmt::join(logs.lines(), "\n"));
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor::devices
