#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "sensors/zerezedi/usbhid/usb_hid_sensor_handle.h"
#include "support/fake_clock.h"
#include "support/fake_hid_library.h"
#include "support/log_capture.h"
#include "util/byte_text.h"

namespace {

using namespace std::chrono_literals;
using vesk_core::logger::Level;
using vesk_core::backend::SensorId;
using vesk_core::wire::SensorTransport;
using vesk_core::wire::VeskError;
using vesk_core::sensors::zerezedi::usbhid::HidError;
using vesk_core::sensors::zerezedi::usbhid::UsbHidSensorHandle;
using vesk_test::FakeClock;
using vesk_test::FakeHidLibrary;
using vesk_test::ScriptedHidPeer;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kPath = "/dev/hidraw0";

SensorId hid_id(SensorTransport transport = SensorTransport::UsbHidApi) {
  return SensorId::pending("usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0", transport, 0x08F7, 0x0010);
}

// A measurement packet of `length` bytes: 0x20, its length, 2, 3, then the type 8
// (one sensor's floats) with the count its length gives, or 13 (no fixed layout) when
// no count gives it; then 5, 6, 7, ...
Bytes packet_of(std::size_t length) {
  Bytes p(length);
  for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(i);
  p[0] = 0x20;
  if (length > 1) p[1] = static_cast<std::uint8_t>(length);
  const bool single = length >= 8 && (length - 8) % 4 == 0;
  if (length > 4) p[4] = single ? 8 : 13;
  if (single) p[7] = static_cast<std::uint8_t>((length - 8) / 4);
  return p;
}

// A read delivering [K, bytes…] padded to a report of `size` bytes, as hidraw
// delivers one.
Bytes delivered(std::uint8_t k, Bytes bytes, std::size_t size = 64) {
  bytes.insert(bytes.begin(), k);
  if (bytes.size() < size) bytes.resize(size, 0);
  return bytes;
}

// A read delivering exactly [K, bytes…]: a report cut short.
Bytes cut(std::uint8_t k, Bytes bytes) {
  bytes.insert(bytes.begin(), k);
  return bytes;
}

class UsbHidSensorHandleTest : public ::testing::Test {
 protected:
  UsbHidSensorHandleTest() {
    peer->on_empty_read = [this](int ms) { clock.advance(std::chrono::milliseconds(ms)); };
    library.add_device(FakeHidLibrary::ze_rezedi_info(kPath), peer);
  }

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

struct ReadCase {
  const char* name;
  std::vector<ScriptedHidPeer::ReadStep> reads;
  std::optional<vesk_core::util::Duration> timeout;
  std::optional<Bytes> packet;        // the packet returned, or
  std::optional<VeskError> error;     // the error returned
  std::size_t reads_made;
  std::optional<std::string> log;     // a Warn or Error line written
};

TEST_F(UsbHidSensorHandleTest, ReadGathersPacketsFromReports) {
  const Bytes p100 = packet_of(100);
  const Bytes first_of_100(p100.begin(), p100.begin() + 63);
  Bytes says_20 = packet_of(30);
  says_20[1] = 20;
  Bytes stale = packet_of(63);
  stale[1] = 80;  // a packet of 80 bytes whose second report is short
  const std::vector<ReadCase> cases = {
      {"nothing within the time-out", {}, std::nullopt, Bytes{}, std::nullopt, 1, std::nullopt},
      {"3 bytes look like a start", {Bytes{20, 0x20, 20}}, std::nullopt, std::nullopt, VeskError::IncompleteRead(5), 1,
       std::nullopt},
      {"one report, chunk 20 of 20", {delivered(20, packet_of(20))}, std::nullopt, packet_of(20), std::nullopt, 1,
       std::nullopt},
      {"chunks of 64 and 36",
       {delivered(64, Bytes(p100.begin(), p100.begin() + 64), 65),
        delivered(36, Bytes(p100.begin() + 64, p100.end()), 65)},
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
      // report one, which must not be taken as packet bytes; the packet is garbled.
      {"chunk longer than the read", {delivered(63, stale), cut(40, Bytes(9, 0x01))}, std::nullopt, Bytes{},
       std::nullopt, 3,
       "WARN HID id (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) lost a report: 63 of 80 packet bytes dropped"},
      // A lost report: a report that cannot continue the packet drops it, and framing goes
      // on from it; the rest of a packet whose start was lost is framed by its length
      // byte until it proves mis-assembled, or begins nothing when its own header says it
      // cannot be a start. Either is told once.
      {"a new start behind a packet cut short", {delivered(63, first_of_100), delivered(20, packet_of(20))},
       std::nullopt, packet_of(20), std::nullopt, 2,
       "WARN HID id (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) lost a report: 63 of 100 packet bytes dropped"},
      {"the rest of a packet whose start was lost",
       {delivered(37, Bytes(p100.begin() + 63, p100.end())), delivered(37, Bytes(p100.begin() + 63, p100.end())),
        delivered(20, packet_of(20))},
       std::nullopt, packet_of(20), std::nullopt, 3,
       "WARN HID id (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) lost a report: 37 of 64 packet bytes dropped"},
      {"the rest of a packet whose header gives another length",
       {delivered(37, Bytes{0x20, 37, 0, 0, 8, 0, 1, 9}), delivered(20, packet_of(20))}, std::nullopt, packet_of(20),
       std::nullopt, 2,
       "WARN HID id (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) lost a report: a report of 64 bytes begins no "
       "packet"},
      {"a reply begins a packet", {delivered(8, Bytes{0xB8, 8, 1, 2, 3, 4, 5, 6})}, std::nullopt,
       Bytes{0xB8, 8, 1, 2, 3, 4, 5, 6}, std::nullopt, 1, std::nullopt},
      {"only the rest of a packet", {delivered(37, Bytes(p100.begin() + 63, p100.end()))}, std::nullopt,
       std::nullopt, VeskError::SensorReadTimeout(250ms), 2, std::nullopt},
      {"library failure on the first report", {HidError{"Input/output error"}}, std::nullopt, std::nullopt,
       VeskError::HidApiErrorString("Input/output error"), 1, std::nullopt},
      {"library failure on a later report", {delivered(63, first_of_100), HidError{"No such device"}}, std::nullopt,
       std::nullopt, VeskError::HidApiErrorString("No such device"), 2, std::nullopt},
      // A given time-out is the wait for a packet to begin; one that began is waited for
      // as long as the transport waits.
      {"given time-out", {delivered(63, first_of_100)}, 100ms, std::nullopt, VeskError::SensorReadTimeout(250ms), 2,
       std::nullopt},
      {"no wait for a packet to begin, the rest still read",
       {delivered(64, Bytes(p100.begin(), p100.begin() + 64), 65),
        delivered(36, Bytes(p100.begin() + 64, p100.end()), 65)},
       0ms, p100, std::nullopt, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
      const auto expected = i == 0 ? given : std::max<vesk_core::util::Duration>(given, 250ms);
      EXPECT_EQ(std::chrono::milliseconds(waits[i]), expected) << "report " << i;
    }
    if (c.log) {
      const auto lines = log.lines();
      EXPECT_EQ(std::count(lines.begin(), lines.end(), *c.log), 1) << *c.log;
    }
  }
}

// A packet of `length` bytes of one kind: a reply, or a measurement packet of a type
// whose header gives that length where one does (one sensor's floats, all enabled
// sensors' floats with a 16- or a 32-bit mask), else of a type without a fixed layout.
// Its other bytes are sample-like data.
Bytes healthy_packet(std::size_t length, bool reply) {
  Bytes p(length);
  for (std::size_t i = 0; i < length; ++i) p[i] = static_cast<std::uint8_t>(i * 131 + 7);
  p[0] = reply ? 0xB8 : 0x20;
  p[1] = static_cast<std::uint8_t>(length);
  if (reply || length < 5) return p;
  p[2] = p[3] = 0;
  if (length >= 8 && (length - 8) % 4 == 0) {
    p[4] = 8;
    p[6] = 3;
    p[7] = static_cast<std::uint8_t>((length - 8) / 4);
  } else if (length >= 9 && (length - 9) % 4 == 0) {
    p[4] = 6;
    p[5] = 0x01;
    p[6] = 0;
    p[7] = static_cast<std::uint8_t>((length - 9) / 4);
  } else if (length >= 11 && (length - 11) % 4 == 0) {
    p[4] = 7;
    p[5] = 0x04;
    p[6] = p[7] = p[8] = 0;
    p[9] = static_cast<std::uint8_t>((length - 11) / 4);
  } else {
    p[4] = 13;
  }
  return p;
}

// How a device cuts a packet into reports of 64 bytes: full chunks then the rest,
// chunks that are not full, or a short first chunk and then full ones.
struct Split {
  const char* name;
  std::size_t first;
  std::size_t then;
};
constexpr Split kSplits[] = {{"FullChunks", 63, 63}, {"ChunksOf20", 20, 20}, {"AShortFirstChunk", 10, 63}};

std::vector<std::size_t> chunk_sizes(std::size_t length, const Split& split) {
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < length;) {
    const std::size_t k = std::min(at == 0 ? split.first : split.then, length - at);
    sizes.push_back(k);
    at += k;
  }
  return sizes;
}

// Every packet of 2 to 255 bytes comes whole, with no Warn, whatever its continuation
// reports begin with: every byte value, a reply's start, a measurement packet's start
// of a known type. One run for each way of cutting and kind of packet: some 50,000
// packets each, which under the thread sanitizer on a busy machine is time enough.
class HealthyPackets : public UsbHidSensorHandleTest,
                       public ::testing::WithParamInterface<std::tuple<Split, bool>> {};

TEST_P(HealthyPackets, ComeWholeWhateverTheirReportsBeginWith) {
  const auto& [split, reply] = GetParam();
  std::vector<Bytes> heads;
  for (int b = 0; b < 256; ++b) heads.push_back(Bytes{static_cast<std::uint8_t>(b)});
  heads.push_back(Bytes{0xB8, 10});
  heads.push_back(Bytes{0x20, 40, 0, 0, 8});
  heads.push_back(Bytes{0x20, 33, 0, 0, 6, 0x03, 0, 3});  // the header of a 33-byte packet of two sensors
  auto handle = open();
  ASSERT_NE(handle, nullptr);
  vesk_test::LogCapture log(Level::Warn);
  std::size_t packets = 0;
  for (std::size_t length = reply ? 2 : 5; length <= 255; ++length) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    const auto sizes = chunk_sizes(length, split);
    std::vector<Bytes> sent;
    for (const Bytes& head : sizes.size() > 1 ? heads : std::vector<Bytes>{Bytes{}}) {
      Bytes p = healthy_packet(length, reply);
      std::size_t at = 0;
      for (std::size_t k : sizes) {
        if (at > 0) std::copy_n(head.begin(), std::min(head.size(), k), p.begin() + static_cast<std::ptrdiff_t>(at));
        peer->push_report(static_cast<std::uint8_t>(k), std::span(p).subspan(at, k));
        at += k;
      }
      sent.push_back(std::move(p));
    }
    for (const Bytes& p : sent) {
      auto got = handle->read(std::nullopt);
      ASSERT_TRUE(got.has_value()) << fmt::format("{}", vesk_core::util::dbg(got.error()));
      ASSERT_EQ(*got, p);
      ++packets;
    }
    ASSERT_EQ(peer->pending_reads(), 0U);
  }
  EXPECT_GT(packets, 40000U);
  EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(EachSplit, HealthyPackets, ::testing::Combine(::testing::ValuesIn(kSplits), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_Replies" : "_Measurements");
                         });

// A report lost from a packet of several reports costs that packet alone: told once,
// and the packet behind it comes whole, whatever the reports begin with.
TEST_F(UsbHidSensorHandleTest, ALostReportCostsItsPacketAlone) {
  const auto reports_of = [](const Bytes& p, std::size_t first, std::size_t then) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < p.size();) {
      const std::size_t k = std::min(at == 0 ? first : then, p.size() - at);
      out.push_back(delivered(static_cast<std::uint8_t>(k),
                              Bytes(p.begin() + static_cast<std::ptrdiff_t>(at),
                                    p.begin() + static_cast<std::ptrdiff_t>(at + k))));
      at += k;
    }
    return out;
  };
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t first, then;
    Bytes head;          // what the continuation reports begin with
    std::size_t lost;    // the report of the first packet lost
  };
  const std::vector<Case> cases = {
      {"the last of two, which begins like a reply", 100, 63, 63, {0xB8, 10}, 1},
      {"the middle of three, which begins like a packet start", 150, 63, 63, {0x20, 40, 0, 0, 8}, 1},
      {"the last of three", 150, 63, 63, {0x20, 40, 0, 0, 8}, 2},
      {"the last of a packet of whole reports", 189, 63, 63, {0}, 2},
      {"the middle of chunks of 20", 69, 20, 20, {0xB8, 10}, 1},
      {"after a short first chunk", 150, 10, 63, {0x20}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer = std::make_shared<ScriptedHidPeer>();
    peer->on_empty_read = [this](int ms) { clock.advance(std::chrono::milliseconds(ms)); };
    library.remove_device(kPath);
    library.add_device(FakeHidLibrary::ze_rezedi_info(kPath), peer);
    Bytes p = healthy_packet(c.length, false);
    const auto first = reports_of(p, c.first, c.then);
    for (std::size_t i = 0; i < first.size(); ++i) {
      Bytes r = first[i];
      if (i > 0) std::copy(c.head.begin(), c.head.end(), r.begin() + 1);
      if (i != c.lost) peer->push_read(r);
    }
    for (const Bytes& r : reports_of(p, c.first, c.then)) peer->push_read(r);
    auto handle = open();
    ASSERT_NE(handle, nullptr);
    vesk_test::LogCapture log(Level::Warn);
    auto got = handle->read(std::nullopt);
    ASSERT_TRUE(got.has_value()) << fmt::format("{}", vesk_core::util::dbg(got.error()));
    EXPECT_EQ(*got, p);
    auto after = handle->read(std::nullopt);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->empty());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find("lost a report"), std::string::npos) << lines[0];
  }
}

