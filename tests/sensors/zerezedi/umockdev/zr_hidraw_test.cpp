// The real hidapi-hidraw against a simulated Ze Rezedi sensor on an emulated hidraw
// node. Run under umockdev-wrapper; skipped otherwise.
#include <gtest/gtest.h>

#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clocks/real_clock.h"
#include "sensors/zerezedi/command_framing.h"
#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/devices/ekg.h"
#include "sensors/zerezedi/measurement_packet.h"
#include "sensors/zerezedi/usbhid/hid_library.h"
#include "sensors/zerezedi/usbhid/usb_hid_sensor_handle.h"
#include "sensors/zerezedi/zr_device.h"
#include "sensors/zerezedi/zr_device_task.h"
#include "support/umockdev/emulated_hidraw.h"
#include "wire/command.h"

namespace {

namespace zz = vesk_core::sensors::zerezedi;
using namespace std::chrono_literals;
using vesk_core::backend::SensorId;
using vesk_core::wire::SensorTransport;
using vesk_core::sensors::zerezedi::usbhid::real_hid_library;
using vesk_core::sensors::zerezedi::usbhid::UsbHidSensorHandle;
using Bytes = std::vector<std::uint8_t>;

// Gives each test its own emulated sensor and the steps to reach it through the real library.
// Tests that need another kind of sensor call replug before they open a handle.
class ZrHidrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp and keeps the test body from running, so nothing below touches
    // an emulated node that cannot exist. The sensor pointer then stays null.
    if (!vesk_test::umockdev::EmulatedHidraw::available()) GTEST_SKIP() << "needs umockdev-wrapper";
    sensor = std::make_unique<vesk_test::umockdev::EmulatedHidraw>();
    // A fatal failure here also keeps the test body from running, so tests may assume an
    // initialised library.
    ASSERT_TRUE(real_hid_library().init().has_value());
  }

  // Opens the first sensor enumerated, or returns null after recording the failure. It uses EXPECT
  // because the ASSERT macros return without a value and do not compile in a function that returns
  // one; callers check for null, or pass the handle to ZRDevice::open and assert on that.
  std::unique_ptr<UsbHidSensorHandle> open_handle() {
    auto found = real_hid_library().enumerate(vesk_core::wire::zerezedi::kZeRezediVendorId, vesk_core::wire::zerezedi::kZeRezediProductId);
    EXPECT_TRUE(found.has_value());
    if (!found || found->empty()) return nullptr;
    auto device = real_hid_library().open_path(found->front().path);
    EXPECT_TRUE(device.has_value()) << (device ? "" : device.error().text);
    if (!device) return nullptr;
    // The identity is only pending at this point: the handle is made before the sensor has been
    // asked for its name and serial number.
    auto handle = UsbHidSensorHandle::create(
        SensorId::pending("usbhid:emulated", SensorTransport::UsbHidApi, 0x08F7, 0x0010), std::move(*device));
    return handle ? std::move(*handle) : nullptr;
  }

  // Writes one command and reads its reply with a generous time-out.
  Bytes exchange(UsbHidSensorHandle& handle, std::uint8_t sequence, std::span<const std::uint8_t> payload) {
    auto written = handle.write(*zz::frame_command(sequence, payload));
    EXPECT_TRUE(written.has_value());
    // An empty read means nothing came within its 2 s, so it is tried again, at most 20 times. A
    // failed read ends the exchange at once; both ways out return no bytes, which the callers'
    // size checks catch.
    for (int i = 0; i < 20; ++i) {
      auto reply = handle.read(2s);
      EXPECT_TRUE(reply.has_value());
      if (!reply) return {};
      if (!reply->empty()) return *reply;
    }
    return {};
  }

  // The emulated sensor replaced by one of `config`.
  void replug(vesk_test::simulators::ZrSimulatorConfig config) {
    // The old sensor is destroyed first. A plain assignment would build the new one while the old
    // still existed, and two nodes would be present for a moment.
    sensor.reset();
    sensor = std::make_unique<vesk_test::umockdev::EmulatedHidraw>(std::move(config));
  }

  // Owned by the fixture and kept alive through the test body, so the node does not vanish under
  // an open handle unless a test unplugs or replaces it.
  std::unique_ptr<vesk_test::umockdev::EmulatedHidraw> sensor;
};

