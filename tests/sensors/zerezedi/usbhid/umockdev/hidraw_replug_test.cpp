// A Ze Rezedi sensor unplugged and plugged in again while the host still holds its old
// node: the old handle answers with errors, as a removed hidraw node does, and the new
// node is a sensor of its own. Run under umockdev-wrapper; skipped otherwise.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <array>
#include <string>

#include "sensors/zerezedi/usbhid/hid_library.h"
#include "support/umockdev/zr_hidraw_bus.h"

namespace {

using namespace vesk_core::sensors::zerezedi::usbhid;

std::vector<std::uint8_t> path_of(const std::string& node) { return {node.begin(), node.end()}; }

TEST(HidrawReplug, TheOldHandleFailsOnceTheSensorIsPluggedInAgain) {
  if (!vesk_test::umockdev::EmulatedHidraw::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  // The bus's nodes share one testbed, as in the bus program.
  std::unique_ptr<UMockdevTestbed, decltype(&g_object_unref)> testbed(umockdev_testbed_new(), &g_object_unref);
  vesk_test::umockdev::ZrHidrawBus bus{testbed.get(), 1, {}, 0, {}};
  bus.sensors.emplace_back();
  vesk_test::umockdev::ZrSensor& sensor = bus.sensors.back();
  bus.plug(sensor);
  const std::string old_node = sensor.node->devnode();
  HidLibrary& library = real_hid_library();
  auto old_device = library.open_path(path_of(old_node));
  ASSERT_TRUE(old_device) << old_device.error().text;

  bus.unplug(sensor);
  bus.plug(sensor);
  ASSERT_NE(sensor.node->devnode(), old_node);

  // A report the old node can no longer take: an error, and the process goes on.
  std::array<std::uint8_t, 65> report{};
  EXPECT_FALSE((*old_device)->write(report));
  auto listed = library.enumerate(0, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().path, path_of(sensor.node->devnode()));
  auto new_device = library.open_path(listed->front().path);
  EXPECT_TRUE(new_device) << new_device.error().text;
}

// Every unplugged node stays in the emulation: many plugs in a row must not use up what
// the emulation can keep open in one process (it ended the process at the fiftieth).
TEST(HidrawReplug, ASensorCanBePluggedInAgainManyTimes) {
  if (!vesk_test::umockdev::EmulatedHidraw::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  std::unique_ptr<UMockdevTestbed, decltype(&g_object_unref)> testbed(umockdev_testbed_new(), &g_object_unref);
  vesk_test::umockdev::ZrHidrawBus bus{testbed.get(), 1, {}, 0, {}};
  bus.sensors.emplace_back();
  for (int plugs = 0; plugs < 60; ++plugs) {
    bus.plug(bus.sensors.back());
    bus.unplug(bus.sensors.back());
  }
  bus.plug(bus.sensors.back());
  auto listed = real_hid_library().enumerate(0, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1U);
  EXPECT_EQ(listed->front().path, path_of("/dev/hidraw60"));
}

}  // namespace
