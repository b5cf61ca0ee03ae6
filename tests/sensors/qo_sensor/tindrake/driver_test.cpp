/*
 * Runs the driver transport against a simulated sensor behind a fake USB device, from opening
 * through line traffic to unplugging. The fixture ties one clock, bus, sensor and device together;
 * a test opens the transport through it, then sets faults on the simulator and looks at the bytes
 * returned, the recorded USB calls, the log and the fake clock. Faults of the opening itself have
 * to be set before open(), faults of transfers after it. The error kinds matter as much as the
 * failures: they tell a sensor that is gone from one held elsewhere and from a transfer whose
 * bytes alone were lost.
 */
#include "sensors/qo_sensor/tindrake/driver.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/simulators/qo_fake_usb.h"
#include "util/byte_text.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using namespace vesk_core::sensors::qo_sensor::tindrake;
using backend::SensorId;
using wire::SensorTransport;
using wire::VeskErrorKind;
using vesk_core::logger::Level;
using vesk_test::FakeClock;
using vesk_test::FakeUsbDevice;
using namespace vesk_test::simulators;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// One simulated sensor behind the fake library, with a pending identity as a scan
// would give it.
// Its replies come at once: the transport is read without the clock moving.
QoSensorConfig prompt_config() {
  QoSensorConfig config;
  config.reply_delay = util::Duration::zero();
  return config;
}

// Members depend on those above them: the bus takes the clock, the constructor gets the sensor
// reference from the bus, and the device wraps that sensor. Reordering the declarations would use
// one before it is built.
struct Sensor {
  explicit Sensor(QoSensorConfig config = prompt_config()) : sensor(bus.add_sensor(std::move(config))) {}

  FakeClock clock;
  SimulatedUsbBus bus{clock, 1};
  SimulatedQoSensor& sensor;
  std::shared_ptr<FakeUsbDevice> device = fake_usb_device(sensor, &clock);
  // The pending identity names the device by instance id, vendor and product only; the serial is
  // learned when the transport opens.
  SensorId pending = SensorId::pending("usb#vid_06ec&pid_0001#qo-kor-000001#1-1", SensorTransport::UsbTindrake,
                                       0x06EC, 0x0001);

  wire::Result<std::unique_ptr<TindrakeDriverTransport>> open() { return TindrakeDriverTransport::open(device, pending); }
};

TEST(TindrakeTransport, OpeningClaimsTheBulkInterfaceAndCompletesTheIdentity) {
  Sensor s;
  s.device->kernel_driver_bound = true;
  vesk_test::LogCapture logs;
  auto transport = s.open();
  ASSERT_TRUE(transport);
  // A bound kernel driver has to be detached before the interface can be claimed, so the order is
  // checked as well as the calls. The trailing 0 is the interface number.
  EXPECT_EQ(s.device->calls(),
            (std::vector<std::string>{"open", "kernel-driver? 0", "detach 0", "claim 0"}));
  EXPECT_EQ((*transport)->pipe().in_endpoint, kQoBulkInEndpoint);
  EXPECT_EQ((*transport)->pipe().out_endpoint, kQoBulkOutEndpoint);
  EXPECT_EQ((*transport)->io_timeout(), 50ms);
  EXPECT_TRUE(logs.contains(
      Level::Info, "Opened handle: interface 0 (in 0x81, out 0x02). Path: usb#vid_06ec&pid_0001#qo-kor-000001#1-1"));
  EXPECT_EQ(logs.records().front().target, "vesk_core::sensors::qo_sensor::tindrake::driver");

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

  // Destroying the transport is what closes the handle and gives the interface back. The fixture
  // still holds the device, so its counters can be read afterwards.
  transport->reset();
  EXPECT_EQ(s.device->calls().back(), "close");
  EXPECT_EQ(s.device->open_handles(), 0);
  EXPECT_EQ(s.device->claimed_interfaces(), 0);
}

