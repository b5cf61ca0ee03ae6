/*
 * Starts the backend through test-supplied context makers and checks which transports get built
 * for given settings, in what order, and what is released when one of them fails. CountingFactory
 * supplies one maker per settings flag and notes each call, while Channels owns the channel ends
 * that start_backend is wired to. The settings sit in a store outside the tests, so a test that
 * wants other values must store them before it starts the backend, and the fixture resets them
 * around each test.
 */
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/settings.h"
#include "sensors/qo_sensor/libusb/context.h"
#include "support/fake_transport_contexts.h"
#include "support/fake_usb_library.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::backend;
using namespace vesk_core::wire;
using vesk_core::logger::Level;
using vesk_test::LogCapture;

// Records which contexts were asked for and whether the Tindrake one was released.
struct CountingFactory {
  // The libusb maker passes this to LibusbContext::create, so a failure such as open_error has to
  // be set before the start.
  vesk_test::FakeUsbLibrary usb;
  std::vector<std::string> made;
  bool tindrake_released = false;
  // When set, the usbhid maker notes its call and then fails with this error; when empty, it
  // returns a fake context.
  std::optional<VeskError> hid_error;

  // Holds a reference to the factory's flag and sets it on destruction, so the CountingFactory
  // must outlive the backend. The flag is never cleared, so one factory can prove one release.
  struct TrackedTindrake final : TransportContext {
    explicit TrackedTindrake(bool& released) : released_(released) {}
    ~TrackedTindrake() override { released_ = true; }
    SensorTransport transport() const override { return SensorTransport::UsbTindrake; }
    Result<std::vector<SensorId>> scan_devices() override { return std::vector<SensorId>{}; }
    Result<SensorHandlerBody> start_sensor_handler(SensorId) override { return fail(VeskError::NotFound()); }
    Result<void> set_scanning(bool) override { return {}; }
    bool scanning() const override { return true; }
    bool& released_;
  };

  // Tindrake first here, so that a later failure shows what was built is released.
  BackendContextFactory factory() {
    using Made = Result<std::unique_ptr<TransportContext>>;
    // Each entry pairs a settings member with its maker. Nothing is built here: made grows only
    // when a maker is run.
    return {
        {&VeskSettings::use_tindrake,
         [this](const device_sync::UsbSofBarrier&) -> Made {
           made.push_back("tindrake");
           return std::make_unique<TrackedTindrake>(tindrake_released);
         }},
        {&VeskSettings::use_libusb,
         [this](const device_sync::UsbSofBarrier& barrier) {
           // Noted before the attempt, so a context that fails to open still appears in made.
           made.push_back("libusb");
           return as_transport(vesk_core::sensors::qo_sensor::libusb::LibusbContext::create(barrier, usb));
         }},
        {&VeskSettings::use_usbhid,
         [this](const device_sync::UsbSofBarrier&) -> Made {
           made.push_back("usbhid");
           if (hid_error) return fail(*hid_error);
           return std::make_unique<vesk_test::FakeUsbHidContext>();
         }},
    };
  }
};

std::vector<SensorTransport> transports_of(const VeskBackend& backend) {
  std::vector<SensorTransport> transports;
  for (const auto& context : backend.transports) transports.push_back(context->transport());
  return transports;
}

struct Channels {
  std::pair<util::Sender<wire::ServerEvent>, util::Receiver<wire::ServerEvent>> events =
      util::channel<wire::ServerEvent>();
  std::pair<util::Sender<std::string>, util::Receiver<std::string>> disconnects = util::channel<std::string>();
  std::pair<util::Sender<BackendCommand>, util::Receiver<BackendCommand>> commands = util::channel<BackendCommand>();
  std::pair<util::Sender<BackendResponse>, util::Receiver<BackendResponse>> responses =
      util::channel<BackendResponse>();

  Result<VeskBackend> start(const BackendContextFactory& factory) {
    // The command receiver is moved into the backend, so a Channels object can serve one start
    // only; the command sender stays here for the test to query.
    return start_backend(events.first, disconnects.first, std::move(commands.second), responses.first, factory);
  }
};

