// A sampling Qo sensor on its real transport over a faulty USB link: stalled
// endpoints, transfers that fail and lose their bytes inside a line or a frame,
// zero-length completions. What the client gets must be whole samples with their exact
// values, and no Error records for what the link did.
#include <gtest/gtest.h>

#include <algorithm>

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

// One sensor on the fake library, sampling every 1 ms.
struct SamplingOnUsb {
  explicit SamplingOnUsb(sim::QoSensorConfig config = faulty_link_device()) : a(rig.add_sensor_on_usb(bus, std::move(config), 0)) {
    EXPECT_TRUE(rig.barrier.start_new_generation({kFaultyLinkSerial}));
    wire::command::StartSampling start;
    start.sensors.push_back(start_entry(kFaultyLinkSerial));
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
    EXPECT_EQ(s.a.sensor->comms().lost_transfers(), 1u);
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

    // The new run's start record, placed where the simulator began it.
    const auto responses = s.a.take_responses();
    ASSERT_EQ(responses.size(), 1u);
    const auto* started = std::get_if<vesk::sensor_response::StartedQo>(&responses[0]);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->sof_start_frame, runs[1].start_frame);
    EXPECT_LE(std::chrono::abs(started->qo_sync_info.usbsync_at - runs[1].started_at), std::chrono::milliseconds(1));

    EXPECT_EQ(logs.messages(logger::Level::Error), std::vector<std::string>{});
    EXPECT_EQ(count_messages_containing(logs.messages(logger::Level::Warn), "lost the bytes of a failed transfer"), 1u);
    EXPECT_EQ(count_messages_containing(logs.messages(logger::Level::Warn), "restarting its sample stream"), 1u);
    EXPECT_EQ(s.a.sensor->error_count(), 0u);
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