TEST(TindrakeTransport, OddSerialStringsReachTheIdentity) {
  // A strange serial must not stop the opening. The product name comes from the serial:
  // "QO-KOR-000001" gives "QO-KOR", a serial with a single dash is taken whole, and an empty one
  // gives "Unknown".
  const struct {
    std::string name;
    std::vector<std::uint8_t> descriptor;
    std::string serial;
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
  // Each fault is a function run on the device between building the fixture and opening. A claim
  // refused as busy has its own error kind, so a caller can tell a sensor in use from a broken
  // one.
  const struct {
    std::string name;
    std::function<void(FakeUsbDevice&)> fault;
    VeskErrorKind kind;
  } cases[] = {
      {"no configuration", [](FakeUsbDevice& d) { d.config = util::unexpected(LIBUSB_ERROR_NOT_FOUND); },
       VeskErrorKind::UsbLibusbError},
      {"no bulk pipe", [](FakeUsbDevice& d) { d.config = sensors::qo_sensor::libusb::ConfigDescription{1, {}}; },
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
    // In the serial string case neither opening nor claiming is at fault, so the counts return to
    // zero only if the failure path gives up what it had already taken.
    EXPECT_EQ(s.device->claimed_interfaces(), 0) << c.name;
    // The identity's cell is shared with the scan's copies, so a failed opening must not fill it
    // even in part.
    EXPECT_TRUE(s.pending.is_incomplete()) << c.name;
  }
}

TEST(TindrakeTransport, ASecondOpenOfTheSameSensorIsRefusedAsInUse) {
  Sensor s;
  auto first = s.open();
  ASSERT_TRUE(first);
  // The first transport is still alive and holds the interface. The single open handle left at the
  // end is its own: the refused attempt closed the one it used.
  auto second = s.open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), VeskErrorKind::DeviceLockedByAnotherProcess);
  EXPECT_EQ(s.device->open_handles(), 1);
}

TEST(TindrakeTransport, WritesAndReadsCarryTheLineProtocol) {
  Sensor s;
  auto transport = std::move(*s.open());
  // The result is the count of bytes taken, here the nine characters of the query and its line
  // end.
  EXPECT_EQ(transport->write(util::as_bytes("?dev/type\n")).value(), 10u);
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
  ASSERT_TRUE(transport->write(util::as_bytes("?dev/serialnum\n")));
  std::string joined;
  // The reply has 15 bytes and comes 3 at a time, so five reads complete it; the limit of ten
  // keeps a lost line end from looping for ever.
  for (int i = 0; i < 10 && joined.find('\n') == std::string::npos; ++i) joined += text_of(transport->read(20ms).value());
  EXPECT_EQ(joined, "=QO-KOR-000001\n");

  // A short write reports what the device took.
  s.sensor.limit_writes(4, 1);
  // Four bytes, "?dev", were taken, and the remaining six are left to the caller. This is success,
  // not an error, so a caller that ignores the count would cut its line short.
  EXPECT_EQ(transport->write(util::as_bytes("?dev/type\n")).value(), 4u);
  EXPECT_TRUE(transport->is_connected());
}

TEST(TindrakeTransport, AnUnpluggedSensorFailsEveryCallWithoutWaiting) {
  Sensor s;
  auto transport = std::move(*s.open());
  s.sensor.unplug();
  vesk_test::LogCapture logs;
  // The fake clock shows any time-out waited, so an unchanged reading at the end means that no
  // call waited for the missing sensor.
  const auto before = s.clock.now();

  // Reads and writes say the sensor is gone, so that it is closed at once, and log nothing.
  const auto gone = wire::VeskError::SensorHasDisconnected("usb#vid_06ec&pid_0001#qo-kor-000001#1-1");
  auto read = transport->read(std::nullopt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), gone);

  auto write = transport->write(util::as_bytes("?dev/type\n"));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), gone);

  EXPECT_FALSE(transport->is_connected());
  // Asked twice on purpose: each query logs its own error, which accounts for the two messages
  // expected below, with none from the read or the write.
  EXPECT_FALSE(transport->is_connected());
  EXPECT_EQ(s.clock.now(), before);
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"Device IO control failed: NoDevice", "Device IO control failed: NoDevice"}));
}

TEST(TindrakeTransport, UnplugDuringAReadGivesTheBytesThenAnError) {
  Sensor s;
  auto transport = std::move(*s.open());
  ASSERT_TRUE(transport->write(util::as_bytes("?dev/type\n")));
  // The sensor vanishes after handing over three bytes. They are returned as a success first, and
  // the disconnection shows at the next read, so no received data is dropped.
  s.sensor.unplug_after_read(3);
  auto first = transport->read(std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(text_of(*first), "=QO");
  auto gone = transport->read(std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), VeskErrorKind::SensorHasDisconnected);
}

