// A sampling Qo sensor on its real transport over a faulty USB link: stalled
// endpoints, transfers that fail and lose their bytes inside a line or a frame,
// zero-length completions. What the client gets must be whole samples with their exact
// values, and no Error records for what the link did.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "qo_sensor_rig.h"
#include "support/log_capture.h"
#include "wire/command.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using vesk_test::binary_sample_values;
using vesk_test::QoRig;
using vesk_test::RiggedSensor;
using vesk_test::start_entry;
using vesk_test::text_sample_values;
namespace sim = vesk_test::simulators;

constexpr const char* kFaultyLinkSerial = "QO-KOR-000001";

sim::QoSensorConfig faulty_link_device(sim::SampleFormat format = sim::SampleFormat::Text, std::uint16_t per_frame = 10) {
  return vesk_test::streaming_sensor(kFaultyLinkSerial, format, per_frame);
}

// The id of the start every SamplingOnUsb is started with.
constexpr backend::StartId kStartId = 11;

// One sensor on the fake library, sampling every 1 ms.
struct SamplingOnUsb {
  explicit SamplingOnUsb(sim::QoSensorConfig config = faulty_link_device()) : a(rig.add_sensor_on_usb(bus, std::move(config), 0)) {
    EXPECT_TRUE(rig.barrier.start_new_generation({kFaultyLinkSerial}));
    wire::command::StartSampling start;
    start.sensors.push_back(start_entry(kFaultyLinkSerial));
    start.start_id = kStartId;
    a.send(std::move(start));
    passes(20);
  }

  void passes(int n) {
    for (int i = 0; i < n; ++i) {
      a.pass();
      for (auto& e : a.take_events()) events.push_back(std::move(e));
    }
  }

  QoRig rig;
  sim::SimulatedUsbBus& bus = rig.add_bus(1, 10);
  RiggedSensor& a;
  std::vector<wire::ServerEvent> events;
};

std::size_t count_messages_containing(const std::vector<std::string>& messages, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

// Values that count up by one, with at most `missing` of them left out in one gap.
template <class T>
void expect_counting_with_one_gap_over_usb(const std::vector<T>& values, std::size_t missing) {
  ASSERT_FALSE(values.empty());
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const auto step = static_cast<T>(values[i] - values[i - 1]);
    if (step == 1) continue;
    ++gaps;
    EXPECT_GE(step, 2) << "at " << i << ": " << values[i - 1] << " then " << values[i];
    EXPECT_LE(static_cast<std::size_t>(step - 1), missing) << "at " << i;
  }
  EXPECT_EQ(gaps, 1u);
}

TEST(QoSensorOnAFaultyLink, AStalledEndpointIsClearedAndSamplingGoesOnWithoutALostSample) {
  SamplingOnUsb s;
  vesk_test::LogCapture logs(logger::Level::Warn);
  s.a.device.stall_endpoint(sim::kQoBulkInEndpoint);
  s.passes(20);
  s.a.device.stall_endpoint(sim::kQoBulkOutEndpoint);
  s.a.send(wire::command::ConfigureDevice{kFaultyLinkSerial, 1000, std::nullopt});
  s.passes(20);

  EXPECT_EQ(s.a.device.halts_cleared(), 2u);
  EXPECT_TRUE(s.a.sensor->sampling());
  EXPECT_TRUE(s.a.device.sampling());
  const auto values = text_sample_values(s.events);
  EXPECT_GT(values.size(), 400u);
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i);
  EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{});
  EXPECT_EQ(count_messages_containing(logs.messages(logger::Level::Warn), "stalled; its halt was cleared"), 2u);
  EXPECT_EQ(s.a.sensor->error_count(), 0u);
}

