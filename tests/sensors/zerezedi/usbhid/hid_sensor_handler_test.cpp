// The thread body of one Ze Rezedi sensor over the simulated sensor, through the real
// HID transport, on a fake clock: a sensor that cannot be opened.
#include "sensors/zerezedi/usbhid/hid_sensor_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/usbhid/usb_hid_sensor_handle.h"
#include "support/fake_clock.h"
#include "support/fake_hid_library.h"
#include "support/log_capture.h"
#include "support/simulators/zr_simulator.h"
#include "util/byte_text.h"
#include "wire/command.h"
#include "wire/zerezedi/usb_ids.h"

namespace {

using namespace std::chrono_literals;
using vesk_core::logger::Level;
namespace sim = vesk_test::simulators;
namespace zz = vesk_core::sensors::zerezedi;
using vesk_core::util::Duration;

// A firmware that does not answer: held for the backend to list, listed once with its
// open error when the backend asks, opened again ever more rarely with an Error a
// minute at most, a start asked for meanwhile told why it will not happen, and opened
// and started up once it answers again.
TEST(ZrSensorThread, AFirmwareThatDoesNotAnswerIsListedOnceAndOpenedAgainEverMoreRarely) {
  vesk_test::FakeClock clock;
  sim::ZrSimulator simulator(clock, sim::ZrSimulatorConfig::of_type("ZRX-GP", {0}));
  simulator.set_hung(true);
  vesk_test::FakeHidLibrary library;
  const std::string path = "/dev/hidraw0";
  library.add_device(vesk_test::FakeHidLibrary::ze_rezedi_info(path),
                     std::make_shared<sim::ZrSimulatorPeer>(simulator, clock));
  auto device = library.open_path(vesk_core::util::as_bytes(path));
  ASSERT_TRUE(device);
  const std::string instance = "usbhid:if=0:vid=2295:pid=16:path=" + path;
  auto id = vesk_core::backend::SensorId::pending(instance, vesk_core::wire::SensorTransport::UsbHidApi,
                                               vesk_core::wire::zerezedi::kZeRezediVendorId,
                                               vesk_core::wire::zerezedi::kZeRezediProductId);
  const vesk_core::backend::SensorId backend_copy = id;
  auto handle = vesk_core::sensors::zerezedi::usbhid::UsbHidSensorHandle::create(std::move(id), std::move(*device), clock);
  ASSERT_TRUE(handle);
  auto [ctx, crx] = vesk_core::util::channel<vesk_core::backend::SensorMessage>();
  auto [rtx, rrx] = vesk_core::util::channel<vesk_core::backend::SensorResponse>();
  auto [etx, erx] = vesk_core::util::channel<vesk_core::wire::ServerEvent>();
  std::optional<vesk_core::util::Sender<vesk_core::backend::SensorMessage>> commands(std::move(ctx));

  const auto t0 = clock.now();
  constexpr auto kAnswersAgain = 150s;
  std::size_t opens_while_hung = 0;
  std::size_t listings_while_hung = 0;
  std::vector<vesk_core::wire::ServerEvent> events;
  std::optional<std::string> started_serial;
  bool held = false;
  clock.on_sleep([&](Duration) {
    while (auto e = erx.try_recv()) events.push_back(std::move(*e));
    if (!held && backend_copy.is_held() && commands) {
      held = true;  // the backend lists it and asks for its record
      (void)commands->send(vesk_core::wire::Command{vesk_core::wire::command::DevicesInfo{}});
    }
    if (clock.now() - t0 >= 30s && !started_serial && !events.empty() && commands) {
      const auto& listed = std::get<vesk_core::wire::DeviceInfo>(*events[0].ok_event());
      started_serial = listed.serial_number;
      (void)commands->send(vesk_core::wire::Command{vesk_core::wire::command::StartSampling{
          {{listed.serial_number, 1000, std::nullopt, std::nullopt}}}});
    }
    if (clock.now() - t0 >= kAnswersAgain && opens_while_hung == 0) {
      const auto codes = simulator.command_codes();
      opens_while_hung = static_cast<std::size_t>(
          std::count(codes.begin(), codes.end(), static_cast<std::uint8_t>(zz::CommandCode::Init)));
      listings_while_hung = events.size();
      simulator.set_hung(false);
    }
    if (clock.now() - t0 >= 200s) commands.reset();  // nobody can reach it: the thread ends
  });
  vesk_test::LogCapture logs(Level::Error);
  zz::ReopenPace pace;
  vesk_core::sensors::zerezedi::usbhid::run_hid_sensor_handler(std::move(*handle), instance, pace, std::move(crx), std::move(rtx),
                                                  std::move(etx), clock);
  while (auto e = erx.try_recv()) events.push_back(std::move(*e));

  EXPECT_GE(opens_while_hung, 4U);
  EXPECT_LE(opens_while_hung, 8U) << "not every 4 s";
  EXPECT_TRUE(held);
  ASSERT_EQ(listings_while_hung, 2U) << "listed once, and again on the start";
  const auto* listed = events[0].ok_event();
  ASSERT_NE(listed, nullptr);
  const auto* info = std::get_if<vesk_core::wire::DeviceInfo>(listed);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->device_instance_id, instance);
  ASSERT_TRUE(info->error);
  EXPECT_FALSE(info->sampling);
  ASSERT_TRUE(started_serial);
  std::vector<vesk_core::backend::SensorResponse> responses;
  while (auto r = rrx.try_recv()) {
    if (!std::holds_alternative<vesk_core::backend::sensor_response::Ack>(*r)) responses.push_back(std::move(*r));
  }
  EXPECT_EQ(responses, (std::vector<vesk_core::backend::SensorResponse>{
                           vesk_core::backend::sensor_response::SensorNotStarted{*started_serial,
                                                                              "it cannot sample: " + *info->error}}));

  const auto errors = logs.messages(Level::Error);
  ASSERT_FALSE(errors.empty());
  EXPECT_TRUE(errors[0].starts_with("Failed to start ZeRezedi (" + instance + ") sensor: ")) << errors[0];
  EXPECT_LE(errors.size(), 1U + 150 / 60) << ::testing::PrintToString(errors);
  // Answering again, it was opened and started up: its modes went out.
  const bool modes_sent = std::any_of(events.begin(), events.end(), [](const vesk_core::wire::ServerEvent& e) {
    const auto* ok = e.ok_event();
    return ok != nullptr && std::holds_alternative<vesk_core::wire::zerezedi::ZeRezediModesInfo>(*ok);
  });
  EXPECT_TRUE(modes_sent);
}

}  // namespace
