// A sampling Qo sensor whose stream falls silent while USB still answers: a firmware
// hang, or a start answered "<OK" whose sampler never runs. The client must see it as
// an error of the sensor within a few sample periods (2 s at least); slow streams that
// still send are left alone.
#include <gtest/gtest.h>

#include <functional>

#include "qo_sensor_rig.h"
#include "wire/command.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using vesk_test::QoRig;
using vesk_test::RiggedSensor;
namespace sim = vesk_test::simulators;

constexpr const char* kSilentSerial = "QO-KOR-000001";

struct StartedSilent {
  StartedSilent(sim::QoSensorConfig config, std::uint32_t period_us, const std::function<void(sim::SimulatedQoSensor&)>& knob)
      : a(rig.add_sensor(rig.add_bus(1, 10), std::move(config), 0)) {
    if (knob) knob(a.device);
    EXPECT_TRUE(rig.barrier.start_new_generation({kSilentSerial}));
    wire::command::StartSampling start;
    start.sensors.push_back(vesk_test::start_entry(kSilentSerial, period_us));
    a.send(std::move(start));
  }

  // The errors shown in DeviceInfo over `duration` of passes, with when each came.
  std::vector<std::pair<util::Duration, std::string>> errors_over(util::Duration duration) {
    std::vector<std::pair<util::Duration, std::string>> shown;
    const util::Instant from = rig.clock.now();
    while (rig.clock.now() - from < duration) {
      if (!a.pass()) break;  // the loop is over
      for (auto& e : a.take_events()) {
        const auto* info = std::get_if<wire::DeviceInfo>(e.ok_event());
        if (info && info->error) shown.emplace_back(rig.clock.now() - from, *info->error);
      }
    }
    return shown;
  }

  QoRig rig;
  RiggedSensor& a;
};

sim::QoSensorConfig silent_stream_device(sim::SampleFormat format = sim::SampleFormat::Text, std::uint16_t per_frame = 10) {
  return vesk_test::streaming_sensor(kSilentSerial, format, per_frame);
}

TEST(SilentStream, ASamplerSilentAfterItsStartRecordIsAnErrorOnceEveryTwoSeconds) {
  StartedSilent s(silent_stream_device(), 1000, nullptr);
  // Its start record, then nothing: a sampler that started and then hung.
  for (bool recorded = false; !recorded;) {
    ASSERT_TRUE(s.a.pass());
    for (const auto& r : s.a.take_responses()) recorded |= std::holds_alternative<backend::sensor_response::StartedQo>(r);
  }
  s.a.device.hang_firmware();
  const auto shown = s.errors_over(4500ms);
  ASSERT_EQ(shown.size(), 2u);
  for (const auto& [at, text] : shown) {
    EXPECT_EQ(text.rfind("QoSensorDeviceError(SamplerStopped(\"QoSensor (QO-KOR-000001) has sent nothing for ", 0), 0u)
        << text;
  }
  // Counted from the pass that read the start record, a round before the hang.
  EXPECT_GT(shown[0].first, 2s - 20ms);
  EXPECT_LE(shown[0].first, 2100ms);
  EXPECT_GT(shown[1].first, 4s);
  EXPECT_EQ(s.a.sensor->error_count(), 2u);
  EXPECT_TRUE(s.a.sensor->sampling());
}

TEST(SilentStream, AFirmwareHangWhileSamplingIsAnErrorAfterAFewPeriodsAndAMargin) {
  const struct {
    const char* what;
    std::uint32_t period_us;
    sim::SampleFormat format;
    std::uint16_t per_frame;
    util::Duration limit;
  } cases[] = {
      {"text at 1 kHz: the least limit", 1000, sim::SampleFormat::Text, 1, 2s},
      {"text every 0.5 s: four lines and a second", 500'000, sim::SampleFormat::Text, 1, 3s},
      {"frames of 10 every 0.5 s: four frames and a second", 50'000, sim::SampleFormat::Binary, 10, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartedSilent s(silent_stream_device(c.format, c.per_frame), c.period_us, nullptr);
    // A slow stream that still sends is alive.
    EXPECT_EQ(s.errors_over(3 * c.limit), (std::vector<std::pair<util::Duration, std::string>>{}));
    ASSERT_TRUE(s.a.device.sampling());
    s.a.device.hang_firmware();
    const auto shown = s.errors_over(c.limit + 500ms);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_LE(shown[0].first, c.limit + 100ms);
    EXPECT_EQ(s.a.sensor->error_count(), 1u);
  }
}

// Before its first frame a stream's frame size is not known: a slow one takes longer than a
// few periods to send it, at every start.
TEST(SilentStream, ASlowBinaryStreamIsNotSilentBeforeItsFirstFrame) {
  StartedSilent s(silent_stream_device(sim::SampleFormat::Binary, 32), 100'000, nullptr);
  const std::vector<std::pair<util::Duration, std::string>> none;
  EXPECT_EQ(s.errors_over(8s), none);
  ASSERT_TRUE(s.a.sensor->sampling());
  ASSERT_EQ(s.a.device.sampler_runs().size(), 1u);
  EXPECT_GE(s.a.device.sampler_runs()[0].samples_per_channel, 64u);

  s.a.send(wire::command::StopSampling{});
  EXPECT_TRUE(s.rig.barrier.start_new_generation({kSilentSerial}));
  wire::command::StartSampling again;
  again.sensors.push_back(vesk_test::start_entry(kSilentSerial, 100'000));
  s.a.send(std::move(again));
  EXPECT_EQ(s.errors_over(8s), none);
  EXPECT_EQ(s.a.device.sampler_runs().size(), 2u);
  EXPECT_EQ(s.a.sensor->error_count(), 0u);

  // A frame known, a hang is told after four frames and a margin.
  s.a.device.hang_firmware();
  const auto shown = s.errors_over(15s);
  ASSERT_FALSE(shown.empty());
  // Counted from the last frame, which came up to a frame's time before the hang.
  EXPECT_GT(shown[0].first, 4 * 3200ms + 1s - 3200ms);
  EXPECT_LE(shown[0].first, 4 * 3200ms + 1100ms);
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