// A stall can end a transfer after some of its bytes: they are part of the stream, and
// the bytes after the cleared halt follow them.
TEST(QoSensorOnAFaultyLink, AStallInMidTransferLosesNoSampleAndJoinsNoLines) {
  const struct {
    const char* what;
    sim::SampleFormat format;
    std::uint16_t per_frame;
    std::uint64_t into;  // bytes into the next line or frame where the transfer stalls
  } cases[] = {
      {"text, mid-line", sim::SampleFormat::Text, 1, 3},
      {"binary, mid-frame", sim::SampleFormat::Binary, 10, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SamplingOnUsb s(faulty_link_device(c.format, c.per_frame));
    vesk_test::LogCapture logs(logger::Level::Warn);
    s.a.device.stall_in_at(s.a.device.bytes_read() + c.into);
    s.passes(50);

    EXPECT_EQ(s.a.device.halts_cleared(), 1u);
    if (c.format == sim::SampleFormat::Text) {
      const auto values = text_sample_values(s.events);
      ASSERT_GT(values.size(), 400u);
      for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i);
    } else {
      const auto values = binary_sample_values(s.events);
      ASSERT_GT(values.size(), 400u);
      for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i);
    }
    EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{});
    EXPECT_EQ(s.a.sensor->error_count(), 0u);
    EXPECT_EQ(s.a.sensor->device().comms().lost_transfers(), 0u);
  }
}

TEST(QoSensorOnAFaultyLink, ALostTransferNeverJoinsTwoLinesOrFramesIntoOneSample) {
  const struct {
    const char* what;
    sim::SampleFormat format;
    std::uint16_t per_frame;
    std::uint64_t into;  // bytes into the next line or frame where the lost transfer begins
    std::size_t length;
    sim::UsbStatus status;
    std::size_t missing;  // samples lost at most
  } cases[] = {
      {"text, mid-line", sim::SampleFormat::Text, 1, 3, 4, sim::UsbStatus::TransferError, 2},
      {"text, across three lines", sim::SampleFormat::Text, 1, 5, 20, sim::UsbStatus::Babble, 5},
      {"binary, mid-frame", sim::SampleFormat::Binary, 10, 13, 10, sim::UsbStatus::TransferError, 20},
      {"binary, inside a header", sim::SampleFormat::Binary, 10, 2, 30, sim::UsbStatus::TransferError, 30},
      {"binary frames of one sample", sim::SampleFormat::Binary, 1, 4, 9, sim::UsbStatus::Babble, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SamplingOnUsb s(faulty_link_device(c.format, c.per_frame));
    vesk_test::LogCapture logs(logger::Level::Warn);
    // The read so far ended on a unit's boundary; the transfer after it fails.
    s.a.device.lose_transfer_at(s.a.device.bytes_read() + c.into, c.length, c.status);
    s.passes(50);

    if (c.format == sim::SampleFormat::Text) {
      expect_counting_with_one_gap_over_usb(text_sample_values(s.events), c.missing);
    } else {
      expect_counting_with_one_gap_over_usb(binary_sample_values(s.events), c.missing);
    }
    EXPECT_TRUE(s.a.sensor->sampling());
    EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{});
    EXPECT_EQ(count_messages_containing(logs.messages(logger::Level::Warn), "lost the bytes of a failed transfer"), 1u);
    EXPECT_EQ(s.a.sensor->error_count(), 0u);
    EXPECT_EQ(s.a.sensor->device().comms().lost_transfers(), 1u);
  }
}

