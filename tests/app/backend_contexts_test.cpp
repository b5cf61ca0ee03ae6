/*
 * Starts a backend through the system context factory for several combinations of settings and
 * compares the transports it ends up with, order included. A helper stores the settings, starts
 * the backend and reads back its transport list; the test runs that helper over a table of cases.
 */
#include "app/backend_contexts.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend/backend.h"
#include "backend/settings.h"

namespace {

using namespace vesk_core;
using wire::SensorTransport;
using backend::VeskSettings;

// The backend the service starts with these settings: its transports, in the order it
// scans them and lists their sensors.
std::vector<SensorTransport> transports_started_with(const VeskSettings& settings) {
  // start_backend gets no settings as an argument, so the ones stored here are what decides the
  // transports; the reset keeps an earlier case from showing through.
  backend::testing::reset_vesk_settings();
  EXPECT_TRUE(backend::store_vesk_settings(settings));
  auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
  auto [disconnects_tx, disconnects_rx] = util::channel<std::string>();
  auto [commands_tx, commands_rx] = util::channel<backend::BackendCommand>();
  auto [responses_tx, responses_rx] = util::channel<backend::BackendResponse>();
  auto backend = backend::start_backend(std::move(events_tx), std::move(disconnects_tx), std::move(commands_rx),
                                     std::move(responses_tx), system_context_factory());
  // Reset right after the start, before the checks and the early return, so that each way out
  // leaves the settings clean for the next test.
  backend::testing::reset_vesk_settings();
  EXPECT_TRUE(backend) << fmt::format("{}", backend.error());
  std::vector<SensorTransport> transports;
  // The empty list equals none of the expected ones, since each holds at least Bluetooth, so a
  // failed start fails the case as well.
  if (!backend) return transports;
  for (const auto& context : backend->transports) {
    transports.push_back(context->transport());
    if (context->transport() == SensorTransport::UsbTindrake) {
      EXPECT_TRUE(context->scanning()) << "Qo sensors are looked for from the start";
    }
  }
  return transports;
}

VeskSettings with(bool libusb, bool usbhid, bool tindrake) {
  VeskSettings settings;
  settings.use_libusb = libusb;
  settings.use_usbhid = usbhid;
  settings.use_tindrake = tindrake;
  return settings;
}

// Each setting switches its transport; the hot-plug registration comes first, and Ze
// Rezedi sensors are listed before Qo sensors; the Bluetooth placeholder ends the list.
TEST(SystemContextFactory, TheSettingsChooseTheTransportsAndTheirOrder) {
  using T = SensorTransport;
  const struct {
    const char* name;
    VeskSettings settings;
    std::vector<SensorTransport> transports;
  } cases[] = {
      {"everything", with(true, true, true), {T::UsbGeneric, T::UsbHidApi, T::UsbTindrake, T::Bluetooth}},
      {"Qo sensors only", with(false, false, true), {T::UsbTindrake, T::Bluetooth}},
      {"Ze Rezedi sensors only", with(false, true, false), {T::UsbHidApi, T::Bluetooth}},
      {"hot-plug only", with(true, false, false), {T::UsbGeneric, T::Bluetooth}},
      {"nothing", with(false, false, false), {T::Bluetooth}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, which would otherwise show only two lists of transports.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transports_started_with(c.settings), c.transports);
  }
}

}  // namespace
