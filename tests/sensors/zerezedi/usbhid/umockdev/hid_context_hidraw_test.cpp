// The HID backend over the real hidapi-hidraw and a simulated Ze Rezedi sensor on an
// emulated hidraw node, on the real clock: found, opened on its own thread, reporting
// its modes, sampling, reconfigured, stopped and closed. Run under umockdev-wrapper;
// skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "sensors/zerezedi/usbhid/hid_context.h"
#include "sensors/zerezedi/usbhid/hid_library.h"
#include "support/running_handler.h"
#include "support/umockdev/emulated_hidraw.h"
#include "wire/command.h"

namespace {

using namespace vesk_core::backend;
using namespace std::chrono_literals;
namespace cmd = vesk_core::wire::command;

TEST(HidContextHidraw, SimulatedSensorIsFoundSampledReconfiguredAndStopped) {
  if (!vesk_test::umockdev::EmulatedHidraw::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  // Declared first so that it is destroyed last: the emulated node outlives the context and the
  // running handler, even when an assertion returns early.
  vesk_test::umockdev::EmulatedHidraw sensor;
  auto context = vesk_core::sensors::zerezedi::usbhid::HidContext::create(vesk_core::sensors::zerezedi::usbhid::real_hid_library());
  ASSERT_TRUE(context);
  auto found = (*context)->scan_devices();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1U);
  // The ids in the instance string are decimal: 2295 is 0x08F7 and 16 is 0x0010.
  EXPECT_EQ(found->at(0).instance_id, "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0");
  auto handler = (*context)->start_sensor_handler(found->at(0));
  ASSERT_TRUE(handler) << error_to_debug_string(handler.error());

  vesk_test::RunningHandler running(std::move(*handler));
  // The tag argument lets T be deduced, which spares each call the explicit template operator()
  // syntax.
  const auto next = [&running]<class T>(std::type_identity<T>) { return running.next_event<T>(30s); };
  // No command has been sent yet, so the modes must come from the handler's own start-up. Their
  // serial number addresses the commands below.
  auto modes = next(std::type_identity<vesk_core::wire::zerezedi::ZeRezediModesInfo>{});
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->device_name, "Ze Rezedi Force and Acceleration");
  const std::string serial = modes->serial_number;
  EXPECT_EQ(serial, "ZRX-FOR-012345");

  ASSERT_TRUE(running.commands.send(cmd::StartSampling{{{serial, 10'000, std::nullopt, std::nullopt}}}));
  auto data = next(std::type_identity<vesk_core::wire::event::TimeSeriesData>{});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->serial_number, serial);
  EXPECT_FALSE(data->samples.empty());

  // Differs from the 10'000 given at the start, so the checks for 20'000 below cannot pass on the
  // old period.
  ASSERT_TRUE(running.commands.send(cmd::ConfigureDevice{serial, 20'000, std::nullopt}));
  ASSERT_TRUE(running.commands.send(cmd::StopSampling{}));
  std::optional<vesk_core::wire::DeviceInfo> info;
  // Records that still say sampling are passed over. An empty result also ends the loop, and the
  // assertion behind it then fails instead of the test waiting forever.
  while ((info = next(std::type_identity<vesk_core::wire::DeviceInfo>{})) && info->sampling) {
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sample_period_us, 20'000U);
  EXPECT_EQ(info->error, std::nullopt);
  ASSERT_TRUE(running.commands.send(cmd::CloseDevices{}));
  // The simulator is examined only after the join, when the handler's thread no longer drives it.
  running.join();
  EXPECT_FALSE(sensor.simulator().streaming());
  EXPECT_EQ(sensor.simulator().period_us(), 20'000U);
  const auto completed = (*context)->scan_devices();
  ASSERT_TRUE(completed);
  ASSERT_EQ(completed->size(), 1U);
  EXPECT_EQ(completed->at(0).product_name, "ZRX-FOR");
}

}  // namespace
