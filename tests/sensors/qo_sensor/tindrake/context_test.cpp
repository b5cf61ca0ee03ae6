/*
 * Drives a TindrakeUsbContext over a fake USB library and a fake clock, and checks what scans
 * list, what starting a sensor returns and what gets logged. A test fills library.attached, calls
 * scan_devices(), then passes a listed SensorId to start_sensor_handler(), which opens the device
 * and returns a body. Running that body hands the open transport to a recorder standing where the
 * sensor loop would be. Starting depends on the latest scan, so the order of scans, starts and
 * runs is part of what is tested. A LogCapture is often created midway, so that messages from the
 * setup steps stay out of the comparison.
 */
#include "sensors/qo_sensor/tindrake/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <libusb.h>

#include "backend/device_labels.h"
#include "device_lock/device_lock.h"
#include "sensors/qo_sensor/tindrake/device_path.h"
#include "support/fake_clock.h"
#include "support/fake_usb_library.h"
#include "support/log_capture.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::sensors::qo_sensor::tindrake;
using backend::SensorId;
using wire::SensorTransport;
using wire::VeskErrorKind;
using vesk_core::logger::Level;
using vesk_test::FakeUsbDevice;
using vesk_test::FakeUsbLibrary;

// Keeps the order of the scan, so comparing whole lists also checks the order in which sensors are
// listed.
std::vector<std::string> instance_ids_of(const std::vector<SensorId>& sensors) {
  std::vector<std::string> ids;
  for (const auto& s : sensors) ids.push_back(s.instance_id);
  return ids;
}

// A Qo device whose serial string is `serial` too, so that it can be opened.
std::shared_ptr<FakeUsbDevice> sensor(std::uint8_t bus, std::vector<std::uint8_t> ports, std::string serial);

// The least a device must answer to be opened: its serial string, accepted writes and control
// transfers. Reads never deliver data, so nothing here can imitate a running sensor.
class SerialOnly final : public vesk_test::FakeUsbFunction {
 public:
  explicit SerialOnly(std::string serial) : serial_(std::move(serial)) {}
  util::Expected<std::vector<std::uint8_t>, int> string_descriptor(std::uint8_t, std::uint16_t) override {
    // A USB string descriptor: total length in bytes, type 3, then UTF-16LE text. "QO-A-T17B01"
    // has 11 characters, so the length byte is 2 + 22 = 24. The serial must be ASCII, since each
    // high byte is 0, and at most 126 characters long: 127 would need length 256, which wraps to 0
    // in one byte.
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * serial_.size()), 3};
    for (char c : serial_) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
    return bytes;
  }
  sensors::qo_sensor::libusb::TransferResult bulk_in(std::uint8_t, std::span<std::uint8_t>, sensors::qo_sensor::libusb::Timeout) override {
    // A read that times out with no bytes looks like a silent device, not a disconnected one.
    return {LIBUSB_ERROR_TIMEOUT, 0};
  }
  sensors::qo_sensor::libusb::TransferResult bulk_out(std::uint8_t, std::span<const std::uint8_t> b, sensors::qo_sensor::libusb::Timeout) override {
    return {0, b.size()};
  }
  util::Expected<std::size_t, int> control(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                                           std::span<std::uint8_t>) override {
    // Reports two bytes transferred but leaves the caller's buffer as it was.
    return std::size_t{2};
  }

 private:
  std::string serial_;
};

std::shared_ptr<FakeUsbDevice> sensor(std::uint8_t bus, std::vector<std::uint8_t> ports, std::string serial) {
  // `serial` is copied here because the next line needs it again; `ports` is not used later and
  // can be moved.
  auto device = FakeUsbLibrary::qo_device(bus, std::move(ports), serial);
  // The serial now exists twice: as the value the system keeps and as the descriptor read from an
  // opened device. A test can remove the first and still have the second.
  device->function = std::make_shared<SerialOnly>(serial);
  return device;
}