// A sensor left streaming by a service that was killed: the host's queue is full of
// its packets, and every reply waits behind them; once open it is stopped.
TEST_F(ZrHidrawTest, OpensBehindAQueueOfAnEarlierRunsPackets) {
  vesk_test::simulators::ZrSimulatorConfig config;
  // With 40 packets ahead of the first reply, opening succeeds only if packets are passed over
  // while a reply is awaited, and streaming adds more in the meantime.
  config.queued_at_start = 40;
  config.streaming_at_start = true;
  replug(config);
  auto device = zz::ZRDevice::open(open_handle());
  ASSERT_TRUE(device.has_value()) << fmt::format("{}", vesk_core::util::dbg(device.error()));
  // Mask 0x07 has bits 0, 1 and 2 set, one for each of the three sensors counted below.
  EXPECT_EQ(device->available_sensor_mask(), 0x07u);
  EXPECT_EQ(device->sensors().size(), 3u);
  EXPECT_FALSE(sensor->simulator().streaming()) << "stopped, so it no longer fills the queue";
}

// Packets queued or in flight at STOP never open the next run.
TEST_F(ZrHidrawTest, ANewRunStartsWithItsOwnFirstSample) {
  vesk_test::simulators::ZrSimulatorConfig config;
  // The simulator goes on sending three packets after STOP, so emptying the queue before the stop
  // command would not be enough.
  config.packets_after_stop = 3;
  replug(config);
  auto device = zz::ZRDevice::open(open_handle());
  ASSERT_TRUE(device.has_value()) << fmt::format("{}", vesk_core::util::dbg(device.error()));
  ASSERT_TRUE(device->enable_sensors(0x01).has_value());
  ASSERT_TRUE(device->set_sample_period(1000).has_value());
  // The second round is the one that matters: it starts after a run that left packets behind,
  // while the first only has to start cleanly.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(device->start_measurements().has_value());
    std::optional<std::vector<zz::ZeRezediFloatValues>> first;
    // A read may succeed without giving samples, so it is repeated until one does. Only the first
    // result is kept, since later ones could not show what opened the run.
    for (int i = 0; i < 20 && !first; ++i) {
      auto read = zz::read_float_samples(device->handle(), device->measurement_layout());
      ASSERT_TRUE(read.has_value()) << fmt::format("{}", vesk_core::util::dbg(read.error()));
      first = *read;
    }
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1u);
    // Both runs must begin with the same known value, so the comparison does not depend on how
    // long the first run lasted.
    EXPECT_EQ(first->front().values.front(), vesk_test::simulators::ZrSimulator::known_value(0, 0));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // more packets queue up
    ASSERT_TRUE(device->stop_measurements().has_value());
  }
}

