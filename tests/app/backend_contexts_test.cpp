#include "app/backend_contexts.h"

#include <gtest/gtest.h>

#include "device_sync/usb_sof_barrier.h"

namespace {

using vesk_core::vesk::VeskSettings;

TEST(SystemContextFactory, ReachesQoSensorsThroughLibusb) {
  const auto factory = vesk_core::system_context_factory();
  // The scans list Ze Rezedi sensors before Qo sensors; libusb is switched first.
  ASSERT_EQ(factory.size(), 3u);
  EXPECT_EQ(factory[0].enabled, &VeskSettings::use_libusb);
  EXPECT_EQ(factory[1].enabled, &VeskSettings::use_usbhid);
  EXPECT_EQ(factory[2].enabled, &VeskSettings::use_tindrake);
  for (const auto& maker : factory) EXPECT_TRUE(maker.make);

  vesk_core::device_sync::UsbSofBarrier barrier;
  auto tindrake = factory[2].make(barrier);
  ASSERT_TRUE(tindrake && *tindrake);
  EXPECT_EQ((*tindrake)->transport(), vesk_core::vesk::SensorTransport::UsbTindrake);
  EXPECT_TRUE((*tindrake)->scanning());
}

}  // namespace
