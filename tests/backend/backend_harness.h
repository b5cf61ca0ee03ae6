// A backend built by start_backend over fake transports, with a stepping clock: the test
// sends commands, runs the loop, and acts after each idle pause (cycle 1, 2, ...), while
// the fake sensors are pumped after every pause so that they answer at once.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/driver_status.h"
#include "backend/settings.h"
#include "sensors/qo_sensor/libusb/context.h"
#include "support/fake_clock.h"
#include "support/fake_transport_contexts.h"
#include "support/fake_ui_events.h"
#include "support/fake_usb_device_access.h"
#include "support/fake_usb_library.h"

namespace vesk_test {

inline vesk_core::backend::VeskSettings all_transports() {
  vesk_core::backend::VeskSettings settings;
  settings.use_tindrake = true;
  settings.use_libusb = true;
  settings.use_usbhid = true;
  return settings;
}

class BackendHarness {
 public:
  // `usbhid` makes the HID context in place of the fake one (usbhid() is then unset).
  explicit BackendHarness(vesk_core::backend::VeskSettings settings = all_transports(),
                          std::optional<vesk_core::backend::TransportMaker> usbhid = std::nullopt);
  ~BackendHarness();
  BackendHarness(const BackendHarness&) = delete;
  BackendHarness& operator=(const BackendHarness&) = delete;

  vesk_core::backend::VeskBackend& backend() { return *backend_; }
  FakeTindrakeContext& tindrake() { return *tindrake_; }
  FakeUsbHidContext& usbhid() { return *usbhid_; }
  vesk_core::sensors::qo_sensor::libusb::LibusbContext& libusb() { return *libusb_; }
  vesk_core::UiEventProxy ui_events() const { return ui.proxy(); }

  void send(vesk_core::backend::BackendCommand command);
  // Closes the command channel: the loop ends at its next idle cycle.
  void close_commands() { commands_ = {}; }
  // Runs the loop (in its own sensor-thread scope) until it ends; `step` runs after
  // every idle pause with the cycle's number. Closes the commands after `max_cycles`.
  // The loop can run once per harness.
  vesk_core::wire::Result<void> run(std::function<void(int cycle)> step = {}, int max_cycles = 1000);
  // Runs `step` after each 100 ms pause, the loop's while a registration waits and no
  // client is connected (its number, from 1); those pauses are not cycles.
  void on_identity_wait(std::function<void(int wait)> step) { identity_step_ = std::move(step); }

  std::vector<vesk_core::wire::ServerEvent> take_events();
  std::vector<vesk_core::backend::BackendResponse> take_responses();
  std::vector<std::string> take_disconnects();
  std::vector<std::string> active_ids();

  FakeClock clock;
  FakeUiEvents ui;
  FakeUsbLibrary usb;
  FakeUsbDeviceAccess usb_access;
  vesk_core::backend::DriverStatus driver_status;

  vesk_core::util::Receiver<vesk_core::wire::ServerEvent> events;
  vesk_core::util::Receiver<std::string> disconnects;
  vesk_core::util::Receiver<vesk_core::backend::BackendResponse> responses;

 private:
  void pump() const;

  vesk_core::util::Sender<vesk_core::backend::BackendCommand> commands_;
  std::optional<vesk_core::backend::VeskBackend> backend_;
  FakeTindrakeContext* tindrake_ = nullptr;
  FakeUsbHidContext* usbhid_ = nullptr;
  vesk_core::sensors::qo_sensor::libusb::LibusbContext* libusb_ = nullptr;
  std::function<void(int)> cycle_step_;
  int cycle_ = 0;
  int max_cycles_ = 1000;
  std::function<void(int)> identity_step_;
  int identity_waits_ = 0;
};

}  // namespace vesk_test