TEST(TindrakeTransport, AStalledEndpointIsClearedOnceAndTheTransferGoesOn) {
  // With the OUT endpoint the stall meets the write, with the IN endpoint the read. The caller
  // sees no difference: ten bytes written and a whole reply, with one warning in the log.
  for (const std::uint8_t endpoint : {kQoBulkOutEndpoint, kQoBulkInEndpoint}) {
    SCOPED_TRACE(endpoint);
    Sensor s;
    auto transport = std::move(*s.open());
    vesk_test::LogCapture logs;
    s.sensor.stall_endpoint(endpoint);
    ASSERT_EQ(transport->write(util::as_bytes("?dev/type\n")).value(), 10u);
    auto reply = transport->read(std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(text_of(*reply), "=QO-KOR\n");
    EXPECT_EQ(s.sensor.halts_cleared(), 1u);
    // Transfers do not appear among the recorded calls, so the clearing stays last even when a
    // read follows it.
    EXPECT_EQ(s.device->calls().back(), fmt::format("clear-halt 0x{:02x}", endpoint));
    EXPECT_TRUE(logs.messages(Level::Error).empty());
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{fmt::format(
                  "QoSensor (usb#vid_06ec&pid_0001#qo-kor-000001#1-1) endpoint 0x{:02x} stalled; its halt was cleared",
                  endpoint)});
  }
}

// A stall can end a transfer after some of its bytes moved: those count, on either side.
TEST(TindrakeTransport, AStallInMidTransferKeepsTheBytesItMovedAndRepeatsNone) {
  Sensor s;
  auto transport = std::move(*s.open());
  vesk_test::LogCapture logs;

  // The device takes "?dev" and halts; only the rest is offered once the halt is cleared.
  s.sensor.stall_out_after(4);
  // The count covers both parts, 4 bytes before the stall and 6 after. Sending the whole line
  // again would reach the device as "?dev?dev/type\n".
  EXPECT_EQ(transport->write(util::as_bytes("?dev/type\n")).value(), 10u);
  ASSERT_TRUE(transport->write(util::as_bytes("?dev/serialnum\n")));
  EXPECT_EQ(s.sensor.received_lines(), (std::vector<std::string>{"?dev/type\n", "?dev/serialnum\n"}));

  // "=QO" arrives in the transfer that stalls; nothing of it is lost, nothing doubled.
  s.sensor.stall_in_at(3);
  std::string joined;
  // The two replies have 8 and 15 bytes, so 23 mark the end; a repeated "=QO" would show in the
  // comparison.
  for (int i = 0; i < 10 && joined.size() < 23; ++i) joined += text_of(transport->read(20ms).value());
  EXPECT_EQ(joined, "=QO-KOR\n=QO-KOR-000001\n");

  EXPECT_EQ(s.sensor.halts_cleared(), 2u);
  EXPECT_TRUE(logs.messages(Level::Error).empty());
  EXPECT_EQ(logs.messages(Level::Warn).size(), 2u);
}

// An endpoint that halts again at once, or whose halt cannot be cleared.
class StalledFunction final : public vesk_test::FakeUsbFunction {
 public:
  // With 0 the halt is cleared but the next transfer stalls again; any other value is the error
  // that the clearing itself returns.
  explicit StalledFunction(int clear_error) : clear_error_(clear_error) {}
  // The serial can still be read, so the transport opens and only its bulk transfers fail.
  vesk_core::util::Expected<std::vector<std::uint8_t>, int> string_descriptor(std::uint8_t, std::uint16_t) override {
    return make_string_descriptor("QO-KOR-000001");
  }
  sensors::qo_sensor::libusb::TransferResult bulk_in(std::uint8_t, std::span<std::uint8_t>, sensors::qo_sensor::libusb::Timeout) override {
    // No bytes moved, so there is no partial progress that could count as success.
    return {sensors::qo_sensor::libusb::usb_error::Pipe, 0};
  }
  sensors::qo_sensor::libusb::TransferResult bulk_out(std::uint8_t, std::span<const std::uint8_t>, sensors::qo_sensor::libusb::Timeout) override {
    return {sensors::qo_sensor::libusb::usb_error::Pipe, 0};
  }
  vesk_core::util::Expected<std::size_t, int> control(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                                                      std::span<std::uint8_t>) override {
    return std::size_t{0};
  }
  vesk_core::util::Expected<void, int> clear_halt(std::uint8_t) override {
    if (clear_error_ != 0) return vesk_core::util::unexpected(clear_error_);
    return {};
  }

