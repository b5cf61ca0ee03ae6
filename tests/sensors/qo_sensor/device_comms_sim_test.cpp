// The line protocol against the simulated sensor with seeded faults: writes cut short,
// reads split anywhere, replies sent twice, all while the sampler streams text lines.
// Every request must get its own answer, never a duplicate left from the one before.
#include <gtest/gtest.h>

#include "sensors/qo_sensor/device_comms.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/simulators/qo_sim_sensor_handle.h"
#include "support/simulators/qo_simulator.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

namespace sim = vesk_test::simulators;
using namespace std::chrono_literals;

TEST(DeviceCommsOnSimulatedSensor, EveryRequestGetsItsOwnAnswerDespiteFaults) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    vesk_test::LogCapture logs(logger::Level::Warn);
    vesk_test::FakeClock clock;
    sim::SimulatedUsbBus bus(clock, 1);
    sim::QoSensorConfig config;
    config.seed = seed;
    config.faults.short_write = 0.3;
    config.faults.split_read = 0.5;
    config.faults.duplicate_reply = 0.2;
    sim::SimulatedQoSensor& sensor = bus.add_sensor(config);
    DeviceComms comms(std::make_unique<sim::QoSimSensorHandle>(sensor), kLineReaderCapacity, clock);

    ASSERT_EQ(comms.send_command(">in/sampler/start 5\n"), wire::Result<std::optional<std::string>>(std::nullopt));
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE(i);
      const std::string interval = std::to_string(100 + i);
      ASSERT_EQ(comms.send_command(">in/sampler/setinterval " + interval + "\n"),
                wire::Result<std::optional<std::string>>(std::nullopt));
      ASSERT_EQ(comms.send_inquiry("?in/sampler/interval\n"), wire::Result<std::string>(interval));
      ASSERT_EQ(comms.send_inquiry("?dev/serialnum\n"), wire::Result<std::string>(config.serial));
      comms.data_line_queue().clear();
    }
    // Duplicates did come, and were cleared as leftovers.
    std::size_t cleared = 0;
    for (const auto& m : logs.messages(logger::Level::Warn)) cleared += m.starts_with("Clearing leftover response");
    EXPECT_GT(cleared, 0u);
  }
}

TEST(DeviceCommsOnSimulatedSensor, ACommandAnsweredAfterItsTimeOutDoesNotFailTheNextInquiry) {
  // Late enough to come before the next request is written, or only after it.
  for (const auto late : {1500ms, 3000ms}) {
    SCOPED_TRACE(late.count());
    vesk_test::FakeClock clock;
    sim::SimulatedUsbBus bus(clock, 1);
    sim::SimulatedQoSensor& sensor = bus.add_sensor({});
    DeviceComms comms(std::make_unique<sim::QoSimSensorHandle>(sensor), kLineReaderCapacity, clock);
    sensor.slow_down_lines(">in/sampler/stop", late);

    const auto stopped = comms.send_command(">in/sampler/stop\n");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), wire::VeskErrorKind::SensorReadTimeout);
    EXPECT_EQ(comms.send_inquiry("?dev/serialnum\n"), wire::Result<std::string>("QO-KOR-000001"));
    EXPECT_EQ(comms.send_command(">in/sampler/setinterval 500\n"),
              wire::Result<std::optional<std::string>>(std::nullopt));
    EXPECT_EQ(comms.send_inquiry("?in/sampler/interval\n"), wire::Result<std::string>("500"));
  }
}

TEST(DeviceCommsOnSimulatedSensor, AnInquiryAnsweredAfterItsTimeOutIsNeverPairedWithItsRetry) {
  vesk_test::FakeClock clock;
  sim::SimulatedUsbBus bus(clock, 1);
  sim::SimulatedQoSensor& sensor = bus.add_sensor({});
  DeviceComms comms(std::make_unique<sim::QoSimSensorHandle>(sensor), kLineReaderCapacity, clock);
  // The first answer leaves the sensor 300 ms after the request's time-out, with the
  // up-time of that moment.
  sensor.slow_down_lines("?dev/usbsync", 1500ms);

  util::Instant written_at{};
  auto reply = comms.send_inquiry("?dev/usbsync\n", &written_at);
  ASSERT_TRUE(reply) << fmt::format("{}", reply.error());
  const auto answered_at = clock.now();
  // The answer is the retry's own: the sensor's up-time at the retry's write.
  const std::string expected = fmt::format(
      "{}, {}", bus.frame_number_at(written_at),
      sensor.uptime_us() - std::chrono::duration_cast<std::chrono::microseconds>(answered_at - written_at).count());
  EXPECT_EQ(*reply, expected);
  EXPECT_EQ(sensor.received_lines(), (std::vector<std::string>{"?dev/usbsync\n", "?dev/usbsync\n"}));
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
