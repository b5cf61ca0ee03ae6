/*
 * Checks that the system's context factory makes a tindrake context that is already scanning and
 * has makers set for libusb and usbhid.
 */
#include "backend_contexts.h"

#include <gtest/gtest.h>

#include "device_sync/usb_sof_barrier.h"

namespace {

TEST(SystemContextFactory, ReachesQoSensorsThroughLibusb) {
  auto factory = vesk_core::system_context_factory();
  vesk_core::device_sync::UsbSofBarrier barrier;
  auto tindrake = factory.make_tindrake(barrier);
  ASSERT_NE(tindrake, nullptr);
  EXPECT_TRUE(tindrake->scanning());
  EXPECT_TRUE(factory.make_libusb);
  EXPECT_TRUE(factory.make_usbhid);
}

}  // namespace