 private:
  int clear_error_;
};

TEST(TindrakeTransport, AStallThatOutlivesItsClearingIsAnError) {
  for (const int clear_error : {0, static_cast<int>(sensors::qo_sensor::libusb::usb_error::Pipe)}) {
    SCOPED_TRACE(clear_error);
    Sensor s;
    s.device->function = std::make_shared<StalledFunction>(clear_error);
    auto transport = std::move(*s.open());
    vesk_test::LogCapture logs;
    auto read = transport->read(std::nullopt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), VeskErrorKind::UnknownOrOther);
    EXPECT_FALSE(transport->write(util::as_bytes("?dev/type\n")));
    const auto calls = s.device->calls();
    // One clearing per call is the limit; trying until it works would never end on an endpoint
    // like this.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "clear-halt 0x81"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "clear-halt 0x02"), 1);
    // A read and a write fail here. Each logs one error when the clearing worked and a second one
    // when the clearing failed too.
    EXPECT_EQ(logs.messages(Level::Error).size(), clear_error == 0 ? 2u : 4u);
  }
}

TEST(TindrakeTransport, ATransferFailingOnTheLinkLosesItsBytesOnly) {
  for (const auto status : {UsbStatus::TransferError, UsbStatus::Babble}) {
    Sensor s;
    auto transport = std::move(*s.open());
    vesk_test::LogCapture logs(Level::Warn);
    ASSERT_TRUE(transport->write(util::as_bytes("?dev/type\n")));
    ASSERT_TRUE(transport->write(util::as_bytes("?dev/serialnum\n")));
    // The first reply has 8 bytes: 3 arrive and the lost transfer takes the other 5, so the second
    // reply starts untouched.
    s.sensor.lose_transfer_at(3, 5, status);  // "=QO" arrives, "-KOR\n" is lost
    EXPECT_EQ(text_of(transport->read(std::nullopt).value()), "=QO");
    auto lost = transport->read(std::nullopt);
    ASSERT_FALSE(lost);
    // The error differs from a disconnection because the transport stays usable, as the next read
    // shows. The reader has to discard the half line "=QO" itself.
    EXPECT_EQ(lost.error(), wire::VeskError::TransferLost());
    EXPECT_EQ(text_of(transport->read(std::nullopt).value()), "=QO-KOR-000001\n");
    // Reported once, by the reader that resynchronises; not an Error of the transport.
    EXPECT_TRUE(logs.records().empty());
  }
}

TEST(TindrakeTransport, AZeroLengthCompletionIsAnEmptyRead) {
  Sensor s;
  auto transport = std::move(*s.open());
  ASSERT_TRUE(transport->write(util::as_bytes("?dev/type\n")));
  s.sensor.zero_length_reads(2);
  const auto before = s.clock.now();
  // An empty result therefore does not prove that time has passed; a caller cannot count empty
  // reads to measure a wait.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(transport->read(std::nullopt).value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(s.clock.now(), before);  // completed at once, no time-out waited
  EXPECT_EQ(text_of(transport->read(std::nullopt).value()), "=QO-KOR\n");
}

TEST(TindrakeTransport, RefreshReplacesTheIdentity) {
  Sensor s;
  auto transport = std::move(*s.open());
  SensorId replacement = transport->get_sensor_id();
  replacement.update_sensor_info();
  // The changed number tells the replacement from the identity that the transport already had, as
  // the other facts are the same.
  replacement.device_number = 42;
  ASSERT_TRUE(transport->refresh_sensor_info(replacement));
  EXPECT_EQ(transport->get_sensor_id().device_number, 42u);
  EXPECT_FALSE(transport->get_sensor_id().incomplete);
}

}  // namespace
