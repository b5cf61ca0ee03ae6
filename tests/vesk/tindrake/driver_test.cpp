/*
 * Drives TindrakeDriverTransport from opening to unplugging against a simulated USB device, with
 * no hardware and no real waiting. The Sensor helper ties a fake clock, a simulated bus, one
 * sensor and its fake USB device together; a test may set faults on the device or sensor, calls
 * open() and checks results, recorded USB calls or log lines. Time passes on the fake clock, so
 * time-outs can be checked exactly. The identity starts as pending, and the tests follow how
 * opening fills it in or leaves it incomplete.
 */
#include "vesk/tindrake/driver.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/simulators/qo_fake_usb.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using namespace vesk_core::vesk::tindrake;
using vesk::SensorId;
using vesk::SensorTransport;
using vesk::VeskErrorKind;
using vesk_core::logger::Level;
using vesk_test::FakeClock;
using vesk_test::FakeUsbDevice;
using namespace vesk_test::simulators;

// The span borrows the text, so the text must outlive the call it is passed to; the string
// literals used here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// One simulated sensor behind the fake library, with a pending identity as a scan
// would give it.
struct Sensor {
  // Members are initialised in declaration order: the bus needs the clock, the sensor reference
  // comes from the bus, and the device is built from both sensor and clock. Reordering them could
  // use one before it exists.
  explicit Sensor(QoSensorConfig config = {}) : sensor(bus.add_sensor(std::move(config))) {}

  FakeClock clock;
  SimulatedUsbBus bus{clock, 1};
  SimulatedQoSensor& sensor;
  std::shared_ptr<FakeUsbDevice> device = fake_usb_device(sensor, &clock);
  SensorId pending = SensorId::pending("usb#vid_06ec&pid_0001#qo-kor-000001#1-1", SensorTransport::UsbTindrake,
                                       0x06EC, 0x0001);

  // Hands over the test's own pending identity, so a test can look at s.pending afterwards to see
  // whether opening filled the shared cell.
  vesk::Result<std::unique_ptr<TindrakeDriverTransport>> open() { return TindrakeDriverTransport::open(device, pending); }
};

TEST(TindrakeTransport, OpeningClaimsTheBulkInterfaceAndCompletesTheIdentity) {
  Sensor s;
  s.device->kernel_driver_bound = true;
  vesk_test::LogCapture logs;
  auto transport = s.open();
  ASSERT_TRUE(transport);
  // The order matters on a bound interface: the kernel driver has to be detached before the claim,
  // since libusb refuses to claim an interface that a kernel driver holds.
  EXPECT_EQ(s.device->calls(),
            (std::vector<std::string>{"open", "kernel-driver? 0", "detach 0", "claim 0"}));
  EXPECT_EQ((*transport)->pipe().in_endpoint, kQoBulkInEndpoint);
  EXPECT_EQ((*transport)->pipe().out_endpoint, kQoBulkOutEndpoint);
  EXPECT_EQ((*transport)->io_timeout(), 50ms);
  EXPECT_TRUE(logs.contains(
      Level::Info, "Opened handle: interface 0 (in 0x81, out 0x02). Path: usb#vid_06ec&pid_0001#qo-kor-000001#1-1"));
  EXPECT_EQ(logs.records().front().target, "vesk_core::vesk::tindrake::driver");

  // The scan's copy shares the cell the opening filled.
  SensorId copy = s.pending;
  copy.update_sensor_info();
  EXPECT_FALSE(copy.incomplete);
  EXPECT_EQ(copy.serial_number, "QO-KOR-000001");
  EXPECT_EQ(copy.product_name, "QO-KOR");
  EXPECT_EQ(copy.instance_id, s.pending.instance_id);
  // The transport's own identity took the facts and is complete.
  EXPECT_FALSE((*transport)->get_sensor_id().incomplete);
  EXPECT_EQ((*transport)->get_sensor_id().serial_number, "QO-KOR-000001");
  // The product string decides which firmware images the sensor may get.
  EXPECT_EQ((*transport)->usb_product_string(), "Vesk simulated Qo sensor");

  // Destroying the transport must give back both the claim and the handle.
  transport->reset();
  EXPECT_EQ(s.device->calls().back(), "close");
  EXPECT_EQ(s.device->open_handles(), 0);
  EXPECT_EQ(s.device->claimed_interfaces(), 0);
}

