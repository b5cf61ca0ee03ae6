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

    ASSERT_EQ(comms.send_command(">in/sampler/start 5\n"), vesk::Result<std::optional<std::string>>(std::nullopt));
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE(i);
      const std::string interval = std::to_string(100 + i);
      ASSERT_EQ(comms.send_command(">in/sampler/setinterval " + interval + "\n"),
                vesk::Result<std::optional<std::string>>(std::nullopt));
      ASSERT_EQ(comms.send_inquiry("?in/sampler/interval\n"), vesk::Result<std::string>(interval));
      ASSERT_EQ(comms.send_inquiry("?dev/serialnum\n"), vesk::Result<std::string>(config.serial));
      comms.data_line_queue().clear();
    }
    // Duplicates did come, and were cleared as leftovers.
    std::size_t cleared = 0;
    for (const auto& m : logs.messages(logger::Level::Warn)) cleared += m.starts_with("Clearing leftover response");
    EXPECT_GT(cleared, 0u);
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
