// The real libusb binding, transport and scan against simulated Qo sensors on an
// emulated bus. Replies are awaited generously: the emulation is slow and uneven.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "sensors/qo_sensor/tindrake/context.h"
#include "support/umockdev/emulated_qo_bus.h"
#include "util/byte_text.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using namespace vesk_core::sensors::qo_sensor::tindrake;
using backend::SensorId;
using wire::VeskErrorKind;
using vesk_test::simulators::QoSensorConfig;
using vesk_test::simulators::SimulatedQoSensor;
using vesk_test::umockdev::EmulatedQoBus;

// The port becomes the end of the instance id, after the bus number: port "2" on bus 1 ends in
// "#1-2".
QoSensorConfig config(std::string serial, std::string port) {
  QoSensorConfig c;
  c.serial = std::move(serial);
  c.port_path = std::move(port);
  return c;
}

// Each test gets its own emulated bus and a scanning context that works on it through the real
// library. Members are destroyed in reverse order, so the context goes before the barrier it was
// built with, and both go before the bus.
class TindrakeOnLibusb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EmulatedQoBus::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  }

  std::vector<SensorId> scan() {
    auto scanned = context.scan_devices();
    // A failed scan is recorded as a test failure and then looks like an empty list, because a
    // function that returns a value cannot use the fatal assertions.
    EXPECT_TRUE(scanned);
    return scanned ? *scanned : std::vector<SensorId>{};
  }

  // Reads until a line end arrives or `limit` passes.
  std::string read_line(backend::SensorHandle& transport, util::Duration limit = 5s) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      // A read may end empty at its time-out, so the loop goes on until the deadline, measured in
      // real time. An error ends it early and returns the text so far, which then fails the
      // caller's comparison.
      auto bytes = transport.read(std::nullopt);
      if (!bytes) break;
      text.append(bytes->begin(), bytes->end());
    }
    return text;
  }

  // Looks the id up among the devices of the latest scan, so scan() has to run first. An unlisted
  // id and a refused opening both give nullptr; tests that check the error kind call the
  // transport's own open instead.
  std::unique_ptr<TindrakeDriverTransport> open(const SensorId& id) {
    auto it = std::find_if(context.devices().begin(), context.devices().end(),
                           [&](const TindrakeDevice& d) { return d.sensor_id.instance_id == id.instance_id; });
    if (it == context.devices().end()) return nullptr;
    auto transport = TindrakeDriverTransport::open(it->device, id);
    return transport ? std::move(*transport) : nullptr;
  }

  EmulatedQoBus bus;
  device_sync::UsbSofBarrier barrier;
  TindrakeUsbContext context{barrier};
};

TEST_F(TindrakeOnLibusb, ScanListsTheSensorsWithSerialsBusesAndRootHubs) {
  bus.add_sensor(1, config("QO-KOR-000101", "1"));
  bus.add_sensor(1, config("RDV-KV-BOW-000102", "2"));
  bus.add_sensor(2, config("QO-KOR-000103", "1"));
  auto found = scan();
  ASSERT_EQ(found.size(), 3u);
  std::map<std::string, std::uint8_t> hubs;
  for (const auto& device : context.devices()) hubs[device.sensor_id.serial_number] = device.root_hub_index;
  // Only sameness is compared: sensors on one bus share a root hub index, and those on different
  // buses do not.
  EXPECT_EQ(hubs.at("QO-KOR-000101"), hubs.at("RDV-KV-BOW-000102"));
  EXPECT_NE(hubs.at("QO-KOR-000101"), hubs.at("QO-KOR-000103"));
  // A set is used because the order in which the scan lists sensors is not part of the check.
  std::set<std::string> ids;
  for (const auto& id : found) ids.insert(id.instance_id);
  EXPECT_EQ(ids, (std::set<std::string>{"usb#vid_06ec&pid_0001#qo-kor-000101#1-1",
                                        "usb#vid_06ec&pid_0001#rdv-kv-bow-000102#1-2",
                                        "usb#vid_06ec&pid_0001#qo-kor-000103#2-1"}));
}