TEST(TindrakeTransport, OddSerialStringsReachTheIdentity) {
  const struct {
    std::string name;
    // The raw descriptor holds its own length, the string type 3, then UTF-16 in little-endian
    // order. The short one, of 8 bytes, carries 6 bytes of text, giving QO-. In the last one 00 DC
    // is the lone surrogate DC00, which becomes U+FFFD, or EF BF BD in UTF-8.
    std::vector<std::uint8_t> descriptor;
    // An expected text with a NUL inside is built with its length, as a plain literal would end at
    // the NUL.
    std::string serial;
    // QO-KOR-000001 gives the product QO-KOR, but the serials here hold one dash at most and are
    // taken whole; an empty serial gives Unknown.
    std::string product;
  } cases[] = {
      {"256 zero bytes", std::vector<std::uint8_t>(256, 0), "", "Unknown"},
      {"short", {8, 3, 'Q', 0, 'O', 0, '-', 0}, "QO-", "QO-"},
      {"embedded NUL", {10, 3, 'A', 0, 0, 0, '-', 0, 'B', 0}, std::string("A\0-B", 4), std::string("A\0-B", 4)},
      {"invalid UTF-16", {8, 3, 'A', 0, 0x00, 0xDC, '-', 0}, "A\xEF\xBF\xBD-", "A\xEF\xBF\xBD-"},
  };
  for (const auto& c : cases) {
    QoSensorConfig config;
    config.raw_serial_descriptor = c.descriptor;
    Sensor s(config);
    auto transport = s.open();
    ASSERT_TRUE(transport) << c.name;
    SensorId id = (*transport)->get_sensor_id();
    id.update_sensor_info();
    EXPECT_EQ(id.serial_number, c.serial) << c.name;
    EXPECT_EQ(id.product_name, c.product) << c.name;
    EXPECT_EQ(id.vendor_id, 0x06EC) << c.name;
    EXPECT_EQ(id.product_id, 0x0001) << c.name;
  }
}

TEST(TindrakeTransport, AFailureAtAnyOpeningStepLeavesNothingOpen) {
  const struct {
    std::string name;
    // Runs on the device before open(), so the fault is in place when its step comes. The detach
    // case also binds a kernel driver, or there would be nothing to detach.
    std::function<void(FakeUsbDevice&)> fault;
    // LIBUSB_ERROR_BUSY on the claim is told apart from the other libusb errors, as it means that
    // another user holds the interface.
    VeskErrorKind kind;
  } cases[] = {
      {"no configuration", [](FakeUsbDevice& d) { d.config = util::unexpected(LIBUSB_ERROR_NOT_FOUND); },
       VeskErrorKind::UsbLibusbError},
      {"no bulk pipe", [](FakeUsbDevice& d) { d.config = vesk::libusb::ConfigDescription{1, {}}; },
       VeskErrorKind::UsbLibusbError},
      {"open", [](FakeUsbDevice& d) { d.faults.open = LIBUSB_ERROR_ACCESS; }, VeskErrorKind::UsbLibusbError},
      {"detach", [](FakeUsbDevice& d) { d.kernel_driver_bound = true; d.faults.detach = LIBUSB_ERROR_IO; },
       VeskErrorKind::UsbLibusbError},
      {"claim", [](FakeUsbDevice& d) { d.faults.claim = LIBUSB_ERROR_IO; }, VeskErrorKind::UsbLibusbError},
      {"claim held elsewhere", [](FakeUsbDevice& d) { d.faults.claim = LIBUSB_ERROR_BUSY; },
       VeskErrorKind::DeviceLockedByAnotherProcess},
      {"serial string", [](FakeUsbDevice& d) { d.function.reset(); }, VeskErrorKind::UsbLibusbError},
  };
  for (const auto& c : cases) {
    Sensor s;
    c.fault(*s.device);
    auto transport = s.open();
    ASSERT_FALSE(transport) << c.name;
    EXPECT_EQ(transport.error().kind(), c.kind) << c.name;
    EXPECT_EQ(s.device->open_handles(), 0) << c.name;
    EXPECT_EQ(s.device->claimed_interfaces(), 0) << c.name;
    // A failed opening must not fill the shared cell, or copies of this identity would pass for
    // complete.
    EXPECT_TRUE(s.pending.is_incomplete()) << c.name;
  }
}

