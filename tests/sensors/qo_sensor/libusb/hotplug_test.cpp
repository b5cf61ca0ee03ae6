/*
 * Tests the libusb side of sensor detection, mostly against a fake library that records the calls
 * it gets. LibusbContext::create opens the library, and set_scanning(true) registers for hotplug
 * events, which a HotPlugHandler turns into log lines and events on a channel. The tests follow
 * that path through missing support, failed registration, moves and release, where the order of
 * the calls matters. The last test does the same on the real library and is skipped where that
 * can't be opened.
 */
#include <gtest/gtest.h>

#include <libusb.h>

#include "backend/unscanned_transports.h"
#include "sensors/qo_sensor/libusb/context.h"
#include "sensors/qo_sensor/libusb/hotplug.h"
#include "support/fake_usb_library.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::sensors::qo_sensor::libusb;
using wire::VeskError;
using vesk_core::logger::Level;
using vesk_test::FakeUsbLibrary;

// Lives at namespace scope so that it outlasts the contexts built on it, which go on using the
// barrier they were given.
const device_sync::UsbSofBarrier barrier;
constexpr auto kDetection = "Sensor detection (VID: 0x06ec, PID: 0x0001) via LibUSB HOTPLUG";

TEST(LibusbContext, BuildingReportsTheCapabilities) {
  FakeUsbLibrary library;
  library.detach_supported = false;
  vesk_test::LogCapture logs;
  ASSERT_TRUE(LibusbContext::create(barrier, library));
  EXPECT_EQ(logs.messages(Level::Info),
            (std::vector<std::string>{"Platform does not support the detaching of existing USB drivers",
                                      "We have LibUSB HOTPLUG"}));
  EXPECT_EQ(logs.records().at(0).target, "vesk_core::sensors::qo_sensor::libusb::context");

  // Empties the capture so that the second build is judged on its own lines.
  logs.clear();
  library.detach_supported = true;
  library.hotplug_supported = false;
  auto context = LibusbContext::create(barrier, library);
  ASSERT_TRUE(context);
  // Building reports missing detach support and present hotplug support; with both the other way
  // round it has nothing to say.
  EXPECT_TRUE(logs.messages(Level::Info).empty());
  EXPECT_FALSE(context->scanning());
  EXPECT_FALSE(context->hotplug());

  // The record keeps the backend's barrier itself, not a barrier of its own.
  device_sync::UsbSofBarrier backend_barrier;
  auto with_barrier = LibusbContext::create(backend_barrier, library);
  ASSERT_TRUE(with_barrier);
  // The generation starts after the context was built, so a context holding a separate barrier
  // would not see it below.
  ASSERT_TRUE(backend_barrier.start_new_generation({"s1"}));
  EXPECT_EQ(with_barrier->sof_barrier().snapshot().value().generation, 1u);
}

TEST(LibusbContext, ALibraryThatCannotOpenFailsTheBuild) {
  FakeUsbLibrary library;
  // The failure comes from opening the library, and create hands it on translated instead of
  // giving a context that can't work.
  library.open_error = LIBUSB_ERROR_NO_MEM;
  const auto context = LibusbContext::create(barrier, library);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), vesk_core::sensors::qo_sensor::libusb::from_libusb_error(LIBUSB_ERROR_NO_MEM));
  EXPECT_EQ(context.error().kind(), wire::VeskErrorKind::UsbLibusbError);
}

TEST(LibusbContext, SwitchingOnOffOnRegistersOnceAndReportsAttachedSensors) {
  FakeUsbLibrary library;
  library.attached = {FakeUsbLibrary::device(1, 5)};
  auto context = LibusbContext::create(barrier, library);
  ASSERT_TRUE(context);
  // Capturing starts after create, which keeps the capability lines out of the lists compared
  // below.
  vesk_test::LogCapture logs;

  // Registering also reports sensors that are already plugged in, so the attached device arrives
  // without a new plug event.
  EXPECT_TRUE(context->set_scanning(true));
  EXPECT_TRUE(context->scanning());
  ASSERT_TRUE(context->hotplug());
  EXPECT_EQ(logs.messages(Level::Info),
            (std::vector<std::string>{kDetection, "Sensor arrived (Bus 001 Device 005: ID 06ec:0001)"}));
  EXPECT_EQ(logs.records().at(0).target, "vesk_core::sensors::qo_sensor::libusb::hotplug");

  // Switching off only clears the scanning state. The registration stays, so the next switch-on
  // finds it and doesn't register again, as the single register call below shows.
  EXPECT_TRUE(context->set_scanning(false));
  EXPECT_FALSE(context->scanning());
  EXPECT_TRUE(context->hotplug());
  EXPECT_TRUE(context->set_scanning(true));
  EXPECT_EQ(library.calls, (std::vector<std::string>{"open", "register 06ec:0001"}));

  // The arrival stays on the channel; nothing else is there.
  auto& events = context->hotplug()->events();
  // One arrival is expected in spite of two switch-ons, because the device is reported by the
  // registration and not by the switch.
  auto arrived = events.try_recv();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(arrived->kind, HotPlugEvent::Kind::Arrived);
  EXPECT_EQ(device_text(*arrived->device), "Bus 001 Device 005: ID 06ec:0001");
  EXPECT_FALSE(events.try_recv());
}

