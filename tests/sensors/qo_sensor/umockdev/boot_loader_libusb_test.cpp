// A whole firmware update through the real libusb and the Tindrake transport, to a
// simulated sensor in its boot loader on an emulated bus (the smallest built-in image).
#include <gtest/gtest.h>

#include <algorithm>

#include "clocks/real_clock.h"
#include "device_sync/usb_sof_barrier.h"
#include "sensors/qo_sensor/boot_loader.h"
#include "sensors/qo_sensor/devices/device_type.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/libusb/usb_library.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "sensors/qo_sensor/tindrake/driver.h"
#include "support/qo_sensor_probe.h"
#include "support/umockdev/emulated_qo_bus.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::sensors::qo_sensor;
using vesk_test::umockdev::EmulatedQoBus;
namespace sim = vesk_test::simulators;

// The update is driven by one direct call on the test's own thread, with no passes of the device
// loop and no StartSampling. The result is then checked from both ends: the simulator's record of
// what it received, and the versions the sensor reports over USB.
TEST(BootLoaderOnLibusb, UpdateOfASensorInItsBootLoader) {
  if (!EmulatedQoBus::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  // Serves only as the yardstick for the packet and byte counts below; the record is given just
  // the device type for QO-KOR, whose built-in image this is.
  const FirmwareImage& image = built_in_firmware(BuiltInFirmware::QoBioPotential);
  EmulatedQoBus bus;
  sim::QoSensorConfig config;
  config.mode = sim::QoMode::BootLoader;
  // Differs from the 1.4.0 expected at the end, so a sensor left as it was cannot pass.
  config.firmware_version = "1.3.0";
  sim::SimulatedQoSensor& device = bus.add_sensor(1, config);

  auto usb = sensors::qo_sensor::libusb::real_usb_library().open_context();
  ASSERT_TRUE(usb);
  auto devices = (*usb)->device_list();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  auto transport = sensors::qo_sensor::tindrake::TindrakeDriverTransport::open(
      devices->front(), backend::SensorId::pending("boot", wire::SensorTransport::UsbTindrake, 0x06EC, 1));
  ASSERT_TRUE(transport);

  // Declared before the sensor, which is handed the address of the labels, so they are destroyed
  // after it.
  backend::DeviceLabels labels;
  device_sync::UsbSofBarrier barrier;
  // The test keeps the far end of each channel in scope until it returns, though it neither sends
  // commands nor reads what arrives.
  auto [commands_tx, commands_rx] = util::channel<backend::SensorMessage>();
  auto [responses_tx, responses_rx] = util::channel<backend::SensorResponse>();
  auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
  QoSensor sensor(std::move(*transport), std::move(commands_rx), std::move(responses_tx), std::move(events_tx), 1,
                  barrier, QoSensorEnvironment{&clocks::real_clock(), &labels},
                  devices::device_type_for_product_code("QO-KOR"));

  auto updated = sensor.check_for_firmware_update();
  ASSERT_TRUE(updated) << fmt::format("{}", updated.error());
  const sim::FirmwareTransfer received = device.firmware();
  EXPECT_TRUE(received.finished_ok);
  // Compares amounts, not contents: each packet of the image accepted, and as many bytes as its
  // total length.
  EXPECT_EQ(received.packets_accepted, image.packets().size());
  EXPECT_EQ(received.bytes.size(), image.total_length());
  EXPECT_EQ(device.mode(), sim::QoMode::Application);
  EXPECT_EQ(device.firmware_version(), "1.4.0");

  // Asks through the same record and transport that did the update, so the link must still work
  // after the change of mode.
  auto after = sensor.device().read_versions();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->state.boot_loader_running);
  EXPECT_EQ(display_text(after->info.firmware_version), "1.4.0");
  // Cleared so that the record does no close when it is destroyed.
  QoSensorProbe::running(sensor) = false;
}

}  // namespace