// A sensor runner that records what it was given and ends at once.
struct RecordingRunner {
  struct Seen {
    std::string serial;
    std::uint8_t root_hub;
    // Sampled while the runner is being called, since the transport may be closed by the time the
    // test looks.
    bool connected;
  };
  // Shared, not owned outright: the lambda from runner() is moved into the context, yet what it
  // appends must stay visible here.
  std::shared_ptr<std::vector<Seen>> runs = std::make_shared<std::vector<Seen>>();
  std::shared_ptr<std::optional<wire::VeskError>> result_error = std::make_shared<std::optional<wire::VeskError>>();

  sensors::qo_sensor::QoSensorRunner runner() {
    // Captures the two shared pointers instead of `this`, so the lambda stays valid wherever this
    // struct goes. The error is looked up at each call, so a value set after runner() still takes
    // effect.
    return [runs = runs, error = result_error](sensors::qo_sensor::QoSensorLaunch launch, auto, auto,
                                               auto) -> wire::Result<void> {
      runs->push_back({launch.transport->get_sensor_id().serial_number, launch.usb_root_hub,
                       launch.transport->is_connected()});
      if (*error) return wire::fail(**error);
      return {};
    };
  }
};

// Member order matters: `context` is built from the four members above it, so they must be
// constructed before it and destroyed after it.
struct Context {
  // By the time this body runs, `context` already has its runner. The assignment still reaches it
  // because both sides share the same optional.
  explicit Context(std::optional<wire::VeskError> run_error = std::nullopt) { *recorded.result_error = run_error; }

  vesk_test::FakeClock clock;
  FakeUsbLibrary library;
  RecordingRunner recorded;
  device_sync::UsbSofBarrier barrier;
  TindrakeUsbContext context{barrier, library, recorded.runner(), clock};

  // Runs the handler on the calling thread, so its effects can be checked as soon as this returns.
  // The far ends of the channels stay in local variables, which keeps them alive for the whole
  // run, though nothing reads from or writes to them.
  void run(backend::SensorHandlerBody body) {
    auto [commands_tx, commands] = util::channel<backend::SensorMessage>();
    auto [responses, responses_rx] = util::channel<backend::SensorResponse>();
    auto [events, events_rx] = util::channel<wire::ServerEvent>();
    body->run(std::move(commands), std::move(responses), std::move(events));
  }
};

TEST(TindrakeScan, ListsQoSensorsWithPendingIdentities) {
  Context c;
  // The middle device has another vendor id and must not appear in the list, even though it sits
  // between two that do.
  c.library.attached = {sensor(1, {2, 3}, "QO-KOR-T17A01"), FakeUsbLibrary::device(1, 9, 0x1234, 0x0001),
                        sensor(2, {1}, "RDV-KV-BOW-T17A02")};
  vesk_test::LogCapture logs;
  auto scanned = c.context.scan_devices();
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 2u);
  const SensorId& first = scanned->at(0);
  // The id joins vendor and product in hex, the lower-cased serial and the place on the bus: bus
  // 1, ports 2 then 3, gives "1-2.3".
  EXPECT_EQ(first.instance_id, "usb#vid_06ec&pid_0001#qo-kor-t17a01#1-2.3");
  EXPECT_EQ(first.transport, SensorTransport::UsbTindrake);
  EXPECT_EQ(first.serial_number, "QO-KOR-T17A01");
  // Taken from the serial by dropping its last part. The second sensor also loses its leading
  // "RDV-", so "RDV-KV-BOW-T17A02" becomes "KV-BOW".
  EXPECT_EQ(first.product_name, "QO-KOR");
  EXPECT_EQ(first.device_number, backend::get_device_number("QO-KOR", "QO-KOR-T17A01").value());
  EXPECT_EQ(first.vendor_id, 0x06EC);
  EXPECT_EQ(first.product_id, 0x0001);
  // Listing does not complete an identity; opening the sensor does.
  EXPECT_TRUE(first.is_incomplete());
  EXPECT_EQ(scanned->at(1).product_name, "KV-BOW");
  EXPECT_EQ(c.context.devices().size(), 2u);
  EXPECT_TRUE(logs.contains(Level::Trace, "USB Tindrake: sensor instance id: 'usb#vid_06ec&pid_0001#qo-kor-t17a01#1-2.3'"));
  EXPECT_EQ(logs.records().front().target, "vesk_core::sensors::qo_sensor::tindrake::context");
}

