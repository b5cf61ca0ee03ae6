/*
 * Runs a real backend on fake transports, a fake USB layer and a clock the test controls. The
 * constructor stores the settings, keeps the outer ends of the channels and starts the backend
 * with scanning on. From then on the clock's sleep callback drives everything: each time the
 * backend sleeps, the fake devices are pumped and the test's step function gets its turn. Events,
 * responses and disconnects collect in the channels until a test takes them.
 */
#include "backend_harness.h"

#include <gtest/gtest.h>

#include "backend/scanning.h"
#include "support/drain.h"

namespace vesk_test {

using namespace vesk_core;
using namespace std::chrono_literals;

BackendHarness::BackendHarness(backend::VeskSettings settings, std::optional<backend::TransportMaker> usbhid) {
  backend::testing::reset_vesk_settings();
  backend::store_vesk_settings(settings);

  auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
  auto [disconnects_tx, disconnects_rx] = util::channel<std::string>();
  auto [commands_tx, commands_rx] = util::channel<backend::BackendCommand>();
  auto [responses_tx, responses_rx] = util::channel<backend::BackendResponse>();
  events = std::move(events_rx);
  disconnects = std::move(disconnects_rx);
  responses = std::move(responses_rx);
  commands_ = std::move(commands_tx);

  // The service's order: libusb, HID, Tindrake.
  const backend::BackendContextFactory factory{
      {&backend::VeskSettings::use_libusb,
       [this](const device_sync::UsbSofBarrier& barrier) {
         auto context = backend::as_transport(sensors::qo_sensor::libusb::LibusbContext::create(barrier, usb));
         // Keeps a plain pointer to the context while the backend owns it, so it must not be used
         // after backend_ is gone. The cast is sound because create has just built this type.
         if (context) libusb_ = static_cast<sensors::qo_sensor::libusb::LibusbContext*>(context->get());
         return context;
       }},
      usbhid ? std::move(*usbhid) : fake_maker(&backend::VeskSettings::use_usbhid, &usbhid_),
      fake_maker(&backend::VeskSettings::use_tindrake, &tindrake_),
  };
  // The environment holds pointers to members of the harness, which therefore have to outlive the
  // backend.
  backend::BackendEnvironment env;
  env.clock = &clock;
  // Every device is free: the real cross-process lock is tested on a name of its own.
  env.device_is_free = [](std::string_view) { return true; };
  env.driver_status = &driver_status;
  env.usb_device_access = &usb_access;

  auto built = backend::start_backend(std::move(events_tx), std::move(disconnects_tx), std::move(commands_rx),
                                   std::move(responses_tx), factory, std::move(env));
  if (!built) ADD_FAILURE() << "start_backend: " << fmt::format("{}", built.error());
  backend_.emplace(std::move(*built));
  (void)backend::set_scanning(*backend_, true);

  clock.on_sleep([this](util::Duration pause) {
    pump();
    // Sleeps of exactly 100 ms are counted as identity waits and return early, so they do not use
    // up cycles; any other pause counts as one backend cycle.
    if (pause == 100ms) {
      if (identity_step_) identity_step_(++identity_waits_);
      return;
    }
    ++cycle_;
    if (cycle_step_) cycle_step_(cycle_);
    // Closing the command channel is how a run ends once the allowed number of cycles is reached.
    if (cycle_ >= max_cycles_) close_commands();
  });
}

BackendHarness::~BackendHarness() {
  // The backend goes first, while the clock and the other members it points to still exist.
  backend_.reset();
  backend::testing::reset_vesk_settings();
}

void BackendHarness::send(backend::BackendCommand command) {
  if (!commands_.send(std::move(command))) ADD_FAILURE() << "the command channel is closed";
}

// A transport that is switched off, or replaced by the caller's own maker, leaves its pointer
// unset and is passed over.
void BackendHarness::pump() const {
  if (tindrake_) tindrake_->pump_all();
  if (usbhid_) usbhid_->pump_all();
}

// The limit has to be set before the run, as the sleep callback reads it. cycle_ is not set back
// here, so max_cycles is compared with the count since construction.
wire::Result<void> BackendHarness::run(std::function<void(int)> step, int max_cycles) {
  cycle_step_ = std::move(step);
  max_cycles_ = max_cycles;
  return backend::run_backend(*backend_, ui.proxy());
}

// Taking empties the channel, so a second call returns only what has arrived in between.
std::vector<wire::ServerEvent> BackendHarness::take_events() { return drain(events); }

std::vector<backend::BackendResponse> BackendHarness::take_responses() { return drain(responses); }

std::vector<std::string> BackendHarness::take_disconnects() { return drain(disconnects); }

std::vector<std::string> BackendHarness::active_ids() {
  std::vector<std::string> ids;
  for (const auto& s : backend_->sensors.active()) ids.push_back(s.sensor_id.instance_id);
  return ids;
}

}  // namespace vesk_test
