/*
 * Drives the HID context against a fake library whose devices can be plugged in, removed or made
 * to fail. Scans come first: they decide which devices are listed and whether a sensor keeps its
 * identity or gets a fresh one. An id from a scan is then used to start a handler, which is
 * refused for ids that do not fit or cannot be opened. The last test runs a simulated sensor on a
 * handler thread, from discovery to closing, with commands going in and events and responses
 * coming back.
 */
#include "sensors/zerezedi/usbhid/hid_context.h"

#include <gtest/gtest.h>


#include "support/fake_clock.h"
#include "support/fake_hid_library.h"
#include "support/log_capture.h"
#include "support/running_handler.h"
#include "support/simulators/zr_simulator.h"
#include "wire/command.h"

namespace {

using namespace vesk_core::backend;
using namespace vesk_core::wire;
using namespace std::chrono_literals;
using vesk_core::logger::Level;
using vesk_core::sensors::zerezedi::usbhid::HidContext;
using vesk_core::sensors::zerezedi::usbhid::HidDeviceInfo;
using vesk_test::FakeHidLibrary;
namespace sim = vesk_test::simulators;
namespace cmd = vesk_core::wire::command;

// The context is declared last and so is destroyed first, before the library and the clock it was
// created with. Keep that order when adding members.
struct HidRig {
  HidRig() {
    auto made = HidContext::create(library, clock);
    EXPECT_TRUE(made);
    context = std::move(*made);
  }
  // The peer has no script, which is enough for tests that list a device without talking to it.
  void plug(HidDeviceInfo info) { library.add_device(std::move(info), std::make_shared<vesk_test::ScriptedHidPeer>()); }
  // A failed scan is recorded and gives an empty list, so callers can go on to their own size
  // checks. Tests that expect a failure call scan_devices directly.
  std::vector<SensorId> scan() {
    auto found = context->scan_devices();
    EXPECT_TRUE(found);
    return found ? *found : std::vector<SensorId>{};
  }

  vesk_test::FakeClock clock;
  FakeHidLibrary library;
  std::unique_ptr<HidContext> context;
};

TEST(HidContext, InstanceIdNamesInterfaceIdsAndPath) {
  // The ids are written in decimal: 0x08F7 is 2295 and 0x10 is 16. An interface number of -1 is
  // kept as it is. A path that is empty or not valid UTF-8, as the bytes FF FE are not, is
  // replaced by ZRX.
  const struct {
    HidDeviceInfo info;
    const char* id;
  } cases[] = {
      {FakeHidLibrary::ze_rezedi_info("/dev/hidraw3"), "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw3"},
      {FakeHidLibrary::ze_rezedi_info("/dev/hidraw0", "1", -1), "usbhid:if=-1:vid=2295:pid=16:path=/dev/hidraw0"},
      {FakeHidLibrary::ze_rezedi_info(""), "usbhid:if=0:vid=2295:pid=16:path=ZRX"},
      {FakeHidLibrary::ze_rezedi_info("\xff\xfe"), "usbhid:if=0:vid=2295:pid=16:path=ZRX"},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk_core::sensors::zerezedi::usbhid::hid_instance_id(c.info), c.id);
}

TEST(HidContext, NewDeviceIsListedOnceWithAnIncompleteIdentity) {
  HidRig c;
  c.plug(FakeHidLibrary::ze_rezedi_info("/dev/hidraw0", std::nullopt));
  // Differs from a listed sensor in its product id, so the single entry found below shows that the
  // vendor id alone is not enough.
  HidDeviceInfo other = FakeHidLibrary::ze_rezedi_info("/dev/hidraw1");
  other.product_id = 0x0011;
  c.plug(other);
  vesk_test::LogCapture logs;
  const auto first = c.scan();
  const auto second = c.scan();
  ASSERT_EQ(first.size(), 1U);
  ASSERT_EQ(second.size(), 1U);
  EXPECT_EQ(first[0].instance_id, "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0");
  EXPECT_EQ(first[0].transport, SensorTransport::UsbHidApi);
  EXPECT_EQ(first[0].product_name, "unknown");
  EXPECT_EQ(first[0].serial_number, "unknown");
  EXPECT_EQ(first[0].device_number, 0xFFFFFFFFU);
  EXPECT_TRUE(first[0].is_incomplete());
  // The second scan must hand out the same incomplete mark as the first; a new one would mean that
  // the device had been taken for another sensor.
  EXPECT_EQ(first[0].incomplete, second[0].incomplete);
  EXPECT_EQ(logs.messages(Level::Info).size(), 1U);  // "New HID sensor: …" once
}

TEST(HidContext, DeviceOnAnotherBusIsListedWithAWarn) {
  HidRig c;
  HidDeviceInfo info = FakeHidLibrary::ze_rezedi_info("/dev/hidraw0");
  info.bus_type = vesk_core::sensors::zerezedi::usbhid::HidBusType::Bluetooth;
  c.plug(info);
  vesk_test::LogCapture logs;
  // The bus type leads to a warning only and does not keep the device off the list.
  EXPECT_EQ(c.scan().size(), 1U);
  EXPECT_TRUE(logs.contains(Level::Warn,
                            "HID unsupported bus-type ('Bluetooth') for device: HidDeviceInfo { vendor_id: 2295, "
                            "product_id: 16 }"));
}

TEST(HidContext, ScanningOffKeepsKnownDevicesUntilUnplugged) {
  HidRig c;
  c.plug(FakeHidLibrary::ze_rezedi_info("/dev/hidraw0"));
  ASSERT_EQ(c.scan().size(), 1U);
  vesk_test::LogCapture logs;
  ASSERT_TRUE(c.context->set_scanning(false));
  ASSERT_TRUE(c.context->set_scanning(true));
  // Switching on what is already on still logs its message, hence two equal lines at the end of
  // the expected list.
  ASSERT_TRUE(c.context->set_scanning(true));
  EXPECT_EQ(logs.messages(Level::Info),
            (std::vector<std::string>{"No longer searching for new HID API sensors",
                                      "HID API backend for sensors is now active",
                                      "HID API backend for sensors is now active"}));
  ASSERT_TRUE(c.context->set_scanning(false));
  // Plugged in while scanning is off, so it stays unlisted, while the sensor known from before is
  // still reported.
  c.plug(FakeHidLibrary::ze_rezedi_info("/dev/hidraw1"));
  auto listed = c.scan();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].instance_id, "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0");
  // Removal is noticed even with scanning off: the switch holds back new devices, not the check on
  // known ones.
  c.library.remove_device("/dev/hidraw0");
  EXPECT_TRUE(c.scan().empty());
}