TEST(LibusbContext, WithoutHotplugEverySwitchOnTriesAndLogsAgain) {
  FakeUsbLibrary library;
  library.hotplug_supported = false;
  auto context = LibusbContext::create(barrier, library);
  ASSERT_TRUE(context);
  vesk_test::LogCapture logs;
  // Missing hotplug support is not a failure of the switch: scanning counts as on and there is
  // simply no registration. As none is kept, the second call tries and logs again.
  EXPECT_TRUE(context->set_scanning(true));
  EXPECT_TRUE(context->set_scanning(true));
  EXPECT_TRUE(context->scanning());
  EXPECT_FALSE(context->hotplug());
  EXPECT_EQ(logs.messages(Level::Info), (std::vector<std::string>(2, "Hotplug support for LibUSB not available")));
  // Support is asked for first, so the library never sees a register call.
  EXPECT_EQ(library.calls, std::vector<std::string>{"open"});
}

TEST(LibusbContext, AFailedRegistrationIsDroppedAndTriedAgain) {
  FakeUsbLibrary library;
  library.register_error = LIBUSB_ERROR_BUSY;
  auto context = LibusbContext::create(barrier, library);
  ASSERT_TRUE(context);
  vesk_test::LogCapture logs;
  // A refused registration doesn't fail the switch either. The handler made for it is dropped at
  // once, and hotplug() stays empty so that a later switch-on can try again.
  EXPECT_TRUE(context->set_scanning(true));
  EXPECT_TRUE(context->scanning());
  EXPECT_FALSE(context->hotplug());
  EXPECT_EQ(logs.messages(Level::Debug), std::vector<std::string>{"HotPlugHandler dropped"});

  // The library now accepts, and the same context registers without being built again or switched
  // off first.
  library.register_error.reset();
  EXPECT_TRUE(context->set_scanning(true));
  EXPECT_TRUE(context->hotplug());
  EXPECT_EQ(library.calls, (std::vector<std::string>{"open", "register 06ec:0001", "register 06ec:0001"}));
}

TEST(LibusbContext, ReleasingDeregistersBeforeTheHandlerGoesAndClosesTheLibraryLast) {
  FakeUsbLibrary library;
  vesk_test::LogCapture logs;
  bool handler_alive_at_deregister = false;
  // Runs inside the deregister call and notes whether the handler's closing line has been logged
  // yet. The handler must still exist at that point, because the library may call into it until it
  // is deregistered.
  library.on_deregister = [&] { handler_alive_at_deregister = !logs.contains(Level::Debug, "HotPlugHandler dropped"); };
  {
    auto built = LibusbContext::create(barrier, library);
    ASSERT_TRUE(built);
    LibusbContext context = std::move(*built);  // moved records release nothing
    EXPECT_TRUE(context.set_scanning(true));
    // Three records have held the registration by now, but only the last one owns it. Were a
    // moved-from record to release as well, the calls below would show a second deregister or
    // close.
    LibusbContext moved = std::move(context);
    EXPECT_EQ(logs.messages(Level::Debug), std::vector<std::string>{});
  }
  EXPECT_TRUE(handler_alive_at_deregister);
  EXPECT_EQ(logs.messages(Level::Debug), std::vector<std::string>{"HotPlugHandler dropped"});
  // The library is closed after deregistering, as a callback belongs to a context that must still
  // be open.
  EXPECT_EQ(library.calls, (std::vector<std::string>{"open", "register 06ec:0001", "deregister 1", "close"}));
}

