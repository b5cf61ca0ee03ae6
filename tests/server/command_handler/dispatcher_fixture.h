// A command handler whose every channel end, clock and outside service the test holds.
#pragma once

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "server/command_handler/command_handler.h"
#include "support/drain.h"
#include "support/fake_clock.h"
#include "support/fake_system_update_page.h"
#include "support/fake_ui_events.h"
#include "support/fake_usb_device_access.h"
#include "support/log_capture.h"

namespace vesk_test {

// Holds the opposite end of each channel given to the handler, so a test plays clients, backend
// and ticker on its own thread. Assigning an empty value to a member end closes that channel.
class DispatcherTest : public ::testing::Test {
 public:
  DispatcherTest() {
    using namespace vesk_core;
    auto [commands_tx, commands_rx] = util::channel<wire::Command>();
    auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
    auto [disconnects_tx, disconnects_rx] = util::channel<std::string>();
    auto [backend_tx, backend_rx] = util::channel<backend::BackendCommand>();
    auto [responses_tx, responses_rx] = util::channel<backend::BackendResponse>();
    auto [ticks_tx, ticks_rx] = util::channel<util::Instant>();
    commands = std::move(commands_tx);
    events_out = std::move(events_rx);
    disconnects = std::move(disconnects_tx);
    backend_in = std::move(backend_rx);
    responses = std::move(responses_tx);
    ticks = std::move(ticks_tx);
    // Both tick ends stay here, because the receiver is passed in at each call rather than stored
    // in the handler.
    poll_ticks = std::move(ticks_rx);

    server::command_handler::HandlerEnvironment env;
    env.clock = &clock;
    env.ticker_clock = &clock;
    // Starting a backend fails, so no real one consumes the commands and they stay in backend_in
    // for the test to inspect.
    env.start_backend = [](server::command_handler::BackendEnds) -> wire::Result<server::command_handler::BackendPtr> {
      return wire::fail(wire::VeskError::BackendFailed("not in this test"));
    };
    // Reads the count anew at each call, so a test changes it between passes by assigning clients.
    env.active_client_count = [this] { return clients.load(); };
    env.driver_status = &driver;
    env.usb_device_access = &usb;
    env.system_update_page = &update_page;
    handler = server::command_handler::new_command_handler(
        std::move(commands_rx), std::move(events_tx), ui.proxy(), std::move(disconnects_rx), std::move(backend_tx),
        std::move(responses_rx), backend::kBuiltInSettings, env);
  }

  vesk_core::wire::Result<void> handle() { return vesk_core::server::command_handler::handle_command(handler, poll_ticks); }
  // Unlike handle(), a pass also reports changes in the client count to the backend and pauses on
  // the clock.
  vesk_core::wire::Result<void> pass() {
    return vesk_core::server::command_handler::process_next_command(handler, poll_ticks);
  }

  // What reached the backend / the clients since the last look.
  std::vector<vesk_core::backend::BackendCommand> to_backend() { return vesk_test::drain(backend_in); }
  std::vector<vesk_core::wire::ServerEvent> to_clients() { return vesk_test::drain(events_out); }
  // A tick whose wait began a second ago.
  void tick(std::chrono::milliseconds waited = std::chrono::milliseconds(1000)) {
    // The tick carries the instant its wait began, so the handler sees now minus that: 1000 ms by
    // default. A failed assertion leaves only this method, not the calling test.
    ASSERT_TRUE(ticks.send(clock.now() - waited));
  }

  // Declared first so that it also captures what is logged while the handler is being built.
  LogCapture logs;
  FakeClock clock;
  FakeUiEvents ui;
  FakeSystemUpdatePage update_page;
  FakeUsbDeviceAccess usb;
  vesk_core::backend::DriverStatus driver;
  std::atomic<std::size_t> clients{0};

  vesk_core::util::Sender<vesk_core::wire::Command> commands;
  vesk_core::util::Receiver<vesk_core::wire::ServerEvent> events_out;
  vesk_core::util::Sender<std::string> disconnects;
  vesk_core::util::Receiver<vesk_core::backend::BackendCommand> backend_in;
  vesk_core::util::Sender<vesk_core::backend::BackendResponse> responses;
  vesk_core::util::Sender<vesk_core::util::Instant> ticks;
  vesk_core::util::Receiver<vesk_core::util::Instant> poll_ticks;
  // Declared last and so destroyed first, while the clock, driver status and fakes it points to
  // still exist.
  vesk_core::server::command_handler::CommandHandler handler;
};

}  // namespace vesk_test
