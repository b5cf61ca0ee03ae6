/*
 * Tests how UsbHidSensorHandle turns HID reports into whole packets and packets into reports, over
 * a scripted peer in place of a device. A test queues reads or write errors on the peer, opens the
 * handle through the fake library, calls it and compares the outcome with the peer's record of
 * waits and writes. A report carries a chunk length before its bytes, and the large read table
 * covers chunks that are too long, lost or out of place. An empty read moves the fake clock on, so
 * waits cost no real time. Other tests cover a refused transport, identity refresh and unplugging.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/fake_hid_library.h"
#include "support/log_capture.h"
#include "util/byte_text.h"
#include "vesk/usbhid/usb_hid_sensor_handle.h"

namespace {

using namespace std::chrono_literals;
using vesk_core::logger::Level;
using vesk_core::vesk::SensorId;
using vesk_core::wire::SensorTransport;
using vesk_core::wire::VeskError;
using vesk_core::vesk::usbhid::HidError;
using vesk_core::vesk::usbhid::UsbHidSensorHandle;
using vesk_test::FakeClock;
using vesk_test::FakeHidLibrary;
using vesk_test::ScriptedHidPeer;
using Bytes = std::vector<std::uint8_t>;

// The identity text below and the log lines in the read table spell this path out as well, so they
// have to change together.
constexpr const char* kPath = "/dev/hidraw0";

// The text gives the ids in decimal, 2295 and 16, for 0x08F7 and 0x0010. The transport is a
// parameter so that a test can offer one the handle refuses.
SensorId hid_id(SensorTransport transport = SensorTransport::UsbHidApi) {
  return SensorId::pending("usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0", transport, 0x08F7, 0x0010);
}

// A measurement packet of `length` bytes: 0x20, its length, 2, 3, its type 8, then 5,
// 6, 7, ...
Bytes packet_of(std::size_t length) {
  // Needs a length of at least 1, as byte 0 is written unconditionally; the guards below leave out
  // header fields that a shorter packet has no room for.
  Bytes p(length);
  for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(i);
  p[0] = 0x20;
  if (length > 1) p[1] = static_cast<std::uint8_t>(length);
  if (length > 4) p[4] = 8;
  return p;
}

// A read delivering [K, bytes…] and nothing after.
Bytes delivered(std::uint8_t k, Bytes bytes) {
  // The chunk length goes in front unchecked, so a case can claim more than it delivers:
  // delivered(40, nine bytes) is a 10-byte read that says 40.
  bytes.insert(bytes.begin(), k);
  return bytes;
}

// Holds one fake device and hands out handles on it. The constructor body runs after the members
// are set up, so it can use peer and library although they are declared further down.
class UsbHidSensorHandleTest : public ::testing::Test {
 protected:
  UsbHidSensorHandleTest() {
    // Without this hook a scripted wait would leave the clock standing, and code that measures its
    // time-out by that clock would see no time pass.
    peer->on_empty_read = [this](int ms) { clock.advance(std::chrono::milliseconds(ms)); };
    library.add_device(FakeHidLibrary::ze_rezedi_info(kPath), peer);
  }

  // Gives null if the handle is not created. EXPECT is used because ASSERT returns without a value
  // and so does not compile in a function that returns one.
  std::unique_ptr<UsbHidSensorHandle> open(SensorId id = hid_id()) {
    const std::string path = kPath;
    auto device = library.open_path(vesk_core::util::as_bytes(path));
    EXPECT_TRUE(device.has_value());
    auto handle = UsbHidSensorHandle::create(std::move(id), std::move(*device), clock);
    return handle ? std::move(*handle) : nullptr;
  }

  FakeClock clock;
  FakeHidLibrary library;
  std::shared_ptr<ScriptedHidPeer> peer = std::make_shared<ScriptedHidPeer>();
};

// One row of the read table. Exactly one of packet and error is to be set: the test takes packet
// if it is there and otherwise reads error without asking whether it is set. An empty packet is a
// success, meaning that no packet began in time.
struct ReadCase {
  const char* name;
  std::vector<ScriptedHidPeer::ReadStep> reads;
  std::optional<vesk_core::util::Duration> timeout;
  std::optional<Bytes> packet;        // the packet returned, or
  std::optional<VeskError> error;     // the error returned
  // Counts reads that found nothing too: a second report that does not come makes 2.
  std::size_t reads_made;
  std::optional<std::string> log;     // a Warn or Error line written
};

TEST_F(UsbHidSensorHandleTest, ReadGathersPacketsFromReports) {
  const Bytes p100 = packet_of(100);
  // One byte less than the 64 a report can hold, which leaves 37 bytes of the packet to come.
  const Bytes first_of_100(p100.begin(), p100.begin() + 63);
  // Holds 30 bytes but states 20, so the ten bytes past the stated length have to be dropped from
  // the result.
  Bytes says_20 = packet_of(30);
  says_20[1] = 20;
  // States 80 bytes and brings 63. The next report claims 40 but has 9, so 72 have arrived and a
  // third read follows; counting the claimed 40 would reach 103 and end the packet with old bytes.
  Bytes stale = packet_of(63);
  stale[1] = 80;  // a packet of 80 bytes whose second report is short
  // A chunk can be 64 bytes at most, so 65 and 200 both fail as IncompleteRead(64). The message
  // for a lost start says 38 bytes, as it counts the length byte along with the 37 from the
  // packet.
  const std::vector<ReadCase> cases = {
      {"nothing within the time-out", {}, std::nullopt, Bytes{}, std::nullopt, 1, std::nullopt},
      {"3 bytes look like a start", {Bytes{20, 0x20, 20}}, std::nullopt, std::nullopt, VeskError::IncompleteRead(5), 1,
       std::nullopt},
      {"one report, chunk 20 of 20", {delivered(20, packet_of(20))}, std::nullopt, packet_of(20), std::nullopt, 1,
       std::nullopt},
      {"chunks of 64 and 36",
       {delivered(64, Bytes(p100.begin(), p100.begin() + 64)), delivered(36, Bytes(p100.begin() + 64, p100.end()))},
       std::nullopt, p100, std::nullopt, 2, std::nullopt},
      {"chunk 30 of a 20-byte packet", {delivered(30, says_20)}, std::nullopt,
       Bytes(says_20.begin(), says_20.begin() + 20), std::nullopt, 1,
       "WARN HID id (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) received more bytes (30) than requested: 20"},
      {"the second report never comes", {delivered(63, first_of_100)}, std::nullopt, std::nullopt,
       VeskError::SensorReadTimeout(250ms), 2,
       "ERROR HID id (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) packet length expected: 100, received: 63"},
      // The error names what one report can hold, not the absurd length.
      {"chunk length 200", {delivered(200, packet_of(63))}, std::nullopt, std::nullopt, VeskError::IncompleteRead(64), 1,
       std::nullopt},
      {"chunk length 65", {delivered(65, packet_of(64))}, std::nullopt, std::nullopt, VeskError::IncompleteRead(64), 1,
       std::nullopt},
      {"chunk length 200 in a later report", {delivered(63, first_of_100), delivered(200, packet_of(63))},
       std::nullopt, std::nullopt, VeskError::IncompleteRead(64), 2, std::nullopt},
      // Report two says 40 bytes but only 9 arrived: the rest of the buffer still holds
      // report one, which must not be taken as packet bytes.
      {"chunk longer than the read", {delivered(63, stale), delivered(40, Bytes(9, 0x01))}, std::nullopt,
       std::nullopt, VeskError::SensorReadTimeout(250ms), 3, std::nullopt},
      // A lost report: the next start drops the packet it cut short; the rest of a packet
      // whose start was lost begins nothing. Either is told once.
      {"a new start behind a packet cut short", {delivered(63, first_of_100), delivered(20, packet_of(20))},
       std::nullopt, packet_of(20), std::nullopt, 2,
       "WARN HID id (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) lost a report: 63 of 100 packet bytes dropped"},
      {"the rest of a packet whose start was lost",
       {delivered(37, Bytes(p100.begin() + 63, p100.end())), delivered(37, Bytes(p100.begin() + 63, p100.end())),
        delivered(20, packet_of(20))},
       std::nullopt, packet_of(20), std::nullopt, 3,
       "WARN HID id (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) lost a report: a report of 38 bytes begins no "
       "packet"},
      {"a reply begins a packet", {delivered(8, Bytes{0xB8, 8, 1, 2, 3, 4, 5, 6})}, std::nullopt,
       Bytes{0xB8, 8, 1, 2, 3, 4, 5, 6}, std::nullopt, 1, std::nullopt},
      {"only the rest of a packet", {delivered(37, Bytes(p100.begin() + 63, p100.end()))}, std::nullopt, Bytes{},
       std::nullopt, 2, std::nullopt},
      {"library failure on the first report", {HidError{"Input/output error"}}, std::nullopt, std::nullopt,
       VeskError::HidApiErrorString("Input/output error"), 1, std::nullopt},
      {"library failure on a later report", {delivered(63, first_of_100), HidError{"No such device"}}, std::nullopt,
       std::nullopt, VeskError::HidApiErrorString("No such device"), 2, std::nullopt},
      // A given time-out is the wait for a packet to begin; one that began is waited for
      // as long as the transport waits.
      {"given time-out", {delivered(63, first_of_100)}, 100ms, std::nullopt, VeskError::SensorReadTimeout(250ms), 2,
       std::nullopt},
      {"no wait for a packet to begin, the rest still read",
       {delivered(64, Bytes(p100.begin(), p100.begin() + 64)), delivered(36, Bytes(p100.begin() + 64, p100.end()))},
       0ms, p100, std::nullopt, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer keeps the queued reads and recorded waits of one case out of the next. It
    // replaces the one from the constructor, so the clock hook has to be set again and the library
    // entry exchanged before open().
    peer = std::make_shared<ScriptedHidPeer>();
    peer->on_empty_read = [this](int ms) { clock.advance(std::chrono::milliseconds(ms)); };
    library.remove_device(kPath);
    library.add_device(FakeHidLibrary::ze_rezedi_info(kPath), peer);
    for (const auto& step : c.reads) peer->push_read(step);
    auto handle = open();
    ASSERT_NE(handle, nullptr);
    vesk_test::LogCapture log;

    auto result = handle->read(c.timeout);

    if (c.packet) {
      // The streamed text is evaluated on failure alone, so error() is not asked of a successful
      // result.
      EXPECT_TRUE(result.has_value()) << fmt::format("{}", vesk_core::util::dbg(result.error()));
      if (result) {
        EXPECT_EQ(*result, *c.packet);
      }
    } else {
      EXPECT_FALSE(result.has_value());
      if (!result) {
        EXPECT_EQ(result.error(), *c.error);
      }
    }
    EXPECT_EQ(peer->read_timeouts().size(), c.reads_made);
    // The first report waits the given time-out, every later one at least the
    // transport's own.
    const auto waits = peer->read_timeouts();
    for (std::size_t i = 0; i < waits.size(); ++i) {
      const auto given = c.timeout.value_or(250ms);
      // With 100ms given the waits are 100ms, then 250ms; with 0ms they are 0ms, then 250ms. A
      // packet that has begun is thus not given up early.
      const auto expected = i == 0 ? given : std::max<vesk_core::util::Duration>(given, 250ms);
      EXPECT_EQ(std::chrono::milliseconds(waits[i]), expected) << "report " << i;
    }
    if (c.log) {
      const auto lines = log.lines();
      // Asks for one match, not at least one, so a message repeated for a second stray report
      // fails as well.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), *c.log), 1) << *c.log;
    }
  }
}

TEST_F(UsbHidSensorHandleTest, WriteSendsOneReport) {
  auto handle = open();
  const Bytes packet = {1, 7, 3, 4, 5, 6, 7};
  auto written = handle->write(packet);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 65u);
  ASSERT_EQ(peer->writes().size(), 1u);
  // The report is 65 bytes whatever the packet's size: byte 0 is the report number that hidapi
  // wants in front, 0 here, byte 1 is the packet length 7, the packet starts at byte 2 and zeros
  // fill the rest. The count returned above is that of the whole report, not of the 7 bytes given.
  Bytes expected(65, 0);
  expected[1] = 7;
  std::copy(packet.begin(), packet.end(), expected.begin() + 2);
  EXPECT_EQ(peer->writes()[0], expected);
}

TEST_F(UsbHidSensorHandleTest, WriteRefusesWhatDoesNotFitAndPassesFailuresOn) {
  auto handle = open();
  // 63 is the limit because 65 bytes less the two in front leave 63. A 64-byte packet is refused
  // whole rather than split over two reports.
  EXPECT_TRUE(handle->write(Bytes(63, 1)).has_value());
  auto too_long = handle->write(Bytes(64, 1));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), VeskError::InvalidParameters());
  EXPECT_EQ(peer->writes().size(), 1u) << "nothing of the long packet was written";

  peer->push_write_error("Broken pipe");
  auto failed = handle->write(Bytes{1, 2});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), VeskError::HidApiErrorString("Broken pipe"));
}

TEST_F(UsbHidSensorHandleTest, ForeignTransportIsRefusedAndTheDeviceClosed) {
  vesk_test::LogCapture log;
  const std::string path = kPath;
  auto device = library.open_path(vesk_core::util::as_bytes(path));
  ASSERT_TRUE(device.has_value());
  // The device is moved in even though the call is refused, so the failed call has to close it;
  // the count of open devices shows that it did.
  auto handle = UsbHidSensorHandle::create(hid_id(SensorTransport::UsbTindrake), std::move(*device), clock);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), VeskError::InvalidSensorBackend());
  EXPECT_EQ(library.open_devices(), 0);
  EXPECT_TRUE(log.contains(Level::Error, "Invalid transport for USB HID sensor-handle: UsbTindrake"));
}

TEST_F(UsbHidSensorHandleTest, RefreshCompletesTheSharedIdentity) {
  auto handle = open();
  // Taken while the identity is pending and not touched again; it turns complete through the cell
  // it shares with the handle.
  const SensorId copy = handle->get_sensor_id();
  SensorId complete = copy;
  complete.product_name = "ZRX-FOR";
  complete.serial_number = "ZRX-FOR-012345";
  complete.device_number = 1;
  // A null cell marks an identity as complete.
  complete.incomplete = nullptr;
  EXPECT_TRUE(handle->refresh_sensor_info(complete).has_value());
  EXPECT_FALSE(copy.is_incomplete()) << "copies share the pending cell";
  EXPECT_TRUE(handle->refresh_sensor_info(complete).has_value()) << "an identity already complete stays so";
}

TEST_F(UsbHidSensorHandleTest, RefreshThatLeavesTheIdentityIncompleteFails) {
  auto handle = open();
  SensorId other = handle->get_sensor_id();
  other.vendor_id = 0x1234;  // another device: ignored by the identity
  other.incomplete = nullptr;
  vesk_test::LogCapture log;
  // As the facts of the other device are ignored, the handle's identity is still incomplete
  // afterwards, and that is what makes the call fail.
  auto refreshed = handle->refresh_sensor_info(other);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), VeskError::InvalidParameters());
  EXPECT_FALSE(log.messages(Level::Error).empty());
}

TEST_F(UsbHidSensorHandleTest, StaysConnectedAfterAnUnplug) {
  auto handle = open();
  peer->unplug();
  // The handle goes on saying that it is connected, so a caller learns of the loss from the error
  // of its next read.
  EXPECT_TRUE(handle->is_connected());
  EXPECT_EQ(handle->io_timeout(), 250ms);
  auto read = handle->read(std::nullopt);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), vesk_core::wire::VeskErrorKind::HidApiErrorString);
}

}  // namespace