class StartBackend : public ::testing::Test {
 protected:
  void SetUp() override { backend::testing::reset_vesk_settings(); }
  void TearDown() override { backend::testing::reset_vesk_settings(); }
};

TEST_F(StartBackend, BuildsTheContextsOfTheBuiltInSettings) {
  CountingFactory contexts;
  Channels channels;
  LogCapture logs;
  auto backend = channels.start(contexts.factory());
  ASSERT_TRUE(backend);
  // A build with VESK_USE_USBHID looks for Ze Rezedi sensors too.
  const bool hid = kBuiltInSettings.use_usbhid;
  // Both lists are compared in order. Bluetooth comes last in held, at index 2 without usbhid and
  // at index 3 with it, and has no entry in made because no maker here builds it.
  std::vector<std::string> expected{"tindrake", "libusb"};
  std::vector<SensorTransport> held{SensorTransport::UsbTindrake, SensorTransport::UsbGeneric};
  if (hid) {
    expected.push_back("usbhid");
    held.push_back(SensorTransport::UsbHidApi);
  }
  held.push_back(SensorTransport::Bluetooth);  // its placeholder, which lists nothing
  EXPECT_EQ(contexts.made, expected);
  EXPECT_EQ(transports_of(*backend), held);
  EXPECT_FALSE(backend->scanning || backend->clients_connected || backend->ble_enabled);
  EXPECT_TRUE(backend->sensors.active().empty() && backend->sensors.visible().empty());
  EXPECT_EQ(backend->sof_barrier.snapshot()->generation, 0u);
  EXPECT_TRUE(
      logs.contains(Level::Info, "Starting Vesk backend with settings: " + util::debug_string(kBuiltInSettings)));
  EXPECT_TRUE(logs.contains(Level::Warn, "Starting Vesk without Bluetooth BLE support."));
  EXPECT_TRUE(logs.contains(Level::Info, "We have LibUSB HOTPLUG"));
}

TEST_F(StartBackend, TakesTheStoredSettings) {
  VeskSettings stored;
  // All three flags are written out, so the expected single usbhid call does not depend on the
  // defaults.
  stored.use_tindrake = false;
  stored.use_libusb = false;
  stored.use_usbhid = true;
  ASSERT_TRUE(store_vesk_settings(stored));
  CountingFactory contexts;
  Channels channels;
  auto backend = channels.start(contexts.factory());
  ASSERT_TRUE(backend);
  EXPECT_EQ(contexts.made, std::vector<std::string>{"usbhid"});
}

TEST_F(StartBackend, AFailingContextReleasesWhatWasBuilt) {
  VeskSettings all;
  all.use_usbhid = true;
  ASSERT_TRUE(store_vesk_settings(all));
  {
    CountingFactory contexts;
    // Tindrake is built first and libusb then fails, so made stops at two names and the usbhid
    // maker is never run.
    contexts.usb.open_error = -99;  // LIBUSB_ERROR_OTHER
    Channels channels;
    auto backend = channels.start(contexts.factory());
    ASSERT_FALSE(backend);
    EXPECT_EQ(backend.error().kind(), VeskErrorKind::UsbLibusbError);
    // The failed result is still in scope here, so the release happened during the start and not
    // at the end of the block.
    EXPECT_TRUE(contexts.tindrake_released);
    EXPECT_EQ(contexts.made, (std::vector<std::string>{"tindrake", "libusb"}));
  }
  CountingFactory contexts;
  // The stored settings still apply, and now the last maker fails, after two contexts were built.
  contexts.hid_error = VeskError::HidApiErrorString("hid_init failed");
  Channels channels;
  auto backend = channels.start(contexts.factory());
  ASSERT_FALSE(backend);
  EXPECT_EQ(backend.error(), VeskError::HidApiErrorString("hid_init failed"));
  EXPECT_TRUE(contexts.tindrake_released);
  // The command channel it was given is released with it.
  EXPECT_FALSE(channels.commands.first.is_connected());
}

}  // namespace
