// The built-in images, cut into packets and sent through the line protocol, are taken
// whole by the simulated sensor's boot loader, which checks every packet's form, CRC-16
// and address and the closing total and CRC-32 with checksums of its own. Short bulk
// writes on the way must not break a packet.
#include <gtest/gtest.h>

#include "sensors/qo_sensor/device_comms.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "support/fake_clock.h"
#include "support/simulators/qo_sim_sensor_handle.h"
#include "support/simulators/qo_simulator.h"
#include "util/byte_text.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

namespace sim = vesk_test::simulators;

TEST(FirmwareTransfer, SimulatedBootLoaderTakesEveryBuiltInImage) {
  for (BuiltInFirmware firmware : kAllBuiltInFirmware) {
    SCOPED_TRACE(firmware_file_name(firmware));
    const FirmwareImage& image = built_in_firmware(firmware);
    vesk_test::FakeClock clock;
    sim::SimulatedUsbBus bus(clock, 1);
    sim::QoSensorConfig config;
    config.mode = sim::QoMode::BootLoader;
    config.flash_start_address = image.header().fw_start_address;
    sim::SimulatedQoSensor& sensor = bus.add_sensor(config);
    sensor.limit_writes(64);  // one full-speed bulk packet per write
    DeviceComms comms(std::make_unique<sim::QoSimSensorHandle>(sensor), kLineReaderCapacity, clock);

    for (const FirmwareUpdatePacket& packet : image.packets()) {
      const auto wire = serialize_update_packet(packet);
      auto reply = comms.write_and_read_response(util::as_text(wire));
      ASSERT_TRUE(reply) << display_text(packet);
      ASSERT_EQ(line_text(*reply), "*OK\n") << display_text(packet);
    }
    auto closed = comms.write_and_read_response(fmt::format("*f {} 0x{:08X}\n", image.total_length(), image.crc32()));
    ASSERT_TRUE(closed);
    EXPECT_EQ(line_text(*closed), "*OK\n");

    const sim::FirmwareTransfer received = sensor.firmware();
    EXPECT_TRUE(received.finished_ok);
    EXPECT_EQ(received.packets_accepted, image.packets().size());
    EXPECT_EQ(received.packets_rejected, 0u);
    EXPECT_EQ(received.bytes.size(), image.total_length());
    // The payload arrives unchanged, padding after it.
    const auto file = firmware_file_bytes(firmware);
    EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), received.bytes.begin()));
    // The simulated sensor reads the version from the stand-in's text.
    if (firmware_is_stand_in()) {
      EXPECT_EQ(sensor.firmware_version(), display_text(image.version()));
    }
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