TEST(TindrakeScan, SerialsWithoutAQoPrefixAreSkipped) {
  const struct {
    std::string serial;
    // Letter case does not matter, but the hyphen does: "QOKOR" begins with the right letters and
    // is still skipped. An empty serial is skipped as well, without failing the scan.
    bool listed;
  } cases[] = {{"QO-A-T17B01", true}, {"rdv-qo-a-T17B02", true}, {"Kv-a-T17B03", true},
               {"XY-A-T17B04", false}, {"", false},              {"QOKOR", false}};
  for (const auto& k : cases) {
    Context c;
    c.library.attached = {sensor(1, {1}, k.serial)};
    auto scanned = c.context.scan_devices();
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->size(), k.listed ? 1u : 0u) << k.serial;
    if (k.listed) {
      // Whatever case the device uses, the serial is reported in upper case: "Kv-a-T17B03" becomes
      // "KV-A-T17B03".
      EXPECT_EQ(scanned->at(0).serial_number, ascii_upper(k.serial));
    }
  }
}

TEST(TindrakeScan, RootHubIsTheBus) {
  Context c;
  // Hubs are numbered in the order they are met: bus 1 gets 0, bus 3 gets 1, and the third device
  // reuses 0. The last one has a bus but no ports, so it gets no index and adds no hub to the
  // list.
  c.library.attached = {sensor(1, {1}, "QO-A-T17C01"), sensor(3, {1, 4}, "QO-A-T17C02"),
                        sensor(1, {2, 1}, "QO-A-T17C03"), sensor(2, {}, "QO-A-T17C04")};
  vesk_test::LogCapture logs(Level::Debug);
  ASSERT_TRUE(c.context.scan_devices());
  const auto& devices = c.context.devices();
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].root_hub_index, 0);
  EXPECT_EQ(devices[1].root_hub_index, 1);
  EXPECT_EQ(devices[2].root_hub_index, 0);           // same bus, same hub
  EXPECT_EQ(devices[3].root_hub_index, wire::qo::kUnknownRootHub);  // place on the bus unknown
  EXPECT_EQ(c.context.root_hubs(), (std::vector<std::string>{"usb1", "usb3"}));
  EXPECT_EQ(logs.messages(Level::Debug),
            (std::vector<std::string>{"Found new USB root hub: usb1", "Found new USB root hub: usb3"}));

  // Indices stay for the life of the context, whatever is attached later.
  c.library.attached = {sensor(3, {1, 4}, "QO-A-T17C02")};
  ASSERT_TRUE(c.context.scan_devices());
  // Bus 3 is now the only one attached. Numbering afresh would give it 0, but it keeps 1.
  EXPECT_EQ(c.context.devices().at(0).root_hub_index, 1);
}

TEST(TindrakeScan, SerialComesFromTheDeviceWhenTheSystemKeepsNone) {
  Context c;
  auto device = sensor(1, {1}, "QO-A-T17D01");
  // Removes only the copy kept by the system; the string descriptor still answers, so the scan has
  // to open the device to learn the serial.
  device->serial.reset();
  auto unreadable = FakeUsbLibrary::qo_device(1, {2}, std::nullopt);  // opens, but no serial string
  auto closed = FakeUsbLibrary::qo_device(1, {3}, std::nullopt);
  closed->faults.open = LIBUSB_ERROR_ACCESS;
  c.library.attached = {device, unreadable, closed, FakeUsbLibrary::unreadable_device(LIBUSB_ERROR_IO)};
  vesk_test::LogCapture logs;
  auto scanned = c.context.scan_devices();
  ASSERT_TRUE(scanned);
  EXPECT_EQ(instance_ids_of(*scanned), (std::vector<std::string>{"usb#vid_06ec&pid_0001#qo-a-t17d01#1-1"}));
  EXPECT_EQ(device->open_handles(), 0);  // read and closed again
  // One message for each failing device, in attached order: no serial string, refused open,
  // unreadable device. None of them stops the scan from listing the good one.
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"Error getting device path: 'Io'", "Error getting device path: 'Access'",
                                      "Error getting device path: 'Io'"}));
}