TEST_F(TindrakeOnLibusb, OpenClaimsReadsTheSerialAndCarriesLines) {
  bus.add_sensor(1, config("QO-KOR-000201", "1"));
  auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  auto transport = open(found[0]);
  ASSERT_TRUE(transport);
  SensorId id = transport->get_sensor_id();
  id.update_sensor_info();
  EXPECT_EQ(id.serial_number, "QO-KOR-000201");
  EXPECT_EQ(id.product_name, "QO-KOR");
  EXPECT_EQ(transport->pipe().in_endpoint, 0x81);
  const auto requests = bus.requests();
  // The claim is looked for among the requests that reached the emulated bus, so it is shown to
  // have been made and not just reported.
  EXPECT_NE(std::find(requests.begin(), requests.end(), "CLAIMINTERFACE"), requests.end());

  EXPECT_EQ(transport->write(util::as_bytes("?dev/serialnum\n")).value(), 15u);
  EXPECT_EQ(read_line(*transport), "=QO-KOR-000201\n");
  EXPECT_TRUE(transport->is_connected());

  // Nothing due: the read ends by its time-out with no bytes.
  auto quiet = transport->read(20ms);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->empty());
}

TEST_F(TindrakeOnLibusb, OddSerialStringsThroughTheLibrary) {
  const struct {
    std::string name;
    std::vector<std::uint8_t> descriptor;
    std::string serial;
  } cases[] = {
      {"256 zero bytes", std::vector<std::uint8_t>(256, 0), ""},
      {"short", {8, 3, 'Q', 0, 'O', 0, '-', 0}, "QO-"},
      {"embedded NUL", {10, 3, 'A', 0, 0, 0, '-', 0, 'B', 0}, std::string("A\0-B", 4)},
      {"invalid UTF-16", {8, 3, 'A', 0, 0x00, 0xDC, '-', 0}, "A\xEF\xBF\xBD-"},
  };
  std::uint8_t port = 1;
  for (const auto& c : cases) {
    // Every sensor has the same configured serial and its own port, starting at 1. The port is
    // what later links a device to its row, since the raw descriptor replaces the serial text.
    auto cfg = config("QO-ODD-1", std::to_string(port++));
    cfg.raw_serial_descriptor = c.descriptor;
    bus.add_sensor(3, cfg);
  }
  // Without a kept serial the scan reads the same strings; only "QO-" has a Qo prefix.
  EXPECT_EQ(scan().size(), 1u);

  // The scan lists just one of these sensors, so the devices are taken straight from the library's
  // own list, in a context separate from the fixture's.
  auto& library = sensors::qo_sensor::libusb::real_usb_library();
  auto usb = library.open_context();
  ASSERT_TRUE(usb);
  auto devices = (*usb)->device_list();
  ASSERT_TRUE(devices);
  std::map<std::uint8_t, std::string> serials;
  for (const auto& device : *devices) {
    auto ports = device->port_numbers();
    ASSERT_EQ(ports.size(), 1u);
    // The device to open is passed in directly, so the id text "odd" does not need to match
    // anything on the bus.
    auto transport = TindrakeDriverTransport::open(
        device, SensorId::pending("odd", wire::SensorTransport::UsbTindrake, 0x06EC, 1));
    ASSERT_TRUE(transport);
    SensorId id = (*transport)->get_sensor_id();
    id.update_sensor_info();
    serials[ports[0]] = id.serial_number;
  }
  // Row i was plugged into port i + 1.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(serials[static_cast<std::uint8_t>(i + 1)], cases[i].serial) << cases[i].name;
  }
}

TEST_F(TindrakeOnLibusb, OpeningReadsTheProductString) {
  bus.add_sensor(1, config("QO-KOR-000601", "1"));
  auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  auto transport = open(found[0]);
  ASSERT_TRUE(transport);
  // This text is the device's own USB product string, not the product name "QO-KOR" that is taken
  // from the serial.
  EXPECT_EQ(transport->usb_product_string(), "Vesk simulated Qo sensor");
}