TEST(TindrakeTransport, ASecondOpenOfTheSameSensorIsRefusedAsInUse) {
  Sensor s;
  // This transport stays alive to the end of the test: its open handle is what the second attempt
  // runs into, and the one handle still counted is its own.
  auto first = s.open();
  ASSERT_TRUE(first);
  auto second = s.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), VeskErrorKind::DeviceLockedByAnotherProcess);
  EXPECT_EQ(s.device->open_handles(), 1);
}

TEST(TindrakeTransport, WritesAndReadsCarryTheLineProtocol) {
  Sensor s;
  auto transport = std::move(*s.open());
  // The count takes in the newline that ends the request: 10 bytes.
  EXPECT_EQ(transport->write(bytes_of("?dev/type\n")).value(), 10u);
  auto reply = transport->read(std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(text_of(*reply), "=QO-KOR\n");
  EXPECT_EQ(s.sensor.received_lines(), (std::vector<std::string>{"?dev/type\n"}));

  // Nothing due: the read ends at its time-out with no bytes, not an error.
  const auto before = s.clock.now();
  auto nothing = transport->read(20ms);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(s.clock.now() - before, 20ms);

  // A reply split by the device arrives over several reads.
  s.sensor.limit_reads(3);
  ASSERT_TRUE(transport->write(bytes_of("?dev/serialnum\n")));
  std::string joined;
  // The reply is 15 bytes with its = and newline, so pieces of three bytes would take five reads.
  // The bound of ten ends the loop if the newline does not come.
  for (int i = 0; i < 10 && joined.find('\n') == std::string::npos; ++i) joined += text_of(transport->read(20ms).value());
  EXPECT_EQ(joined, "=QO-KOR-000001\n");

  // A short write reports what the device took.
  s.sensor.limit_writes(4, 1);
  // Four of the ten bytes were taken, and that is a success: a caller has to look at the count to
  // know what is left to send.
  EXPECT_EQ(transport->write(bytes_of("?dev/type\n")).value(), 4u);
  EXPECT_TRUE(transport->is_connected());
}

TEST(TindrakeTransport, AnUnpluggedSensorFailsEveryCallWithoutWaiting) {
  Sensor s;
  auto transport = std::move(*s.open());
  s.sensor.unplug();
  vesk_test::LogCapture logs;
  const auto before = s.clock.now();

  // Reads and writes say the sensor is gone, so that it is closed at once, and log nothing.
  const auto gone = vesk::VeskError::SensorHasDisconnected("usb#vid_06ec&pid_0001#qo-kor-000001#1-1");
  auto read = transport->read(std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), gone);

  auto write = transport->write(bytes_of("?dev/type\n"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), gone);

  EXPECT_FALSE(transport->is_connected());
  EXPECT_FALSE(transport->is_connected());
  // No time passed on the fake clock, so none of the four calls sat out a time-out.
  EXPECT_EQ(s.clock.now(), before);
  // The two lines come from the two is_connected() calls; read and write added none.
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"Device IO control failed: NoDevice", "Device IO control failed: NoDevice"}));
}

TEST(TindrakeTransport, UnplugDuringAReadGivesTheBytesThenAnError) {
  Sensor s;
  auto transport = std::move(*s.open());
  ASSERT_TRUE(transport->write(bytes_of("?dev/type\n")));
  // The sensor goes away once three bytes were read, here =QO of the reply =QO-KOR. Those bytes
  // are still returned as a success, and the loss shows on the next read.
  s.sensor.unplug_after_read(3);
  auto first = transport->read(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "=QO");
  auto gone = transport->read(std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), VeskErrorKind::SensorHasDisconnected);
}

TEST(TindrakeTransport, RefreshReplacesTheIdentity) {
  Sensor s;
  auto transport = std::move(*s.open());
  // The copy is completed before it is handed back, and the device number 42 then shows that the
  // transport took over the new values.
  SensorId replacement = transport->get_sensor_id();
  replacement.update_sensor_info();
  replacement.device_number = 42;
  ASSERT_TRUE(transport->refresh_sensor_info(replacement));
  EXPECT_EQ(transport->get_sensor_id().device_number, 42u);
  EXPECT_FALSE(transport->get_sensor_id().incomplete);
}

}  // namespace