TEST(TindrakeScan, DisabledScanningListsNothingAndKeepsTheDevices) {
  Context c;
  c.library.attached = {sensor(1, {1}, "QO-A-T17E01")};
  ASSERT_TRUE(c.context.scan_devices());
  EXPECT_TRUE(c.context.set_scanning(false));
  EXPECT_FALSE(c.context.scanning());
  vesk_test::LogCapture logs;
  // Unplugged while scanning is off, so the difference between "not looked at" and "gone" shows in
  // devices() below.
  c.library.attached.clear();
  auto scanned = c.context.scan_devices();
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(scanned->empty());
  EXPECT_EQ(c.context.devices().size(), 1u);
  EXPECT_EQ(logs.messages(Level::Info), (std::vector<std::string>{"Tindrake USB backend not currently enabled"}));
  EXPECT_TRUE(c.context.set_scanning(true));
  EXPECT_TRUE(c.context.scan_devices()->empty());
  EXPECT_TRUE(c.context.devices().empty());  // unplugged: gone at the next scan
}

TEST(TindrakeScan, LibraryFailuresAreTheScansErrors) {
  Context c;
  c.library.open_error = LIBUSB_ERROR_NO_MEM;
  auto failed = c.context.scan_devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), vesk_core::sensors::qo_sensor::libusb::from_libusb_error(LIBUSB_ERROR_NO_MEM));
  // Opening is tried again by the next scan.
  c.library.open_error.reset();
  // Opening works from here on, so the second scan gets as far as listing and fails there.
  c.library.list_error = LIBUSB_ERROR_IO;
  auto unlisted = c.context.scan_devices();
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error(), vesk_core::sensors::qo_sensor::libusb::from_libusb_error(LIBUSB_ERROR_IO));
  c.library.list_error.reset();
  EXPECT_TRUE(c.context.scan_devices());
  // Three scans, four calls: the first fails at "open", the second opens and fails at "list", the
  // third only lists. Once opened, the library stays open.
  EXPECT_EQ(c.library.calls, (std::vector<std::string>{"open", "open", "list", "list"}));
}

TEST(TindrakeScan, ASensorIsListedWhenTheDeviceNumberStoreFails) {
  Context c;
  c.library.attached = {sensor(1, {1}, "QO-A-T17L01")};
  // The store is held elsewhere for the whole scan: every try to lock it fails.
  std::promise<void> holding;
  std::promise<void> scanned;
  // The callback runs with the store locked and does not return until the scan is over, so the
  // lock is held throughout. The scan must therefore give up on the store by itself; if it waited
  // for the lock, neither thread could go on.
  std::thread holder([&] {
    (void)backend::device_labels().with_device_labels([&](backend::DeviceLabelMap&) {
      holding.set_value();
      scanned.get_future().wait();
      return 0;
    });
  });
  // Without this wait the scan could run before the other thread has the lock, and the test would
  // prove nothing.
  holding.get_future().wait();
  auto result = c.context.scan_devices();
  scanned.set_value();
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  holder.join();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  // The largest 32-bit value takes the place of the number that could not be fetched.
  EXPECT_EQ(result->at(0).device_number, 4294967295u);
  EXPECT_EQ(result->at(0).serial_number, "QO-A-T17L01");
}

TEST(TindrakeLaunch, RefusesOtherTransportsAndUnknownSensors) {
  Context c;
  c.library.attached = {sensor(1, {1}, "QO-A-T17F01")};
  ASSERT_TRUE(c.context.scan_devices());
  vesk_test::LogCapture logs;

  // Same instance id as the attached sensor, so the transport alone can be the reason for the
  // refusal.
  auto hid = SensorId::pending("usb#vid_06ec&pid_0001#qo-a-t17f01#1-1", SensorTransport::UsbHidApi, 0x06EC, 1);
  auto refused = c.context.start_sensor_handler(hid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VeskErrorKind::InvalidSensorBackend);
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{
                "Incorrect sensor id for Tindrake USB backend QoSensor(usb#vid_06ec&pid_0001#qo-a-t17f01#1-1)"}));
  EXPECT_TRUE(logs.messages(Level::Debug).empty());  // before any search

  logs.clear();
  // Right transport this time, but a serial that no scan has listed.
  auto unknown = c.context.start_sensor_handler(
      SensorId::pending("usb#vid_06ec&pid_0001#qo-a-other#1-1", SensorTransport::UsbTindrake, 0x06EC, 1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), VeskErrorKind::NotFound);
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"USB Tindrake-based sensor not found QoSensor(usb#vid_06ec&pid_0001#qo-a-other#1-1)"}));
}