// A binary stream with no frame to resynchronise at after a gap is started anew, alone:
// the client sees the gap once, then the new run as a new start (sampling again, its
// own start record), and nothing unreadable as a sample.
TEST(QoSensorOnAFaultyLink, ABinaryStreamThatCannotBeResynchronisedStartsAnewAlone) {
  const struct {
    const char* what;
    bool junk;     // the device sends more junk than a frame could hide in, then frames
    bool garbled;  // its frames stay unreadable until the sampler starts again
  } cases[] = {
      {"frames unreadable until restarted", false, true},
      {"junk after the gap", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SamplingOnUsb s(faulty_link_device(sim::SampleFormat::Binary, 10));
    (void)s.a.take_responses();
    vesk_test::LogCapture logs(logger::Level::Warn);
    if (c.garbled) s.a.device.garble_frames_after_lost_transfer();
    s.a.device.lose_transfer_at(s.a.device.bytes_read() + 13, 10);
    if (c.junk) s.a.device.inject_output(std::string(12000, 'x'));
    s.passes(500);  // 8 KiB of unreadable frames come in about 3 s

    const auto runs = s.a.device.sampler_runs();
    ASSERT_EQ(runs.size(), 2u);
    ASSERT_TRUE(runs[1].started);
    EXPECT_TRUE(s.a.sensor->sampling());

    // The gap shown once, the old run's samples before it and the new run's after it.
    const auto shown_at = std::find_if(s.events.begin(), s.events.end(), [](const wire::ServerEvent& e) {
      const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event());
      return info && info->error;
    });
    ASSERT_NE(shown_at, s.events.end());
    const auto& gap = std::get<wire::DeviceInfo>(*shown_at->ok_event());
    EXPECT_EQ(*gap.error, "Sample stream lost after a failed USB transfer; sampling restarted");
    EXPECT_FALSE(gap.sampling);
    const std::vector<wire::ServerEvent> before(s.events.begin(), shown_at);
    const std::vector<wire::ServerEvent> after(shown_at + 1, s.events.end());
    const auto old_values = binary_sample_values(before);
    for (std::size_t i = 0; i < old_values.size(); ++i) ASSERT_EQ(old_values[i], i);
    const auto sampling_again = std::find_if(after.begin(), after.end(), [](const wire::ServerEvent& e) {
      const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event());
      return info && info->sampling;
    });
    ASSERT_NE(sampling_again, after.end());
    EXPECT_EQ(binary_sample_values({after.begin(), sampling_again}), std::vector<std::uint16_t>{});
    const auto new_values = binary_sample_values(after);
    ASSERT_GT(new_values.size(), 100u);
    for (std::size_t i = 0; i < new_values.size(); ++i) ASSERT_EQ(new_values[i], i);
    for (const auto& e : after) {
      const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event());
      EXPECT_FALSE(info && info->error) << *info->error;
    }

    // The new run's start record, placed where the simulator began it, for the start it
    // restarts.
    const auto responses = s.a.take_responses();
    ASSERT_EQ(responses.size(), 1u);
    const auto* started = std::get_if<backend::sensor_response::StartedQo>(&responses[0]);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->start_id, kStartId);
    EXPECT_EQ(started->sof_start_frame, runs[1].start_frame);
    EXPECT_LE(std::chrono::abs(started->qo_sync_info.usbsync_at - runs[1].started_at), std::chrono::milliseconds(1));

    EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{});
    EXPECT_EQ(count_messages_containing(logs.messages(logger::Level::Warn), "lost the bytes of a failed transfer"), 1u);
    EXPECT_EQ(count_messages_containing(logs.messages(logger::Level::Warn), "restarting its sample stream"), 1u);
    EXPECT_EQ(s.a.sensor->error_count(), 0u);
  }
}

// The sampling state of every DeviceInfo among `events`, and whether any showed an error.
struct RecordsSeen {
  std::vector<bool> sampling;
  std::vector<std::string> errors;
};

RecordsSeen records_in(const std::vector<wire::ServerEvent>& events) {
  RecordsSeen seen;
  for (const auto& e : events) {
    const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event());
    if (!info) continue;
    seen.sampling.push_back(info->sampling);
    if (info->error) seen.errors.push_back(*info->error);
  }
  return seen;
}

// Values that count up from 0, each once, in order; a lost transfer may leave one gap of
// at most `missing`, and the stop may cut the tail.
template <class T>
void expect_in_order_with_at_most_one_gap(const std::vector<T>& values, std::size_t missing) {
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values[0], 0u);
  std::size_t gaps = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const auto step = static_cast<std::size_t>(values[i] - values[i - 1]);
    if (step == 1) continue;
    ++gaps;
    EXPECT_GE(step, 2u) << "at " << i << ": " << values[i - 1] << " then " << values[i];
    EXPECT_LE(step - 1, missing) << "at " << i;
  }
  EXPECT_LE(gaps, 1u);
}

