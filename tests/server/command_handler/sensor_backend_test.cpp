// The command handler over the service's own backend (on fake transports): start-up,
// the driver check, a tray exit and the end of both threads.
#include <thread>

#include <gtest/gtest.h>

#include "backend/settings.h"
#include "sensors/qo_sensor/libusb/context.h"
#include "server/command_handler/command_handler.h"
#include "server/command_handler/sensor_backend.h"
#include "server/command_handler/test_clocks.h"
#include "support/fake_system_update_page.h"
#include "support/fake_transport_contexts.h"
#include "support/fake_ui_events.h"
#include "support/fake_usb_device_access.h"
#include "support/fake_usb_library.h"
#include "support/log_capture.h"
#include "wire/command.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::server;
using namespace vesk_core::wire;
using namespace vesk_core::server::command_handler;
using namespace std::chrono_literals;
using logger::Level;

// Runs the handler on a second thread with the real backend starter and fakes at its edges, then
// walks through one life: driver warning, tray exit, server gone. The last log checks come after
// join(), when no more lines can arrive from the handler.
TEST(CommandHandlerWithSensorBackend, RunsAndEndsOnATrayExit) {
  // The settings outlive a test, so they are reset here and again at the end; otherwise one test's
  // choices could leak into the next.
  backend::testing::reset_vesk_settings();
  vesk_test::LogCapture logs;
  vesk_test::FakeClock time;
  vesk_test::LoopClock loop_clock(time);
  vesk_test::TickerClock ticker_clock(time);
  vesk_test::FakeUiEvents ui;
  vesk_test::FakeUsbLibrary usb;
  vesk_test::FakeUsbDeviceAccess usb_access;
  vesk_test::FakeSystemUpdatePage page;
  vesk_core::backend::DriverStatus driver;

  // Each entry pairs a settings flag with the maker of its transport. The first builds the real
  // libusb context over the fake library; the second is a fake throughout.
  const backend::BackendContextFactory factory{
      {&backend::VeskSettings::use_libusb,
       [&usb](const device_sync::UsbSofBarrier& barrier) {
         return backend::as_transport(sensors::qo_sensor::libusb::LibusbContext::create(barrier, usb));
       }},
      vesk_test::fake_maker<vesk_test::FakeTindrakeContext>(&backend::VeskSettings::use_tindrake),
  };
  backend::BackendEnvironment backend_env;
  backend_env.clock = &loop_clock;
  backend_env.device_is_free = [](std::string_view) { return true; };
  // The same DriverStatus object is given to the handler's environment below, so both sides work
  // on one shared state.
  backend_env.driver_status = &driver;
  backend_env.usb_device_access = &usb_access;

  HandlerEnvironment env;
  env.clock = &loop_clock;
  env.ticker_clock = &ticker_clock;
  env.start_backend = sensor_backend_starter(factory, backend_env);
  env.active_client_count = [] { return std::size_t{1}; };
  env.driver_status = &driver;
  env.usb_device_access = &usb_access;
  env.system_update_page = &page;

  auto [commands_tx, commands_rx] = util::channel<Command>();
  auto [events_tx, events_rx] = util::channel<ServerEvent>();
  bool result = true;
  // The thread takes ownership of its two channel ends but refers to the locals by reference, so
  // it must be joined before they go out of scope.
  std::thread handler([&, rx = std::move(commands_rx), tx = std::move(events_tx)]() mutable {
    result = run_command_handler(std::move(rx), std::move(tx), ui.proxy(), backend::kBuiltInSettings, env);
  });

  // The backend answers the start-up driver check: the tray hears of the missing driver.
  std::vector<UiEvent> seen;
  // One deadline serves all calls of wait_for_ui: time spent in the first wait is no longer
  // available to the second.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto wait_for_ui = [&](const UiEvent& wanted) {
    while (std::find(seen.begin(), seen.end(), wanted) == seen.end() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      seen = ui.events();
    }
    return std::find(seen.begin(), seen.end(), wanted) != seen.end();
  };
  EXPECT_TRUE(wait_for_ui(UiEvent::HandlerError(UiErrorKind::TindrakeDriverRequired)));
  EXPECT_EQ(seen.front(), UiEvent::HandlerInit());

  ASSERT_TRUE(commands_tx.send(command::VeskExit{}));
  // The exit is announced to the tray while the commands channel is still open, so it does not
  // depend on the server's end.
  EXPECT_TRUE(wait_for_ui(UiEvent::HandlerExit()));
  auto status = events_rx.recv_timeout(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<VeskStatus>(*status->ok_event()));

  // The tray would end the process now; here the server goes away instead.
  ticker_clock.open();
  // Closing the channel is what ends the handler after an exit; it must come before join(), which
  // would otherwise wait for good.
  commands_tx = {};
  handler.join();
  EXPECT_TRUE(result);  // after the exit, the server's end is no failure
  EXPECT_TRUE(logs.contains(Level::Info, "Vesk exiting ..."));
  // The backend told at once that no sensor thread runs.
  EXPECT_FALSE(logs.contains(Level::Error, "The backend has not told within 3000 ms whether its sensors have stopped"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Backend event-handler loop has terminated"));
  EXPECT_TRUE(logs.contains(Level::Warn, "Device-polling thread has terminated"));
  // Absent because the closing command still found a listening backend during shutdown.
  EXPECT_FALSE(logs.contains(Level::Error, "Error during shutdown: BackendFailed(\"sending on a closed channel\")"));
  backend::testing::reset_vesk_settings();
}

}  // namespace