TEST(TindrakeLaunch, HandlerRunsTheSensorAndAFinishedSensorWaitsOneScan) {
  Context c;
  c.library.attached = {sensor(2, {1}, "QO-A-T17G01")};
  auto scanned = c.context.scan_devices();
  ASSERT_TRUE(scanned);
  const SensorId listed = scanned->at(0);

  auto body = c.context.start_sensor_handler(listed);
  ASSERT_TRUE(body);
  // Opening completed the identity shared with the scan's copy.
  SensorId copy = listed;
  copy.update_sensor_info();
  EXPECT_FALSE(copy.incomplete);
  EXPECT_EQ(copy.serial_number, "QO-A-T17G01");

  c.run(std::move(*body));
  ASSERT_EQ(c.recorded.runs->size(), 1u);
  EXPECT_EQ(c.recorded.runs->at(0).serial, "QO-A-T17G01");
  // An index, not a bus number: bus 2 is the first hub this context has met, so it is 0.
  EXPECT_EQ(c.recorded.runs->at(0).root_hub, 0);
  EXPECT_TRUE(c.recorded.runs->at(0).connected);
  auto* device = static_cast<FakeUsbDevice*>(c.library.attached[0].get());
  EXPECT_EQ(device->open_handles(), 0);  // the transport closed with the sensor
  EXPECT_EQ(device->claimed_interfaces(), 0);

  // The next scan leaves it out (it is leaving the bus), so nobody tries to start it
  // and fails; the scan after lists it again.
  auto again = c.context.scan_devices();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  auto later = c.context.scan_devices();
  ASSERT_TRUE(later);
  EXPECT_EQ(instance_ids_of(*later), instance_ids_of(*scanned));
  // The id from the first scan still works, since the sensor is back under the same instance id.
  EXPECT_TRUE(c.context.start_sensor_handler(listed));
}

TEST(TindrakeLaunch, AFailedSensorRunIsLoggedAndStillFinishes) {
  Context c(wire::VeskError::QoSensorRebooting());
  c.library.attached = {sensor(1, {1}, "QO-A-T17H01")};
  auto scanned = c.context.scan_devices();
  auto body = c.context.start_sensor_handler(scanned->at(0));
  ASSERT_TRUE(body);
  vesk_test::LogCapture logs;
  c.run(std::move(*body));
  EXPECT_TRUE(logs.contains(
      Level::Error,
      "QoSensor (usb#vid_06ec&pid_0001#qo-a-t17h01#1-1) thread terminated with result: QoSensorRebooting"));
  ASSERT_TRUE(c.context.scan_devices());
  // A run that ends in an error counts as finished too: the next scan leaves the sensor out, so
  // starting it with the old id is refused.
  EXPECT_FALSE(c.context.start_sensor_handler(scanned->at(0)));
}

TEST(TindrakeLaunch, AHandlerThatCannotTakeTheDeviceLockClosesTheTransportAndSendsNothing) {
  Context c;
  c.library.attached = {sensor(1, {1}, "QO-A-T17J01")};
  auto scanned = c.context.scan_devices();
  const SensorId listed = scanned->at(0);
  // The lock is named by the instance id, so holding it here blocks the handler just as another
  // holder would.
  auto lock = device_lock::create_device_lock(listed.instance_id);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(device_lock::try_acquire_device_lock(*lock));
  // Kept in an optional so that the lock can be released in the middle of the test by reset().
  std::optional<device_lock::DeviceLock> held(std::move(*lock));

  auto body = c.context.start_sensor_handler(listed);
  ASSERT_TRUE(body);
  auto* device = static_cast<FakeUsbDevice*>(c.library.attached[0].get());
  // Starting opens the device and claims its interface without needing the lock; that is only
  // tried when the body runs.
  EXPECT_EQ(device->claimed_interfaces(), 1);
  vesk_test::LogCapture logs;
  c.run(std::move(*body));
  EXPECT_TRUE(c.recorded.runs->empty());
  EXPECT_EQ(device->open_handles(), 0);
  EXPECT_EQ(device->claimed_interfaces(), 0);
  ASSERT_FALSE(logs.messages(Level::Error).empty());
  // Only the beginning is compared, because the text after the colon is the lock's own error.
  EXPECT_TRUE(logs.messages(Level::Error).back().starts_with(
      "Failed to lock device for QoSensor(usb#vid_06ec&pid_0001#qo-a-t17j01#1-1): "));
  // Nothing was sent: the sensor can be started again after the next scan, and runs
  // once the lock is free.
  ASSERT_TRUE(c.context.scan_devices());
  held.reset();
  auto next = c.context.start_sensor_handler(listed);
  ASSERT_TRUE(next);
  c.run(std::move(*next));
  // Counts the second attempt alone, as the first never reached the runner.
  EXPECT_EQ(c.recorded.runs->size(), 1u);
}