TEST_F(TindrakeOnLibusb, AReadThatTimesOutGivesThePartThatArrived) {
  auto& sensor = bus.add_sensor(1, config("QO-KOR-000701", "1"));
  auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  auto transport = open(found[0]);
  ASSERT_TRUE(transport);
  bus.fill_whole_transfers(sensor, true);
  ASSERT_TRUE(transport->write(util::as_bytes("?dev/serialnum\n")));
  // The reply is far shorter than the read: the transfer ends by its time-out only.
  std::string text;
  // Fifty reads of 100 ms bound the wait to about five seconds while the reply arrives in parts.
  for (int i = 0; i < 50 && text.find('\n') == std::string::npos; ++i) {
    auto part = transport->read(100ms);
    // A time-out is a success that carries whatever had arrived; treating it as an error would
    // lose those bytes.
    ASSERT_TRUE(part);
    text.append(part->begin(), part->end());
  }
  EXPECT_EQ(text, "=QO-KOR-000701\n");
  const auto requests = bus.requests();
  // DISCARDURB is the request that cancels a transfer still in progress. Finding it shows that a
  // read really ended by its time-out and not because the device completed it.
  EXPECT_NE(std::find(requests.begin(), requests.end(), "DISCARDURB"), requests.end());
}

TEST_F(TindrakeOnLibusb, AnInterfaceHeldElsewhereFailsTheOpenAndLeavesNothingClaimed) {
  auto& sensor = bus.add_sensor(1, config("QO-KOR-000301", "1"));
  auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  // The interface is taken away after the scan, so the sensor is already listed and the refusal
  // comes from the opening.
  bus.hold_interface_elsewhere(sensor, true);
  auto it = context.devices().begin();
  auto refused = TindrakeDriverTransport::open(it->device, found[0]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VeskErrorKind::DeviceLockedByAnotherProcess);
  EXPECT_TRUE(found[0].is_incomplete());
  bus.hold_interface_elsewhere(sensor, false);
  // The same pending identity opens once the interface is free. A claim left behind by the refused
  // attempt would make this one fail as well.
  EXPECT_TRUE(open(found[0]));
}

TEST_F(TindrakeOnLibusb, AFailureAtEachOpeningStepLeavesNothingOpenOrClaimed) {
  // Each row names the request that fails and the errno it fails with. EIO and EBUSY on the same
  // claim give different error kinds, as only the second means that someone else holds the sensor.
  const struct {
    std::string name;
    bool driver_bound;
    std::string failing;
    int error;
    VeskErrorKind kind;
  } cases[] = {
      {"detaching the bound driver", true, "DISCONNECT", EIO, VeskErrorKind::UsbLibusbError},
      {"claim", false, "CLAIMINTERFACE", EIO, VeskErrorKind::UsbLibusbError},
      {"claim held elsewhere", false, "CLAIMINTERFACE", EBUSY, VeskErrorKind::DeviceLockedByAnotherProcess},
      {"serial string", false, "string descriptor", EPIPE, VeskErrorKind::UsbLibusbError},
  };
  std::uint8_t port = 1;
  for (const auto& c : cases) {
    // The port also numbers the serial, so the first row is QO-KOR-000801 on port 1. Sensors of
    // earlier rows stay plugged in, which is why each row looks its own up by serial.
    auto& sensor = bus.add_sensor(4, config(fmt::format("QO-KOR-0008{:02}", port), std::to_string(port)));
    ++port;
    bus.bind_kernel_driver(sensor, c.driver_bound);
    bus.fail_requests(sensor, c.failing, c.error);
    // The scan runs with the fault already in place and must still list the sensor under its
    // serial, even in the row where the string request fails.
    auto found = scan();
    const auto listed = std::find_if(context.devices().begin(), context.devices().end(), [&](const TindrakeDevice& d) {
      return d.sensor_id.serial_number == sensor.config().serial;
    });
    ASSERT_NE(listed, context.devices().end()) << c.name;
    const SensorId pending = listed->sensor_id;
    // The request log keeps growing over the rows; this mark limits the counts below to the
    // attempt that is about to be made.
    const auto before = bus.requests().size();

    auto refused = TindrakeDriverTransport::open(listed->device, pending);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind(), c.kind) << c.name;
    EXPECT_EQ(bus.open_descriptors(sensor), 0) << c.name;
    EXPECT_TRUE(pending.is_incomplete()) << c.name;
    const auto requests = bus.requests();
    const auto claims = std::count(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(), "CLAIMINTERFACE");
    const auto releases =
        std::count(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(), "RELEASEINTERFACE");
    // A claim that was granted is given back.
    EXPECT_EQ(releases, c.failing == "string descriptor" ? claims : 0) << c.name;

    // Once the fault is gone the same device opens, its bound driver detached first.
    bus.fail_requests(sensor, c.failing, 0);
    auto opened = TindrakeDriverTransport::open(listed->device, pending);
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(bus.open_descriptors(sensor), 1) << c.name;
    opened->reset();
    EXPECT_EQ(bus.open_descriptors(sensor), 0) << c.name;
  }
  const auto requests = bus.requests();
  // Only the first row binds a kernel driver. It is asked to let go twice, in the attempt that
  // fails and in the one that succeeds.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "DISCONNECT"), 2);
}