// An EKG switched to EMG while sampling goes on sampling, in the new mode, through the
// real library.
TEST_F(ZrHidrawTest, ModeSwitchWhileSamplingKeepsTheTask) {
  namespace sim = vesk_test::simulators;
  sim::ZrSimulatorConfig config;
  config.device_name = "ZRX-EKG 000001";
  config.order_code = "ZRX-EKG";
  // The default sensors are dropped, then five copies of the first are added that differ only in
  // their number, 1 to 5. Without the clear the defaults would remain beside them.
  config.sensors.clear();
  for (std::uint8_t n = 1; n <= 5; ++n) {
    auto s = sim::ZrSimulatorConfig::default_sensors()[0];
    s.sensor_number = n;
    config.sensors.push_back(s);
  }
  config.default_mask = zz::devices::kEkgModeMask;
  replug(config);
  auto device = zz::ZRDevice::open(open_handle());
  ASSERT_TRUE(device.has_value()) << fmt::format("{}", vesk_core::util::dbg(device.error()));
  // Copied out now because the device is moved into the task below, and the commands have to name
  // this serial number.
  const std::string serial = device->handle().get_sensor_id().serial_number;

  // The test keeps the sending end for commands and the receiving ends for responses and events;
  // the opposite ends are moved into the task.
  auto [ctx, crx] = vesk_core::util::channel<vesk_core::backend::SensorMessage>();
  auto [rtx, rrx] = vesk_core::util::channel<vesk_core::backend::SensorResponse>();
  auto [etx, erx] = vesk_core::util::channel<vesk_core::wire::ServerEvent>();
  zz::ZeRezediDevice task(zz::devices::choose_device_type("ZRX-EKG"), std::move(*device), std::move(crx),
                          std::move(rtx), std::move(etx), false, vesk_core::clocks::real_clock());
  ASSERT_TRUE(task.start_up());

  // Passes until a TimeSeriesData event arrives; its channels.
  auto channels_of_next_data = [&]() -> std::vector<std::int8_t> {
    // The task runs on this thread, one pass at a time, so nothing happens between calls. The
    // limit turns a task that never delivers into a failure instead of a hang.
    for (int pass = 0; pass < 1000; ++pass) {
      auto go_on = task.pass();
      EXPECT_TRUE(go_on && *go_on) << (go_on ? "ended" : vesk_core::wire::error_to_debug_string(go_on.error()));
      if (!go_on || !*go_on) return {};
      // Events of other kinds are discarded. The search returns at the first data event, and
      // whatever is queued behind it stays for the next call.
      while (auto event = erx.try_recv()) {
        const auto* ok = event->ok_event();
        const auto* data = ok ? std::get_if<vesk_core::wire::event::TimeSeriesData>(ok) : nullptr;
        if (data == nullptr) continue;
        std::vector<std::int8_t> channels;
        for (const auto& block : data->samples) channels.push_back(block.channel);
        return channels;
      }
    }
    ADD_FAILURE() << "no samples";
    return {};
  };

  ASSERT_TRUE(ctx.send(vesk_core::backend::SensorMessage(vesk_core::wire::Command(
      vesk_core::wire::command::StartSampling{{{serial, 5'000, std::nullopt, std::nullopt}}}))));
  EXPECT_EQ(channels_of_next_data(), (std::vector<std::int8_t>{1, 2, 5}));
  ASSERT_TRUE(ctx.send(vesk_core::backend::SensorMessage(
      vesk_core::wire::Command(vesk_core::wire::command::ConfigureDevice{serial, 5'000, "EMG"}))));
  // The very next data must already carry the new channels. Channel 5 belongs to both modes, so 3
  // and 4 in place of 1 and 2 are what show the switch; the repeat below shows that it lasts.
  EXPECT_EQ(channels_of_next_data(), (std::vector<std::int8_t>{3, 4, 5}));
  EXPECT_EQ(channels_of_next_data(), (std::vector<std::int8_t>{3, 4, 5}));
  // Asked of the simulator as well, so the new mode is known to have reached the sensor and not
  // only the labels on the data.
  EXPECT_EQ(sensor->simulator().streaming_mask(), zz::devices::kEmgModeMask);
  EXPECT_TRUE(task.sampling());
}

TEST_F(ZrHidrawTest, EnumeratesTheSensor) {
  auto found = real_hid_library().enumerate(vesk_core::wire::zerezedi::kZeRezediVendorId, vesk_core::wire::zerezedi::kZeRezediProductId);
  ASSERT_TRUE(found.has_value()) << found.error().text;
  ASSERT_EQ(found->size(), 1u);
  const auto& info = found->front();
  // The path is held as a range of bytes, so it is turned into a string from its two ends before
  // the comparison.
  EXPECT_EQ(std::string(info.path.begin(), info.path.end()), "/dev/hidraw0");
  EXPECT_EQ(info.vendor_id, 0x08F7);
  EXPECT_EQ(info.product_id, 0x0010);
  EXPECT_EQ(info.serial_number, "SIM0001");
  EXPECT_EQ(info.interface_number, 0);
  EXPECT_EQ(info.bus_type, vesk_core::sensors::zerezedi::usbhid::HidBusType::Usb);
}

TEST_F(ZrHidrawTest, CommandAndRepliesOfOneAndThreeReports) {
  auto handle = open_handle();
  ASSERT_NE(handle, nullptr);

  const Bytes status = exchange(*handle, 0xFE, zz::kGetStatusPayload);
  // The size is asserted first because subspan(6) requires at least six bytes. Skipping those six
  // leaves a record of 12.
  ASSERT_EQ(status.size(), 18u);
  auto record = zz::read_status_info(std::span(status).subspan(6));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->battery_level_percent, 87);

  // The sequence number goes down from 0xFE to 0xFD, which the simulator confirms below through
  // sequence_falls.
  const Bytes info = exchange(*handle, 0xFD, zz::kGetDeviceInfoPayload);
  ASSERT_EQ(info.size(), 158u) << "gathered from three reports";
  auto device_info = zz::read_device_info(std::span(info).subspan(6));
  ASSERT_TRUE(device_info.has_value());
  EXPECT_EQ(zz::device_name_text(*device_info), "ZRX-FOR 012345");

  const auto commands = sensor->simulator().commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_TRUE(commands[0].well_framed && commands[1].well_framed);
  EXPECT_TRUE(commands[1].sequence_falls);
}

TEST_F(ZrHidrawTest, OpensTheDevice) {
  auto handle = open_handle();
  ASSERT_NE(handle, nullptr);
  auto device = zz::ZRDevice::open(std::move(handle));
  ASSERT_TRUE(device.has_value()) << fmt::format("{}", vesk_core::util::dbg(device.error()));
  EXPECT_EQ(device->available_sensor_mask(), 0x07u);
  EXPECT_EQ(device->status().battery_level_percent, 87);
  ASSERT_TRUE(device->device_info().has_value());
  EXPECT_EQ(device->sensors().size(), 3u);
  EXPECT_EQ(device->sensors()[1].sensor_description, "X acceleration");
}

TEST_F(ZrHidrawTest, UnplugEndsTheConversation) {
  auto handle = open_handle();
  ASSERT_NE(handle, nullptr);
  // The handle was opened while the sensor was present, so the failure must come from the write
  // itself.
  sensor->unplug();
  auto written = handle->write(*zz::frame_command(0xFE, zz::kGetStatusPayload));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), vesk_core::wire::VeskErrorKind::HidApiErrorString);
  auto found = real_hid_library().enumerate(vesk_core::wire::zerezedi::kZeRezediVendorId, vesk_core::wire::zerezedi::kZeRezediProductId);
  // A missing sensor is no enumeration error: the call succeeds with an empty list.
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

TEST_F(ZrHidrawTest, SensorsShareOneBus) {
  // The fixture's own sensor has to go, since this test expects exactly the two it adds to a bus
  // of its own.
  sensor.reset();
  UMockdevTestbed* bus = umockdev_testbed_new();
  {
    // Both sensors live in an inner scope, so they are destroyed before the bus they were given is
    // released.
    vesk_test::umockdev::EmulatedHidraw first({}, 0, bus);
    vesk_test::umockdev::EmulatedHidraw second({}, 1, bus);
    auto found = real_hid_library().enumerate(vesk_core::wire::zerezedi::kZeRezediVendorId, vesk_core::wire::zerezedi::kZeRezediProductId);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 2u);
    std::vector<std::string> serials;
    for (const auto& info : *found) {
      serials.push_back(info.serial_number.value_or(""));
      auto device = real_hid_library().open_path(info.path);
      ASSERT_TRUE(device.has_value()) << device.error().text;
      auto handle = UsbHidSensorHandle::create(
          SensorId::pending("usbhid:emulated", SensorTransport::UsbHidApi, 0x08F7, 0x0010), std::move(*device));
      ASSERT_TRUE(handle.has_value());
      // One exchange per handle. The command counts of 1 and 1 below then show that each command
      // reached its own sensor; a mix-up would give 2 and 0.
      EXPECT_EQ(exchange(**handle, 0xFE, zz::kGetStatusPayload).size(), 18u);
    }
    // Sorted because the order in which the library lists the two sensors is not part of what is
    // tested.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"SIM0001", "SIM0002"}));
    EXPECT_EQ(first.simulator().commands().size(), 1u);
    EXPECT_EQ(second.simulator().commands().size(), 1u);
  }
  g_object_unref(bus);
}

}  // namespace