// A lost transfer or reply around a stop: the stop still stops, nothing is shown as an
// error, and the next start samples at once.
TEST(QoSensorOnAFaultyLink, ALostTransferOrReplyAtAStopCostsNeitherTheStopNorTheNextStart) {
  const struct {
    const char* what;
    sim::SampleFormat format;
    std::function<void(sim::SimulatedQoSensor&)> fault;
    std::size_t missing;
  } cases[] = {
      {"a transfer lost in the binary stream's last frames", sim::SampleFormat::Binary,
       [](sim::SimulatedQoSensor& d) { d.lose_transfer_at(d.bytes_read() + 13, 10); }, 20},
      {"a transfer lost in the text stream's last lines", sim::SampleFormat::Text,
       [](sim::SimulatedQoSensor& d) { d.lose_transfer_at(d.bytes_read() + 3, 4); }, 2},
      {"the stop's reply lost on the link, binary", sim::SampleFormat::Binary,
       [](sim::SimulatedQoSensor& d) { d.lose_reply_transfer(">in/sampler/stop"); }, 0},
      {"the stop's reply lost on the link, text", sim::SampleFormat::Text,
       [](sim::SimulatedQoSensor& d) { d.lose_reply_transfer(">in/sampler/stop"); }, 0},
      {"the stop's reply never sent", sim::SampleFormat::Binary,
       [](sim::SimulatedQoSensor& d) { d.drop_next_replies(1); }, 0},
      {"neither stop answered, the stream stopped", sim::SampleFormat::Text,
       [](sim::SimulatedQoSensor& d) { d.drop_next_replies(2); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SamplingOnUsb s(faulty_link_device(c.format, 10));
    vesk_test::LogCapture logs(logger::Level::Warn);
    s.passes(30);
    c.fault(s.a.device);
    s.a.send(wire::command::StopSampling{});
    s.passes(300);

    EXPECT_FALSE(s.a.sensor->sampling());
    EXPECT_FALSE(s.a.device.sampling());
    const RecordsSeen stopped = records_in(s.events);
    ASSERT_FALSE(stopped.sampling.empty());
    EXPECT_FALSE(stopped.sampling.back());
    if (c.format == sim::SampleFormat::Text) {
      expect_in_order_with_at_most_one_gap(text_sample_values(s.events), c.missing);
    } else {
      expect_in_order_with_at_most_one_gap(binary_sample_values(s.events), c.missing);
    }

    // The next start: sampling within a second, every sample of the new run.
    const std::vector<wire::ServerEvent> first_run = std::move(s.events);
    s.events.clear();
    EXPECT_TRUE(s.rig.barrier.start_new_generation({kFaultyLinkSerial}));
    wire::command::StartSampling start;
    start.sensors.push_back(start_entry(kFaultyLinkSerial));
    s.a.send(std::move(start));
    const util::Instant start_sent = s.rig.clock.now();
    while (s.a.device.sampler_runs().size() < 2 || binary_sample_values(s.events).size() +
                                                        text_sample_values(s.events).size() < 10) {
      ASSERT_LT(s.rig.clock.now() - start_sent, std::chrono::seconds(1));
      s.passes(1);
    }
    s.passes(50);
    EXPECT_TRUE(s.a.sensor->sampling());
    if (c.format == sim::SampleFormat::Text) {
      expect_in_order_with_at_most_one_gap(text_sample_values(s.events), 0);
    } else {
      expect_in_order_with_at_most_one_gap(binary_sample_values(s.events), 0);
    }
    EXPECT_EQ(records_in(first_run).errors, std::vector<std::string>{});
    EXPECT_EQ(records_in(s.events).errors, std::vector<std::string>{});
    EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{});
    EXPECT_EQ(s.a.sensor->error_count(), 0u);
  }
}

// A new period given while sampling takes effect at the next start: until then the
// samples keep the running sampler's period, and DeviceInfo tells that one.
TEST(QoSensorSampling, APeriodGivenWhileSamplingShowsOnlyOnceItTakesEffect) {
  SamplingOnUsb s;
  ASSERT_TRUE(s.a.sensor->sampling());
  s.events.clear();
  s.a.send(wire::command::ConfigureDevice{kFaultyLinkSerial, 5000, std::nullopt});
  s.passes(20);
  const auto periods_told = [&] {
    std::vector<std::pair<bool, std::optional<std::uint32_t>>> told;
    for (const auto& e : s.events) {
      if (const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event())) told.emplace_back(info->sampling, info->sample_period_us);
    }
    s.events.clear();
    return told;
  };
  using Told = std::vector<std::pair<bool, std::optional<std::uint32_t>>>;
  EXPECT_EQ(periods_told(), (Told{{true, 1000u}}));
  EXPECT_EQ(s.a.sensor->sample_period_us(), std::optional<std::uint32_t>(1000));
  ASSERT_EQ(s.a.device.sampler_runs().size(), 1u);
  EXPECT_EQ(s.a.device.sampler_runs()[0].interval_us, 1000u);

  s.a.send(wire::command::StopSampling{});
  s.passes(20);
  EXPECT_EQ(periods_told(), (Told{{false, 5000u}}));
}