TEST(HidContext, ReplugAndReusedPathGiveFreshIdentities) {
  // Two ways to notice a replacement: in the first case the serial number is the same but a scan
  // saw the device missing; in the second no scan saw a gap, and only the change from 0001 to 0002
  // gives it away.
  const struct {
    const char* what;
    bool scan_between;
    std::optional<std::string> new_serial;
  } cases[] = {
      {"unplugged, seen missing, plugged again", true, "0001"},
      {"another sensor on the path between two scans", false, "0002"},
  };
  for (const auto& c : cases) {
    HidRig ctx;
    ctx.plug(FakeHidLibrary::ze_rezedi_info("/dev/hidraw0", "0001"));
    const auto before = ctx.scan();
    ASSERT_EQ(before.size(), 1U);
    // The sensor thread completed the first sensor's identity.
    SensorId complete = before[0];
    complete.incomplete.reset();
    complete.product_name = "ZRX-FOR";
    complete.serial_number = "ZRX-FOR-1";
    SensorId shared = before[0];
    // Set on a copy of the scanned id, yet the next scan reports the new name, so copies of an id
    // share what completes it. This is how a sensor thread can hand its findings to the context.
    shared.set_sensor_info(complete);
    ASSERT_EQ(ctx.scan().at(0).product_name, "ZRX-FOR");

    ctx.library.remove_device("/dev/hidraw0");
    if (c.scan_between) {
      EXPECT_TRUE(ctx.scan().empty()) << c.what;
    }
    ctx.plug(FakeHidLibrary::ze_rezedi_info("/dev/hidraw0", c.new_serial));
    const auto after = ctx.scan();
    ASSERT_EQ(after.size(), 1U) << c.what;
    // The instance id is built from the path and so repeats. Code that must tell the two sensors
    // apart has to look at the incomplete mark, which differs.
    EXPECT_EQ(after[0].instance_id, before[0].instance_id) << c.what;
    EXPECT_TRUE(after[0].is_incomplete()) << c.what;
    EXPECT_NE(after[0].incomplete, before[0].incomplete) << c.what;
    EXPECT_EQ(after[0].product_name, "unknown") << c.what;
    EXPECT_EQ(after[0].serial_number, *c.new_serial) << c.what;
  }
}

TEST(HidContext, EnumerationFailureLeavesTheListAsItWas) {
  HidRig c;
  c.plug(FakeHidLibrary::ze_rezedi_info("/dev/hidraw0"));
  ASSERT_EQ(c.scan().size(), 1U);
  // The failure is passed on to the caller, and the known sensor is not treated as unplugged
  // because of it.
  c.library.enumerate_error = "enumeration broke";
  auto failed = c.context->scan_devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), VeskError::HidApiErrorString("enumeration broke"));
  c.library.enumerate_error.reset();
  EXPECT_EQ(c.scan().size(), 1U);
}

TEST(HidContext, InitFailureIsAHidApiError) {
  vesk_test::FakeClock clock;
  FakeHidLibrary library;
  // The library is initialised while the context is created, so a failure there leaves no context
  // at all.
  library.init_error = "no hidraw";
  auto made = HidContext::create(library, clock);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), VeskError::HidApiErrorString("no hidraw"));
}