TEST_F(TindrakeOnLibusb, UnplugDuringAReadGivesAnErrorNotAHang) {
  auto& sensor = bus.add_sensor(1, config("QO-KOR-000401", "1"));
  auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  auto transport = open(found[0]);
  ASSERT_TRUE(transport);
  // The future of std::async waits for its thread when destroyed, and it is declared after the
  // transport, so the transport outlives the read even if an assertion ends the test early.
  auto pending = std::async(std::launch::async, [&] { return transport->read(10s); });
  std::this_thread::sleep_for(50ms);  // lets the read start; the outcome does not depend on it
  bus.unplug(sensor);
  // The wait is longer than the read's own 10 s. A read that merely timed out would be ready too,
  // but as an empty success, and the check of the result would reject it.
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), VeskErrorKind::SensorHasDisconnected);
  EXPECT_FALSE(transport->is_connected());
  auto write = transport->write(util::as_bytes("?dev/type\n"));
  EXPECT_FALSE(write);
}

TEST_F(TindrakeOnLibusb, AListedSensorIsOpenedAndHandedToItsHandlerThread) {
  bus.add_sensor(2, config("QO-KOR-000601", "3"));
  auto found = scan();
  ASSERT_EQ(found.size(), 1u);
  auto body = context.start_sensor_handler(found[0]);
  ASSERT_TRUE(body);
  // Commands go to the handler; responses and events come back. The handler's ends are moved into
  // the thread, so the test keeps one command sender and the two receivers.
  auto [commands, commands_rx] = util::channel<backend::SensorMessage>();
  auto [responses, responses_rx] = util::channel<backend::SensorResponse>();
  auto [events, events_rx] = util::channel<wire::ServerEvent>();
  std::thread thread([&, rx = std::move(commands_rx), tx = std::move(responses), ev = std::move(events)]() mutable {
    (*body)->run(std::move(rx), std::move(tx), std::move(ev));
  });
  ASSERT_TRUE(commands.send(backend::sensor_message::StatusCheck{}));
  // The answer is awaited in real time on another thread, so the limit is generous and a missing
  // answer fails the test instead of blocking it.
  auto answer = responses_rx.recv_timeout(30s);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<backend::sensor_response::Ack>(*answer));
  // The sensor's firmware is older than the built-in image: it waits for consent,
  // answering status checks, until its commands end.
  commands = {};
  // Replacing the sender closes the command channel, which lets the handler's run return. Joining
  // with the sender still held would wait for ever.
  thread.join();
  // Finished: left out of the next scan, so nothing tries to start it and fails; listed
  // and startable at the one after it.
  EXPECT_EQ(scan().size(), 0u);
  EXPECT_EQ(scan().size(), 1u);
  // The identity from the first scan is still good for starting the sensor again.
  EXPECT_TRUE(context.start_sensor_handler(found[0]));
}

TEST_F(TindrakeOnLibusb, PluggedSensorsAppearAndUnpluggedOnesGoAtTheNextScan) {
  auto& first = bus.add_sensor(1, config("QO-KOR-000501", "1"));
  EXPECT_EQ(scan().size(), 1u);
  bus.add_sensor(1, config("QO-KOR-000502", "2"));
  EXPECT_EQ(scan().size(), 2u);
  // The reference stays usable after unplugging, so the same sensor can be plugged in again below.
  bus.unplug(first);
  auto after = scan();
  ASSERT_EQ(after.size(), 1u);
  // The serial shows that the right sensor went; the count alone would also fit if the wrong one
  // had been dropped.
  EXPECT_EQ(after[0].serial_number, "QO-KOR-000502");
  bus.plug(first);
  EXPECT_EQ(scan().size(), 2u);
}

}  // namespace