// One reply lost on the link fails its own request at most: the reply after it is whole.
TEST(QoSensorOnAFaultyLink, AReplyLostOnTheLinkFailsOnlyItsOwnRequest) {
  QoRig rig;
  RiggedSensor& a = rig.add_sensor_on_usb(rig.add_bus(1, 10), faulty_link_device(), 0);
  vesk_test::LogCapture logs(logger::Level::Warn);
  const auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) a.pass();
  };

  // A command fails once; the next is answered.
  a.device.lose_reply_transfer(">in/sampler/setinterval");
  a.send(wire::command::ConfigureDevice{kFaultyLinkSerial, 2000, std::nullopt});
  a.send(wire::command::ConfigureDevice{kFaultyLinkSerial, 500, std::nullopt});
  passes(400);
  EXPECT_EQ(a.sensor->error_count(), 1u);
  EXPECT_EQ(a.sensor->sample_period_us(), std::optional<std::uint32_t>(500));
  EXPECT_EQ(a.device.sample_interval_us(), std::optional<std::uint32_t>(500));
  const RecordsSeen seen = records_in(a.take_events());
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_NE(seen.errors[0].find("SensorReadTimeout"), std::string::npos) << seen.errors[0];

  // An inquiry is answered at its second attempt.
  a.device.lose_reply_transfer("?dev/usbsync");
  a.send(wire::command::CheckStatus{});
  passes(400);
  EXPECT_TRUE(a.sensor->running());
  EXPECT_EQ(a.sensor->error_count(), 0u);
  EXPECT_EQ(count_messages_containing(logs.messages(logger::Level::Warn), "inquiry timed-out, retrying"), 1u);
  EXPECT_EQ(a.sensor->device().comms().lost_transfers(), 2u);
}

// A transfer lost before a binary run's first frame: the run is read by its frames from
// the start, and a newline in a frame's header is taken for no line's end.
TEST(QoSensorOnAFaultyLink, ATransferLostBeforeABinaryRunsFirstFrameCostsOnlyItsOwnSamples) {
  const struct {
    const char* what;
    std::size_t unit;  // 0: the start line, 1: the first frame
    std::size_t byte;
    std::size_t length;
    std::size_t missing;
  } cases[] = {
      {"the start line", 0, 0, 64, 0},
      {"the start line's head", 0, 0, 10, 0},
      {"inside the first frame", 1, 3, 10, 10},
      {"the first frame's header", 1, 0, 4, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QoRig rig;
    RiggedSensor& a = rig.add_sensor_on_usb(rig.add_bus(1, 10), faulty_link_device(sim::SampleFormat::Binary, 10), 0);
    vesk_test::LogCapture logs(logger::Level::Warn);
    a.device.lose_transfer_in_next_run(c.unit, c.byte, c.length);
    EXPECT_TRUE(rig.barrier.start_new_generation({kFaultyLinkSerial}));
    wire::command::StartSampling start;
    start.sensors.push_back(start_entry(kFaultyLinkSerial));
    a.send(std::move(start));
    std::vector<wire::ServerEvent> events;
    for (int i = 0; i < 100; ++i) {
      a.pass();
      for (auto& e : a.take_events()) events.push_back(std::move(e));
    }

    const auto values = binary_sample_values(events);
    EXPECT_GT(values.size(), 500u);
    if (c.missing == 0) {
      for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i);
    } else {
      ASSERT_FALSE(values.empty());
      EXPECT_EQ(values[0], c.missing);
      for (std::size_t i = 1; i < values.size(); ++i) ASSERT_EQ(values[i], values[i - 1] + 1) << "at " << i;
    }
    EXPECT_TRUE(a.sensor->sampling());
    EXPECT_EQ(a.sensor->device().comms().lost_transfers(), 1u);
    EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{});
    EXPECT_EQ(records_in(events).errors, std::vector<std::string>{});
    EXPECT_EQ(a.sensor->error_count(), 0u);
  }
}

TEST(QoSensorOnAFaultyLink, ZeroLengthCompletionsLoseNothing) {
  SamplingOnUsb s;
  s.a.device.zero_length_reads(30);
  s.passes(40);
  const auto values = text_sample_values(s.events);
  EXPECT_GT(values.size(), 300u);
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], i);
  EXPECT_EQ(s.a.sensor->error_count(), 0u);
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