TEST_F(UsbHidSensorHandleTest, WriteSendsOneReport) {
  auto handle = open();
  const Bytes packet = {1, 7, 3, 4, 5, 6, 7};
  auto written = handle->write(packet);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 65u);
  ASSERT_EQ(peer->writes().size(), 1u);
  Bytes expected(65, 0);
  expected[1] = 7;
  std::copy(packet.begin(), packet.end(), expected.begin() + 2);
  EXPECT_EQ(peer->writes()[0], expected);
}

TEST_F(UsbHidSensorHandleTest, WriteRefusesWhatDoesNotFitAndPassesFailuresOn) {
  auto handle = open();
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
  auto handle = UsbHidSensorHandle::create(hid_id(SensorTransport::UsbTindrake), std::move(*device), clock);
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error(), VeskError::InvalidSensorBackend());
  EXPECT_EQ(library.open_devices(), 0);
  EXPECT_TRUE(log.contains(Level::Error, "Invalid transport for USB HID sensor-handle: UsbTindrake"));
}

TEST_F(UsbHidSensorHandleTest, RefreshCompletesTheSharedIdentity) {
  auto handle = open();
  const SensorId copy = handle->get_sensor_id();
  SensorId complete = copy;
  complete.product_name = "ZRX-FOR";
  complete.serial_number = "ZRX-FOR-012345";
  complete.device_number = 1;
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
  auto refreshed = handle->refresh_sensor_info(other);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error(), VeskError::InvalidParameters());
  EXPECT_FALSE(log.messages(Level::Error).empty());
}

TEST_F(UsbHidSensorHandleTest, StaysConnectedAfterAnUnplug) {
  auto handle = open();
  peer->unplug();
  EXPECT_TRUE(handle->is_connected());
  EXPECT_EQ(handle->io_timeout(), 250ms);
  auto read = handle->read(std::nullopt);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), vesk_core::wire::VeskErrorKind::HidApiErrorString);
}

}  // namespace