TEST(RegisterHotplug, LibraryErrorsKeepTheirMeaning) {
  struct Case {
    int code;
    VeskError expected;
  } cases[] = {
      {LIBUSB_ERROR_INVALID_PARAM, VeskError::InvalidParameters()},
      {LIBUSB_ERROR_TIMEOUT, VeskError::SensorReadTimeout(std::nullopt)},
      {LIBUSB_ERROR_NOT_SUPPORTED, VeskError::UsbLibusbError(libusb_strerror(LIBUSB_ERROR_NOT_SUPPORTED))},
  };
  // Codes with a matching error of their own become that error; the unsupported one falls back to
  // the general libusb error with the library's text.
  for (const auto& c : cases) {
    FakeUsbLibrary library;
    library.register_error = c.code;
    auto context = library.open_context();
    const auto registration = register_hotplug(*context, 0x06EC, 0x0001);
    ASSERT_FALSE(registration);
    EXPECT_EQ(registration.error(), c.expected);
  }
  FakeUsbLibrary without;
  without.hotplug_supported = false;
  // Without hotplug support the answer names the transport that is missing and carries no libusb
  // code.
  const auto none = register_hotplug(*without.open_context(), 0x06EC, 0x0001);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), VeskError::BackendNotAvailable(wire::SensorTransport::UsbGeneric));
}

TEST(HotPlugHandler, ReportsArrivalsAndDeparturesAndLogsWhenNobodyListens) {
  vesk_test::LogCapture logs;
  auto [sender, receiver] = util::channel<HotPlugEvent>();
  HotPlugHandler handler(sender);
  handler.device_left(FakeUsbLibrary::device(2, 17, 0x1234, 0xabcd));
  auto left = receiver.try_recv();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->kind, HotPlugEvent::Kind::Left);
  EXPECT_TRUE(logs.contains(Level::Info, "Sensor left Bus 002 Device 017: ID 1234:abcd"));

  { auto gone = std::move(receiver); }
  // With the receiver gone, sending fails and is logged instead of thrown. A device whose
  // descriptor can't be read is still passed on, with the reason in place of its bus and ids.
  handler.device_arrived(FakeUsbLibrary::unreadable_device(LIBUSB_ERROR_IO));
  handler.device_left(FakeUsbLibrary::device(1, 5));
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{
                "LibUSB hotplug handler cannot send new device (Can't read device descriptor Io): SendError { .. }",
                "LibUSB hotplug handler cannot send disconnect (Bus 001 Device 005: ID 06ec:0001): SendError { .. }"}));
}

TEST(PlaceholderTransports, RefuseEverySensor) {
  vesk_test::LogCapture logs;
  auto generic = backend::SensorId::pending("usb:1", wire::SensorTransport::UsbGeneric, 0x06EC, 0x0001);
  auto hid = backend::SensorId::pending("usbhid:1", wire::SensorTransport::UsbHidApi, 0x08F7, 0x0010);
  FakeUsbLibrary library;
  auto libusb = LibusbContext::create(barrier, library);
  ASSERT_TRUE(libusb);
  logs.clear();
  EXPECT_TRUE(libusb->scan_devices()->empty());
  // Both ids get the same error, and only the log tells them apart: a generic USB id is pointed to
  // the other driver, while any other transport counts as an incorrect id.
  EXPECT_EQ(libusb->start_sensor_handler(generic).error(), VeskError::InvalidSensorBackend());
  EXPECT_EQ(libusb->start_sensor_handler(hid).error(), VeskError::InvalidSensorBackend());
  // The error names the Tindrake transport even though the id asked for is a HID one.
  EXPECT_EQ(backend::connect_without_bluetooth_backend(hid),
            VeskError::BackendNotAvailable(wire::SensorTransport::UsbTindrake));
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{
                "Attempt to connect an QoSensor using 'libusb', instead of the Tindrake driver!",
                "Incorrect sensor id for libusb backend",
                "Attempt to connect sensor ('" + util::debug_string(hid) + "') using the Tindrake USB driver"}));
  EXPECT_EQ(logs.records().back().target, "vesk_core::backend::dummy::minimal");
}

TEST(SystemUsbLibrary, OpensAndRegistersWhereTheMachineAllows) {
  auto& library = real_usb_library();
  auto context = LibusbContext::create(barrier, library);
  if (!context) GTEST_SKIP() << "no USB on this machine: " << fmt::format("{}", context.error());
  EXPECT_TRUE(context->set_scanning(true));
  // A registration must exist exactly where the library says it supports hotplug, so the test
  // holds on platforms with and without it.
  EXPECT_EQ(context->hotplug().has_value(), library.has_hotplug());
}

}  // namespace
