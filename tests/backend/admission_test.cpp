/*
 * Tests the step between finding a sensor and having a handler for it. connect_sensor decides
 * whether a sensor may be opened and by which transport, and create_sensor_handler wraps it with
 * the device lock, the log lines and the events for the user interface. The cases run on a
 * BackendHarness, whose fake devices and clock make open errors and waiting times exact. Sensors
 * that should count as connected are registered directly, without passing through admission.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/admission.h"
#include "backend_harness.h"
#include "device_lock/device_lock.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::backend;
using namespace vesk_core::wire;
using namespace std::chrono_literals;
using vesk_core::logger::Level;
using vesk_test::BackendHarness;
using vesk_test::LogCapture;

SensorId sensor(std::string id, SensorTransport transport, std::uint16_t vendor, std::uint16_t product,
                std::string serial) {
  SensorId s;
  s.instance_id = std::move(id);
  s.transport = transport;
  s.vendor_id = vendor;
  s.product_id = product;
  s.serial_number = std::move(serial);
  return s;
}

// Differs from 0x06EC and 0x08F7, the vendor ids the other cases use. With 0x06EC a sensor would
// skip the Bluetooth policy that these cases are about.
constexpr std::uint16_t kOtherVendor = 0x1234;

SensorId bluetooth(std::string serial) {
  return sensor("ble-" + serial, SensorTransport::Bluetooth, kOtherVendor, 0x0042, std::move(serial));
}

// Puts a sensor in the active list without opening anything. The far ends of both channels are
// dropped on return, so the entry serves lookups and policy checks but has no handler behind it to
// answer messages.
void make_active(VeskBackend& backend, SensorId id) {
  auto [commands_tx, commands_rx] = util::channel<SensorMessage>();
  auto [responses_tx, responses_rx] = util::channel<SensorResponse>();
  backend.sensors.register_active(
      ActiveSensor{std::move(commands_tx), std::move(responses_rx), std::move(id), backend.clock().now(), 0, std::nullopt, StartedBy::ConnectionPass});
}

TEST(BackendAdmission, ADeviceHeldByAnotherProcessIsSkippedAndShownInUse) {
  BackendHarness h;
  // The real cross-process lock, on a device path of this test alone.
  const std::string path = fmt::format("\\\\?\\usb#vid_06ec&pid_0001#admission-{}#{{guid}}", ::getpid());
  // The harness calls every device free; emptying that function brings the real lock back into
  // play for this test.
  h.backend().env.device_is_free = {};
  h.tindrake().add(vesk_test::tindrake_device(path, "SN1"));
  {
    // Held until the block ends. It stands for another process, although it is taken in this one.
    auto lock = device_lock::create_device_lock(path);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(device_lock::try_acquire_device_lock(*lock));
    LogCapture logs;
    EXPECT_FALSE(create_sensor_handler(h.backend(), h.tindrake().devices[0].id, h.ui_events()));
    EXPECT_EQ(h.ui.events(), std::vector<UiEvent>{UiEvent::HandlerError(UiErrorKind::DeviceInUse)});
    // A device in use is reported by the event alone: the backend's own log target must stay
    // silent, and the sensor is not put on the pending list.
    for (const auto& record : logs.records()) EXPECT_NE(record.target, "vesk_core::backend") << record.message;
    EXPECT_TRUE(h.backend().sensors.pending().empty());
  }  // the other process lets go
  // The same device is admitted once the lock is gone, and the success also withdraws the error
  // shown before.
  auto admitted = create_sensor_handler(h.backend(), h.tindrake().devices[0].id, h.ui_events());
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->first.instance_id, path);
  EXPECT_EQ(h.ui.events().back(), UiEvent::HandlerErrorResolved(UiErrorKind::DeviceInUse));
}

TEST(BackendAdmission, ASensorGoneSinceTheScanOrNotYetOpenableIsNoError) {
  for (const VeskError& error : {VeskError::SensorHasDisconnected("usb#vid_06ec&pid_0001#gone#1-1"),
                                 VeskError::SensorNotReadyToConnect()}) {
    BackendHarness h;
    auto device = vesk_test::tindrake_device("usb#vid_06ec&pid_0001#gone#1-1", "SN3");
    device.open_error = error;
    h.tindrake().add(device);
    LogCapture logs(Level::Warn);
    // The attempt still yields no handler; what the test rules out is an Error line for a
    // condition that is expected to pass by itself.
    EXPECT_FALSE(create_sensor_handler(h.backend(), h.tindrake().devices[0].id, h.ui_events()));
    EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{}) << fmt::format("{}", error);
  }
}

// A device that cannot be opened is tried at every pass: its Info lines come when it
// first fails and then once a minute, the pace of its transport's own Error, until it
// opens; a later failure is told at once again.
TEST(BackendAdmission, ADeviceThatCannotBeOpenedIsToldOfOnceAMinute) {
  BackendHarness h;
  auto device = vesk_test::tindrake_device("usb#vid_06ec&pid_0001#locked#1-1", "SN4");
  device.open_error = VeskError::SensorNotReadyToConnect();
  h.tindrake().add(device);
  LogCapture logs(Level::Info);
  // Makes one attempt per 300 ms of harness time, starting at once. A span of 150 s is 500
  // attempts, and since 60 s is exactly 200 steps, an attempt falls on each full minute.
  const auto attempt_every_300ms_for = [&](std::chrono::milliseconds span) {
    for (auto t = 0ms; t < span; t += 300ms) {
      (void)create_sensor_handler(h.backend(), h.tindrake().devices[0].id, h.ui_events());
      h.clock.advance(300ms);
    }
  };
  const auto info_lines = [&] {
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
      if (record.level == Level::Info && record.target == "vesk_core::backend") lines.push_back(record.message);
    }
    // Cleared after reading, so that the next call returns only the lines logged since.
    logs.clear();
    return lines;
  };
  const std::string spawning = "VESK: spawning handler for: \"usb#vid_06ec&pid_0001#locked#1-1\"";
  const std::string no_handler =
      "No handler for \"usb#vid_06ec&pid_0001#locked#1-1\" now: SensorNotReadyToConnect";

  attempt_every_300ms_for(150s);  // failures at 0 s, 60 s and 120 s are told
  auto lines = info_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), spawning);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), spawning), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), no_handler), 3);
  // One spawning line and three failure lines make four; the fifth is another Info line of the
  // backend, which is counted but not compared.
  EXPECT_EQ(lines.size(), 5u);

  // Opened at last (the retry that succeeds is a quiet one too), then failing again:
  // told at once.
  h.tindrake().devices[0].open_error.reset();
  EXPECT_TRUE(create_sensor_handler(h.backend(), h.tindrake().devices[0].id, h.ui_events()));
  h.tindrake().devices[0].open_error = VeskError::SensorNotReadyToConnect();
  // Attempts at 0, 300, 600 and 900 ms: four failures, of which only the first is told. The
  // success before them ended the quiet minute.
  attempt_every_300ms_for(1s);
  lines = info_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), spawning), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), no_handler), 1);
}

// Here the refusal comes from opening the device, not from the device lock, yet the user interface
// gets the same DeviceInUse event.
TEST(BackendAdmission, AnInterfaceClaimedByAnotherProgramIsShownInUse) {
  BackendHarness h;
  auto device = vesk_test::tindrake_device("usb#vid_06ec&pid_0001#claimed#1-1", "SN2");
  device.open_error = VeskError::DeviceLockedByAnotherProcess();
  h.tindrake().add(device);
  EXPECT_FALSE(create_sensor_handler(h.backend(), h.tindrake().devices[0].id, h.ui_events()));
  EXPECT_EQ(h.ui.events().back(), UiEvent::HandlerError(UiErrorKind::DeviceInUse));
}

// A sensor whose transport the backend lacks, and the error that must name that transport.
struct TransportCase {
  const char* name;
  SensorId candidate;
  VeskError error;
};

class BackendAbsentContext : public ::testing::TestWithParam<TransportCase> {};

TEST_P(BackendAbsentContext, RefusesWithBackendNotAvailable) {
  VeskSettings none;
  // Switches off all three configurable transports, so each candidate below finds no backend of
  // its kind.
  none.use_tindrake = none.use_libusb = none.use_usbhid = false;
  BackendHarness h(none);
  LogCapture logs;
  // The same refusal is checked twice: as the error connect_sensor returns, and as the Error line
  // create_sensor_handler logs when it passes no handler on.
  EXPECT_EQ(connect_sensor(h.backend(), GetParam().candidate).error(), GetParam().error);
  EXPECT_FALSE(create_sensor_handler(h.backend(), GetParam().candidate, h.ui_events()));
  EXPECT_TRUE(logs.contains(Level::Error, fmt::format("Failed to create handler for: \"{}\", error: {}",
                                                      GetParam().candidate.instance_id, GetParam().error)));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, BackendAbsentContext,
    ::testing::Values(TransportCase{"Tindrake", sensor("t", SensorTransport::UsbTindrake, 0x06EC, 1, "S"),
                                    VeskError::BackendNotAvailable(SensorTransport::UsbTindrake)},
                      TransportCase{"Hid", sensor("h", SensorTransport::UsbHidApi, 0x08F7, 0x10, "S"),
                                    VeskError::BackendNotAvailable(SensorTransport::UsbHidApi)},
                      TransportCase{"Generic", sensor("g", SensorTransport::UsbGeneric, 0x06EC, 1, "S"),
                                    VeskError::BackendNotAvailable(SensorTransport::UsbGeneric)},
                      // Nothing active holds it back: it meets the missing Bluetooth backend.
                      TransportCase{"QoOverBluetooth", sensor("b", SensorTransport::Bluetooth, 0x06EC, 1, "S"),
                                    VeskError::BackendNotAvailable(SensorTransport::Bluetooth)},
                      TransportCase{"RozarorUra", sensor("r", SensorTransport::RozarorUra, 0x0001, 1, "S"),
                                    VeskError::BackendNotAvailable(SensorTransport::RozarorUra)}),
    [](const auto& info) { return std::string(info.param.name); });

// With the transports present the outcome depends on the sensor: a listed device opens, an id the
// transport does not list is NotFound, and a Qo sensor asked for over UsbGeneric is refused
// although that transport exists.
TEST(BackendAdmission, TransportsPresentOpenOrRefuse) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  // Rendered before connecting, so the expected log line shows the id as the scan listed it.
  const std::string incomplete = util::debug_string(h.tindrake().devices[0].id);
  LogCapture logs;
  EXPECT_TRUE(connect_sensor(h.backend(), h.tindrake().devices[0].id));
  EXPECT_EQ(connect_sensor(h.backend(), sensor("dev-9", SensorTransport::UsbTindrake, 0x06EC, 1, "")).error(),
            VeskError::NotFound());
  EXPECT_EQ(connect_sensor(h.backend(), sensor("g", SensorTransport::UsbGeneric, 0x06EC, 1, "")).error(),
            VeskError::InvalidSensorBackend());
  EXPECT_TRUE(
      logs.contains(Level::Error, "Attempt to connect an QoSensor using 'libusb', instead of the Tindrake driver!"));
  EXPECT_TRUE(logs.contains(Level::Info, "Incomplete sensor information: " + incomplete));
}

// One attempt to connect the Bluetooth sensor with serial SN1 while the given sensors are active.
struct PolicyCase {
  const char* name;
  std::vector<SensorId> active;
  bool active_incomplete;  // the active sensors' identities are still pending
  VeskError error;
  // The number of entries on the pending list afterwards; the list is empty before the attempt.
  std::size_t pending_added;
};

class BackendBluetoothPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(BackendBluetoothPolicy, HoldsBackOrRefuses) {
  const auto& c = GetParam();
  BackendHarness h;
  // Taken by value because the loop changes the id and then moves it, while the test parameter is
  // const.
  for (auto id : c.active) {
    // A non-null pointer marks the identity as not yet complete.
    if (c.active_incomplete) id.incomplete = std::make_shared<PendingIdentity>();
    make_active(h.backend(), std::move(id));
  }
  EXPECT_EQ(connect_sensor(h.backend(), bluetooth("SN1")).error(), c.error);
  EXPECT_EQ(h.backend().sensors.pending().size(), c.pending_added);
}

// The same serial active over USB holds the Bluetooth sensor back, with a pending entry only if
// the USB identity is complete. The same serial over Bluetooth is an outright InvalidParameters.
// An incomplete 0x08F7 sensor holds it back even with a different serial, since "ZR" is not "SN1".
// With nothing active the policy lets it pass, and it then meets the missing Bluetooth backend.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendBluetoothPolicy,
    ::testing::Values(
        PolicyCase{"ConnectedOverUsb",
                   {sensor("usb-1", SensorTransport::UsbHidApi, kOtherVendor, 0x0042, "SN1")},
                   false,
                   VeskError::SensorNotReadyToConnect(),
                   1},
        PolicyCase{"ConnectedOverUsbStillStarting",
                   {sensor("usb-1", SensorTransport::UsbHidApi, kOtherVendor, 0x0042, "SN1")},
                   true,
                   VeskError::SensorNotReadyToConnect(),
                   0},
        PolicyCase{"ConnectedOverBluetooth", {bluetooth("SN1")}, false, VeskError::InvalidParameters(), 0},
        PolicyCase{"HidSensorInitialising",
                   {sensor("zr", SensorTransport::UsbHidApi, 0x08F7, 0x0010, "ZR")},
                   true,
                   VeskError::SensorNotReadyToConnect(),
                   1},
        PolicyCase{"NothingConnected", {}, false, VeskError::BackendNotAvailable(SensorTransport::Bluetooth), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A Qo sensor connects at once whatever its transport: over Bluetooth it meets the
// missing Bluetooth backend even while the same serial is connected over USB.
TEST(BackendAdmission, AQoSensorSkipsTheBluetoothPolicy) {
  BackendHarness h;
  // Shares the serial SN1, which for a sensor of kOtherVendor would mean being held back, as the
  // ConnectedOverUsb case shows.
  make_active(h.backend(), sensor("usb-1", SensorTransport::UsbTindrake, 0x06EC, 1, "SN1"));
  LogCapture logs;
  EXPECT_EQ(connect_sensor(h.backend(), sensor("ble-1", SensorTransport::Bluetooth, 0x06EC, 1, "SN1")).error(),
            VeskError::BackendNotAvailable(SensorTransport::Bluetooth));
  EXPECT_TRUE(h.backend().sensors.pending().empty());
  EXPECT_TRUE(logs.contains(Level::Debug, "Qo sensor can be connected now"));
  EXPECT_FALSE(logs.contains(Level::Debug, "Checking for USB connection of a USB & BLE sensor ..."));
}

// The first value is how many milliseconds ago the deadline passed, negative if it is still ahead;
// the second tells whether the sensor must still be held back.
class BackendPendingDeadline : public ::testing::TestWithParam<std::pair<int, bool>> {};

TEST_P(BackendPendingDeadline, HoldsASameFamilySensorBackUpTo3000MsAfterTheDeadline) {
  const auto [past_ms, delayed] = GetParam();
  BackendHarness h;
  // A different serial, so that only the family matches and the rule for one sensor on two
  // transports does not apply.
  make_active(h.backend(), bluetooth("SN-other"));
  h.backend().sensors.hold_back(bluetooth("SN1"), h.clock.now() - std::chrono::milliseconds(past_ms));
  LogCapture logs;
  auto result = connect_sensor(h.backend(), bluetooth("SN1"));
  EXPECT_EQ(result.error(), delayed ? VeskError::SensorNotReadyToConnect()
                                    : VeskError::BackendNotAvailable(SensorTransport::Bluetooth));
  // A delayed attempt adds its own entry beside the one put in above. Otherwise the count stays at
  // 1: connecting does not remove the expired entry, which is left to prune_pending.
  EXPECT_EQ(h.backend().sensors.pending().size(), delayed ? 2u : 1u);
  if (delayed) {
    // The new entry's deadline is 2500 ms ahead, and with the 3000 ms allowed after a deadline it
    // counts until 5500 ms from now.
    EXPECT_EQ(h.backend().sensors.pending().back().deadline, h.clock.now() + 2500ms);
  }
  EXPECT_TRUE(logs.contains(Level::Info, "New sensor is in the same family as: " +
                                             util::debug_string(std::vector<SensorId>{bluetooth("SN-other")})));
}

// The limit is inclusive: 3000 ms past the deadline still delays, 3001 ms no longer does. At -100
// the deadline is 100 ms away.
INSTANTIATE_TEST_SUITE_P(Deadlines, BackendPendingDeadline,
                         ::testing::Values(std::pair{-100, true}, std::pair{3000, true}, std::pair{3001, false}));

TEST(BackendAdmission, ExpiredPendingEntriesArePrunedAndLiveOnesKept) {
  BackendHarness h;
  const auto now = h.clock.now();
  // The same limit as for holding back: the entry 3001 ms past its deadline goes, while the one at
  // exactly 3000 ms and the one with 1 ms left stay, in their order.
  for (int past : {3001, 3000, -1}) {
    h.backend().sensors.hold_back(bluetooth("SN1"), now - std::chrono::milliseconds(past));
  }
  h.backend().sensors.prune_pending(now);
  ASSERT_EQ(h.backend().sensors.pending().size(), 2u);
  EXPECT_EQ(h.backend().sensors.pending()[0].deadline, now - 3000ms);
}

// Both sensors carry SN1, and the one registered first wins whatever its transport. The comparison
// is case-sensitive, and the failed lookup of "sn1" adds no Debug line.
TEST(BackendAdmission, FindActiveBySerialTakesTheFirstMatch) {
  BackendHarness h;
  make_active(h.backend(), sensor("a", SensorTransport::UsbHidApi, 1, 1, "SN1"));
  make_active(h.backend(), sensor("b", SensorTransport::UsbTindrake, 1, 1, "SN1"));
  LogCapture logs;
  auto found = find_active_by_serial(h.backend().sensors, "SN1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->instance_id, "a");
  EXPECT_FALSE(find_active_by_serial(h.backend().sensors, "sn1"));
  EXPECT_EQ(logs.messages(Level::Debug), std::vector<std::string>{"Found: \"SN1\""});
}

}  // namespace