TEST(HidContext, StartRefusals) {
  HidRig c;
  c.plug(FakeHidLibrary::ze_rezedi_info("/dev/hidraw0"));
  // The scan below still lists the device, so the refusal to open shows only when a handler is
  // started.
  c.library.fail_open("/dev/hidraw0", "Permission denied");
  const auto known = c.scan().at(0);
  // Both bad ids are copies of a listed one with a single field changed, so each refusal can be
  // put down to that field.
  SensorId tindrake = known;
  tindrake.transport = SensorTransport::UsbTindrake;
  SensorId gone = known;
  gone.instance_id = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw9";
  const std::string open_text =
      "USB HID 'open_device()' ZeRezedi (usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0) failed: Permission denied";
  const struct {
    SensorId id;
    VeskError error;
    std::string error_log;
  } cases[] = {
      {tindrake, VeskError::InvalidSensorBackend(),
       "Incorrect sensor id usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0 for USB HID backend"},
      {gone, VeskError::SensorHasDisconnected(gone.instance_id), ""},
      {known, VeskError::UnknownOrOther(open_text), open_text},
  };
  for (const auto& k : cases) {
    // One capture per case, so that messages of an earlier refusal do not count. The vanished
    // sensor is expected to log no error, unlike the other two.
    vesk_test::LogCapture logs;
    auto started = c.context->start_sensor_handler(k.id);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), k.error);
    EXPECT_EQ(logs.messages(Level::Error),
              k.error_log.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.error_log});
  }
  // No refusal may leave a device open behind it.
  EXPECT_EQ(c.library.open_devices(), 0);
}

// A simulated sensor behind the fake library, driven through its handler on its own
// thread: found, opened, reporting, sampling, reconfigured, stopped and closed.
TEST(HidContext, SimulatedSensorRunsThroughItsHandler) {
  HidRig c;
  // Uses the rig's clock, so the simulator, its peer and the context all go by the same time. It
  // must be declared after the rig for that.
  sim::ZrSimulator simulator(c.clock);
  c.library.add_device(FakeHidLibrary::ze_rezedi_info("/dev/hidraw0"),
                       std::make_shared<sim::ZrSimulatorPeer>(simulator, c.clock));
  const SensorId found = c.scan().at(0);
  auto handler = c.context->start_sensor_handler(found);
  ASSERT_TRUE(handler);

  vesk_test::RunningHandler running(std::move(*handler));
  // Waits up to 20 s for the next event of type T. The type_identity argument carries the type, so
  // it can be deduced instead of being spelled out on the call operator.
  const auto next = [&running]<class T>(std::type_identity<T>) { return running.next_event<T>(20s); };
  auto modes = next(std::type_identity<vesk_core::wire::zerezedi::ZeRezediModesInfo>{});
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->device_name, "Ze Rezedi Force and Acceleration");

  // The thread completed the identity; the next scan takes it over.
  const auto completed = c.scan().at(0);
  EXPECT_FALSE(completed.is_incomplete());
  EXPECT_EQ(completed.product_name, "ZRX-FOR");
  EXPECT_EQ(completed.serial_number, "ZRX-FOR-012345");

  // Addressed by the completed serial number, which the sensor reported itself, not by the one
  // known from enumeration.
  ASSERT_TRUE(running.commands.send(cmd::StartSampling{{{"ZRX-FOR-012345", 10'000, std::nullopt, std::nullopt}}}));
  auto data = next(std::type_identity<vesk_core::wire::event::TimeSeriesData>{});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->serial_number, "ZRX-FOR-012345");
  EXPECT_FALSE(data->samples.empty());
  // Responses arrive on a channel of their own, so waiting for data first does not lose the start
  // confirmation.
  auto started = running.responses.recv_timeout(20s);
  ASSERT_TRUE(started);
  EXPECT_TRUE(std::holds_alternative<sensor_response::StartedAt>(*started));

  ASSERT_TRUE(running.commands.send(cmd::ConfigureDevice{"ZRX-FOR-012345", 20'000, std::nullopt}));
  // Sent right behind the new period without waiting, so the period must be applied before
  // sampling stops or survive the stop.
  ASSERT_TRUE(running.commands.send(cmd::StopSampling{}));
  std::optional<vesk_core::wire::DeviceInfo> info;
  // Passes over device infos that still report sampling. The loop also ends when no info comes in
  // time, which is why the result is asserted afterwards.
  while ((info = next(std::type_identity<vesk_core::wire::DeviceInfo>{})) && info->sampling) {
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sample_period_us, 20'000U);
  // The event tells what the handler believes; this checks that the period of 20'000 reached the
  // sensor too.
  EXPECT_EQ(simulator.period_us(), 20'000U);
  ASSERT_TRUE(running.commands.send(cmd::CloseDevices{}));
  // Join before looking at the simulator: once the handler thread has ended, the last command is
  // final and the device has been closed.
  running.join();
  EXPECT_FALSE(simulator.streaming());
  EXPECT_EQ(simulator.command_codes().back(), 0x54);  // DISCONNECT
  EXPECT_EQ(c.library.open_devices(), 0);
}

}  // namespace