TEST(TindrakeLaunch, ADeviceGoneSinceTheScanIsNoError) {
  Context c;
  auto device = sensor(1, {1}, "QO-A-T17L01");
  // The scan still lists this device: the system keeps its serial, so it is not opened until the
  // start.
  device->faults.open = LIBUSB_ERROR_NO_DEVICE;
  c.library.attached = {device};
  auto scanned = c.context.scan_devices();
  vesk_test::LogCapture logs(Level::Warn);
  auto body = c.context.start_sensor_handler(scanned->at(0));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), VeskErrorKind::SensorHasDisconnected);
  EXPECT_TRUE(logs.records().empty());
}

TEST(TindrakeLaunch, ADeviceThisUserMayNotOpenIsReportedOnceAMinuteWithTheUdevRules) {
  using namespace std::chrono_literals;
  Context c;
  auto device = sensor(1, {1}, "QO-A-T17M01");
  device->faults.open = LIBUSB_ERROR_ACCESS;
  c.library.attached = {device};
  vesk_test::LogCapture logs(Level::Warn);
  const std::string reported =
      "QoSensor(usb#vid_06ec&pid_0001#qo-a-t17m01#1-1) cannot be opened: this user has no permission for its USB "
      "device. The udev rules in packaging/udev/ grant it (scripts/install-deps installs them); plug the sensor in "
      "again afterwards";
  // A scan and an attempt every second, as the backend makes them, for two minutes.
  std::vector<std::chrono::seconds> errors_at;
  // t runs from 0 to 119 and moves in step with the fake clock, so it is the time at which each
  // message was logged. No real waiting takes place.
  for (std::chrono::seconds t{0}; t < 120s; t += 1s) {
    auto scanned = c.context.scan_devices();
    ASSERT_EQ(scanned->size(), 1u);
    auto body = c.context.start_sensor_handler(scanned->at(0));
    ASSERT_FALSE(body);
    // The caller gets this error on every attempt; only the log message is limited.
    EXPECT_EQ(body.error().kind(), VeskErrorKind::SensorNotReadyToConnect);
    for (const auto& m : logs.messages(Level::Error)) {
      EXPECT_EQ(m, reported);
      errors_at.push_back(t);
    }
    // Emptied each round, otherwise an old message would be counted again in every later second.
    logs.clear();
    c.clock.advance(1s);
  }
  // The first failure is logged at once and the next a full minute later. A third would come at
  // 120 s, just after the loop ends.
  EXPECT_EQ(errors_at, (std::vector<std::chrono::seconds>{0s, 60s}));
}

TEST(TindrakeLaunch, AnInterfaceHeldElsewhereMeansTheSensorIsInUse) {
  Context c;
  auto device = sensor(1, {1}, "QO-A-T17K01");
  // Opening succeeds and only the claim fails, so there is an open handle that the failed start
  // has to close again.
  device->faults.claim = LIBUSB_ERROR_BUSY;
  c.library.attached = {device};
  auto scanned = c.context.scan_devices();
  auto body = c.context.start_sensor_handler(scanned->at(0));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind(), VeskErrorKind::DeviceLockedByAnotherProcess);
  EXPECT_EQ(device->open_handles(), 0);
}

}  // namespace
