#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sensors/zerezedi/command_framing.h"
#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/usbhid/usb_hid_sensor_handle.h"
#include "sensors/zerezedi/zr_device.h"
#include "support/fail_count.h"
#include "support/fake_clock.h"
#include "support/fake_hid_library.h"
#include "support/fake_sensor_handle.h"
#include "support/log_capture.h"
#include "support/simulators/exchange_fault.h"
#include "support/simulators/zr_record_bytes.h"
#include "support/simulators/zr_simulator.h"
#include "util/byte_text.h"

namespace {

namespace zz = vesk_core::sensors::zerezedi;
namespace sim = vesk_test::simulators;
using vesk_core::logger::Level;
using vesk_core::backend::SensorId;
using vesk_core::wire::SensorTransport;
using vesk_core::wire::VeskError;
using vesk_test::FakeSensorHandle;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kDisconnect = 0x54;
const std::string kInstance = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0";

SensorId pending_id() { return SensorId::pending(kInstance, SensorTransport::UsbHidApi, 0x08F7, 0x0010); }

// A reply packet as a sensor frames it: 6-byte header, then the body.
Bytes reply(std::uint8_t code, const Bytes& body = {}) {
  Bytes p(6 + body.size(), 0);
  p[0] = 0xB8;
  p[1] = static_cast<std::uint8_t>(p.size());
  p[4] = code;
  for (std::size_t i = 0; i < body.size(); ++i) p[6 + i] = body[i];
  return p;
}
Bytes measurement(std::size_t length = 17) {
  Bytes p(length, 0);
  p[0] = 0x20;
  p[1] = static_cast<std::uint8_t>(length);
  p[4] = 6;
  return p;
}

std::string device_response_error(const VeskError& e) {
  const auto* kind = std::get_if<vesk_core::wire::zerezedi::ZeRezediErrorKind>(&e.payload());
  return kind ? kind->text() : std::string("<not a ZeRezediError>");
}

// A device record over a scripted handle the test keeps a view of, on a clock of its
// own that only the handle's empty reads move: the reply's time bound counts no real
// time of a loaded machine.
struct Scripted {
  std::unique_ptr<vesk_test::FakeClock> clock;
  FakeSensorHandle* handle;
  zz::ZRDevice device;
};
Scripted scripted_record() {
  auto clock = std::make_unique<vesk_test::FakeClock>();
  auto handle = std::make_unique<FakeSensorHandle>(pending_id());
  handle->wait_reads_on(*clock);
  FakeSensorHandle* view = handle.get();
  zz::ZRDevice device(std::move(handle), *clock);
  return Scripted{std::move(clock), view, std::move(device)};
}

// --- send_command ---

struct SendCase {
  const char* name;
  bool reply_expected;
  std::vector<FakeSensorHandle::ReadStep> reads;
  std::optional<Bytes> result;
  std::optional<VeskError> error;
  std::size_t reads_made;
};

TEST(ZRDeviceSendCommandTest, RepliesAndTheirAbsence) {
  using N = FakeSensorHandle::Nothing;
  using T = FakeSensorHandle::TimedOut;
  const Bytes status = reply(0x10, Bytes(12, 1));
  const std::vector<SendCase> cases = {
      {"empty, empty, then the reply", true, {N{}, N{}, status}, status, std::nullopt, 3},
      {"three empty reads", true, {N{}, N{}, N{}}, std::nullopt,
       VeskError::ZeRezediError(vesk_core::wire::zerezedi::ZeRezediErrorKind::DeviceResponseError("Failed to get WRITE RESPONSE for " + kInstance)),
       3},
      {"measurement packets are no reply", true, {measurement(), measurement(), status}, status, std::nullopt, 3},
      {"more measurement packets than reads, then the reply", true,
       {measurement(), measurement(), measurement(), measurement(), N{}, measurement(), status}, status, std::nullopt, 7},
      {"measurement packets, then silence", true, {measurement(), measurement(), measurement()}, std::nullopt,
       VeskError::ZeRezediError(vesk_core::wire::zerezedi::ZeRezediErrorKind::DeviceResponseError("Failed to get WRITE RESPONSE for " + kInstance)),
       6},
      {"a reply behind more measurement packets than the host's queue holds", true,
       [&] {
         std::vector<FakeSensorHandle::ReadStep> reads(200, measurement());
         reads.push_back(status);
         return reads;
       }(),
       status, std::nullopt, 201},
      {"time-out awaiting a reply", true, {T{}}, std::nullopt, VeskError::SensorReadTimeout(std::chrono::milliseconds(50)),
       1},
      {"other read error", true, {VeskError::IncompleteRead(5)}, std::nullopt, VeskError::IncompleteRead(5), 1},
      {"time-out mid-packet, no reply awaited", false, {T{}}, Bytes{}, std::nullopt, 1},
      {"one empty read, no reply awaited", false, {N{}, status}, Bytes{}, std::nullopt, 1},
      {"a packet where none is awaited is returned", false, {status}, status, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scripted_record();
    for (const auto& step : c.reads) r.handle->push_read(step);
    vesk_test::LogCapture log;

    auto result = r.device.send_command(zz::kGetStatusPayload, c.reply_expected);

    if (c.result) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    }
    EXPECT_EQ(r.handle->read_timeouts().size(), c.reads_made);
    for (const auto& t : r.handle->read_timeouts()) EXPECT_FALSE(t.has_value()) << "the transport's own time-out";
    ASSERT_EQ(r.handle->writes().size(), 1u);
    EXPECT_EQ(r.handle->writes()[0], (Bytes{0x58, 0x05, 0xFE, 0x6B, 0x10}));
    if (c.error && c.error->kind() == vesk_core::wire::VeskErrorKind::SensorReadTimeout) {
      EXPECT_TRUE(log.contains(Level::Error, "Timeout (ZeRezedi device (" + kInstance + "), t: 50 ms) in 'send_command()'"));
    }
  }
}

TEST(ZRDeviceSendCommandTest, MeasurementPacketWhereNoReplyIsAwaitedIsKeptForTheSampleReader) {
  auto r = scripted_record();
  r.handle->push_read(measurement(21));
  auto result = r.device.send_command(zz::kStopMeasurementsPayload, false);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->empty());
  auto sample = r.device.handle().read(std::nullopt);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(*sample, measurement(21));
  EXPECT_EQ(r.handle->read_timeouts().size(), 1u) << "the kept packet came without a read";
}

TEST(ZRDeviceSendCommandTest, WriteFailureIsTheResultAndTheSequenceStillFalls) {
  auto r = scripted_record();
  r.handle->push_write_error(VeskError::HidApiErrorString("Broken pipe"));
  vesk_test::LogCapture log;
  auto failed = r.device.send_command(zz::kGetStatusPayload, true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), VeskError::HidApiErrorString("Broken pipe"));
  EXPECT_EQ(log.messages(Level::Error).size(), 1u);
  EXPECT_EQ(r.device.sequence(), 0xFE);
}

TEST(ZRDeviceSendCommandTest, SequenceFallsAndWraps) {
  auto r = scripted_record();
  for (int i = 1; i <= 256; ++i) (void)r.device.send_command(zz::kDisconnectPayload, false);
  const auto writes = r.handle->writes();
  ASSERT_EQ(writes.size(), 256u);
  EXPECT_EQ(writes[0][2], 0xFE);
  EXPECT_EQ(writes[254][2], 0x00) << "the 255th command";
  EXPECT_EQ(writes[254], (Bytes{0x58, 0x05, 0x00, 0xB1, 0x54}));
  EXPECT_EQ(writes[255][2], 0xFF) << "the 256th command";
}

// --- open against the simulated sensor, through the HID transport ---

class SimulatedDevice {
 public:
  explicit SimulatedDevice(sim::ZrSimulatorConfig config = {}) : simulator(clock, std::move(config)) {
    library.add_device(vesk_test::FakeHidLibrary::ze_rezedi_info("/dev/hidraw0"),
                       std::make_shared<sim::ZrSimulatorPeer>(simulator, clock));
  }

  vesk_core::wire::Result<zz::ZRDevice> open() {
    const std::string path = "/dev/hidraw0";
    auto device = library.open_path(vesk_core::util::as_bytes(path));
    EXPECT_TRUE(device.has_value());
    auto handle = vesk_core::sensors::zerezedi::usbhid::UsbHidSensorHandle::create(id, std::move(*device), clock);
    EXPECT_TRUE(handle.has_value());
    return zz::ZRDevice::open(std::move(*handle));
  }

  std::size_t count(std::uint8_t code) const {
    const auto codes = simulator.command_codes();
    return static_cast<std::size_t>(std::count(codes.begin(), codes.end(), code));
  }

  vesk_test::FakeClock clock;
  SensorId id = pending_id();
  sim::ZrSimulator simulator;
  vesk_test::FakeHidLibrary library;
};

struct OpenCase {
  const char* name;
  std::function<void(sim::ZrSimulatorConfig&)> configure;
  std::uint32_t mask;
  Bytes sensor_info_requests;
};

TEST(ZRDeviceOpenTest, ReadsStatusInformationMaskAndSensors) {
  const std::vector<OpenCase> cases = {
      {"answers INIT", [](auto&) {}, 0x07, {0, 1, 2}},
      {"silent on INIT", [](auto& c) { c.answers_init = false; }, 0x07, {0, 1, 2}},
      {"sensors 0 and 2", [](auto& c) { c.sensors.erase(c.sensors.begin() + 1); }, 0x05, {0, 2}},
      {"still streaming from an earlier run", [](auto& c) { c.streaming_at_start = true; }, 0x07, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ZrSimulatorConfig config;
    c.configure(config);
    SimulatedDevice s(config);

    auto device = s.open();

    ASSERT_TRUE(device.has_value()) << fmt::format("{}", vesk_core::util::dbg(device.error()));
    EXPECT_TRUE(device->connected());
    EXPECT_EQ(device->available_sensor_mask(), c.mask);
    EXPECT_EQ(device->status(), sim::ZrSimulatorConfig::default_status());
    ASSERT_TRUE(device->device_info().has_value());
    EXPECT_EQ(device->device_info()->manufacturer_id, 0x1234);
    ASSERT_EQ(device->sensor_slots().size(), 32u);
    Bytes present;
    for (std::size_t n = 0; n < 32; ++n) {
      if (device->sensor_slots()[n]) present.push_back(static_cast<std::uint8_t>(n));
    }
    EXPECT_EQ(present, c.sensor_info_requests);
    EXPECT_EQ(device->sensor_slots()[0]->sensor_unit, "N");
    EXPECT_EQ(device->sensor_slots()[0]->max_measurement_period, 300'000'000u);
    EXPECT_EQ(device->measurement_period_us(), 20000u);
    EXPECT_EQ(device->enabled_sensor_mask(), 0u);

    Bytes expected_codes = {0x1A, 0x10, 0x55, 0x51};
    for (std::size_t i = 0; i < c.sensor_info_requests.size(); ++i) expected_codes.push_back(0x50);
    EXPECT_EQ(s.simulator.command_codes(), expected_codes);
    for (const auto& command : s.simulator.commands()) {
      EXPECT_TRUE(command.well_framed);
      EXPECT_TRUE(command.sequence_falls);
    }
    EXPECT_FALSE(s.id.is_incomplete()) << "the identity was completed through the handle";
    ASSERT_NE(s.id.incomplete->get(), nullptr);
    EXPECT_EQ(s.id.incomplete->get()->product_name, "ZRX-FOR");
    EXPECT_EQ(s.id.incomplete->get()->serial_number, "ZRX-FOR-012345");
  }
}

// A sensor left sampling by a service that was killed: the host's queue is full of the
// old run's packets, every reply waits behind them, and once opened the sensor must not
// go on filling the queue while nobody reads, or the kernel loses the replies.
TEST(ZRDeviceOpenTest, SensorLeftSamplingOpensAndIsStopped) {
  sim::ZrSimulatorConfig config;
  config.streaming_at_start = true;
  config.queued_at_start = 40;
  SimulatedDevice s(config);
  auto device = s.open();
  ASSERT_TRUE(device.has_value()) << fmt::format("{}", vesk_core::util::dbg(device.error()));
  EXPECT_EQ(device->status(), sim::ZrSimulatorConfig::default_status());
  EXPECT_EQ(device->available_sensor_mask(), 0x07u);
  EXPECT_EQ(s.simulator.command_codes().back(), 0x19) << "STOP";
  EXPECT_FALSE(s.simulator.streaming());

  s.clock.advance(std::chrono::seconds(10));  // idle
  auto info = device->get_device_info();
  EXPECT_TRUE(info.has_value()) << fmt::format("{}", vesk_core::util::dbg(info.error()));
}

TEST(ZRDeviceOpenTest, DeviceNameWithoutAWordFailsAndStillDisconnectsOnce) {
  for (std::string name : {std::string(), std::string("   ")}) {
    SCOPED_TRACE("name '" + name + "'");
    sim::ZrSimulatorConfig config;
    config.device_name = name;
    SimulatedDevice s(config);
    vesk_test::LogCapture log;
    auto device = s.open();
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), VeskError::InvalidParameters());
    EXPECT_TRUE(log.contains(Level::Error, "Unrecognised product name: " + name));
    EXPECT_EQ(s.count(kDisconnect), 1u);
    EXPECT_EQ(s.simulator.command_codes().back(), kDisconnect);
    EXPECT_EQ(s.library.open_devices(), 0) << "the handle was closed";
  }
}

TEST(ZRDeviceOpenTest, LifetimeSendsDisconnectOncePerRecord) {
  SimulatedDevice s;
  {
    auto device = s.open();
    ASSERT_TRUE(device.has_value());
    zz::ZRDevice moved = std::move(*device);
    EXPECT_EQ(s.count(kDisconnect), 0u);
  }
  EXPECT_EQ(s.count(kDisconnect), 1u) << "a moved-from record sends nothing";

  SimulatedDevice again;
  {
    auto device = again.open();
    ASSERT_TRUE(device.has_value());
    device->disconnect();
    EXPECT_FALSE(device->connected());
  }
  EXPECT_EQ(again.count(kDisconnect), 2u) << "dropping after disconnect sends it again";
}

// Open over scripted replies, for replies the simulated sensor does not give.
struct ScriptedOpenCase {
  const char* name;
  std::vector<FakeSensorHandle::ReadStep> reads;
  bool opens;
  bool status_read;
  std::optional<std::string> warn;
};

Bytes named_device_info(std::string_view name) {
  zz::ZRDeviceInfoData info;
  info.device_name = vesk_test::zr::text_field<32>(name);
  return reply(0x55, vesk_test::zr::device_info_bytes(info));
}

TEST(ZRDeviceOpenTest, OddRepliesDuringOpen) {
  using N = FakeSensorHandle::Nothing;
  const Bytes status = reply(0x10, vesk_test::zr::status_info_bytes(sim::ZrSimulatorConfig::default_status()));
  const Bytes info = named_device_info("ZRX-FOR 012345");
  const Bytes no_sensors = reply(0x51, {0x00});
  const std::vector<ScriptedOpenCase> cases = {
      {"INIT reply of another kind, then a stale packet flushed", {Bytes{0x11, 6, 0, 0, 0, 0}, Bytes{0x22, 6, 0, 0, 0, 0}, status, info, no_sensors},
       true, true, "ZeRezedi device (" + kInstance + ") buffers not empty: [34, 6, 0, 0, 0, 0]"},
      {"INIT reply of another kind, flush finds nothing", {Bytes{0x11, 6, 0, 0, 0, 0}, N{}, status, info, no_sensors}, true,
       true, std::nullopt},
      {"short status", {N{}, reply(0x10, Bytes(5, 9)), info, no_sensors}, true, false,
       "ZeRezedi device (" + kInstance + ") unexpected status info response: [184, 11, 0, 0, 16, 0, 9, 9, 9, 9, 9]"},
      {"status shorter than its header", {N{}, Bytes{0xB8, 3, 0}, info, no_sensors}, true, false,
       "ZeRezedi device (" + kInstance + ") unexpected status info response: [184, 3, 0]"},
      {"mask reply without its byte", {N{}, status, info, reply(0x51)}, false, false, std::nullopt},
      {"sensor info shorter than its record", {N{}, status, info, reply(0x51, {0x01}), reply(0x50, Bytes(40, 0))}, false,
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = std::make_unique<FakeSensorHandle>(pending_id());
    FakeSensorHandle* view = handle.get();
    view->push_read(N{});  // open first empties the queue
    for (const auto& step : c.reads) view->push_read(step);
    vesk_test::LogCapture log;
    auto device = zz::ZRDevice::open(std::move(handle));
    EXPECT_EQ(device.has_value(), c.opens);
    if (device) {
      EXPECT_EQ(device->status(), c.status_read ? sim::ZrSimulatorConfig::default_status() : zz::StatusInfo{});
    } else {
      EXPECT_EQ(device.error().kind(), vesk_core::wire::VeskErrorKind::ResponseDecodeError);
    }
    if (c.warn) {
      EXPECT_TRUE(log.contains(Level::Warn, *c.warn)) << *c.warn;
    }
  }
}

// --- get_device_info ---

TEST(ZRDeviceInfoTest, PassesOverStrayPacketsWithinABound) {
  using N = FakeSensorHandle::Nothing;
  const Bytes info = named_device_info("ZRX-FOR 012345");
  const Bytes stray = measurement(20);
  struct Case {
    const char* name;
    std::vector<FakeSensorHandle::ReadStep> reads;
    std::optional<std::string> error_text;
    std::size_t warns;
  };
  std::vector<FakeSensorHandle::ReadStep> flood(12, reply(0x10, Bytes(14, 0)));
  const std::vector<Case> cases = {
      {"a 20-byte packet, then the record", {reply(0x10, Bytes(14, 0)), info}, std::nullopt, 1},
      {"a 20-byte packet, then nothing", {reply(0x10, Bytes(14, 0)), N{}}, "Failed to get device info, received: []", 1},
      {"packets without end",
       flood,
       "Failed to get device info, received: [184, 20, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]",
       static_cast<std::size_t>(zz::kDeviceInfoStrayPackets)},
      {"measurement packets before the record", {stray, stray, info}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scripted_record();
    for (const auto& step : c.reads) r.handle->push_read(step);
    vesk_test::LogCapture log;
    auto result = r.device.get_device_info();
    if (c.error_text) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(device_response_error(result.error()), *c.error_text);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(zz::device_name_text(*result), "ZRX-FOR 012345");
    }
    EXPECT_EQ(log.messages(Level::Warn).size(), c.warns);
  }
}

// --- enabling sensors and periods, on an opened simulated device ---

zz::ZRSensorInfo info_with(std::uint8_t n, std::uint32_t min_period, std::uint64_t max_period,
                           std::uint32_t exclusion = 0) {
  auto s = sim::ZrSimulatorConfig::default_sensors()[0];
  s.sensor_number = n;
  s.min_measurement_period = min_period;
  s.max_measurement_period = max_period;
  s.mutual_exclusion_mask = exclusion;
  return s;
}

TEST(ZRDeviceEnableTest, MasksAgainstPresenceAndExclusion) {
  struct Case {
    const char* name;
    std::vector<zz::ZRSensorInfo> sensors;
    std::uint32_t mask;
    bool ok;
    std::uint32_t enabled;
  };
  const std::vector<Case> cases = {
      {"sensor 1 excludes sensor 2", {info_with(1, 1000, 1000000, 0x04), info_with(2, 1000, 1000000)}, 0x06, false, 0x02},
      {"sensor 3 is not present", {info_with(0, 1, 2), info_with(1, 1, 2), info_with(2, 1, 2)}, 0x08, false, 0},
      {"a sensor that excludes itself", {info_with(0, 1, 2, 0x01)}, 0x01, false, 0},
      {"compatible sensors", {info_with(0, 1, 2), info_with(2, 1, 2)}, 0x05, true, 0x05},
      {"mask 0", {info_with(0, 1, 2)}, 0x00, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ZrSimulatorConfig config;
    config.sensors = c.sensors;
    SimulatedDevice s(config);
    auto device = s.open();
    ASSERT_TRUE(device.has_value());
    auto result = device->enable_sensors(c.mask);
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error(), VeskError::InvalidParameters());
    }
    EXPECT_EQ(device->enabled_sensor_mask(), c.enabled);
  }
}

TEST(ZRDeviceEnableTest, DefaultMaskEnablesAndModeListsEnabledSensors) {
  sim::ZrSimulatorConfig config;
  config.default_mask = 0x05;
  SimulatedDevice s(config);
  auto device = s.open();
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(device->get_default_sensor_mask().has_value());
  EXPECT_EQ(device->enabled_sensor_numbers(), (Bytes{0, 2}));
  EXPECT_EQ(device->typical_period(), 20000u);
  const vesk_core::wire::zerezedi::ZRMode mode = device->default_mode();
  EXPECT_EQ(mode.mode_name, "Default");
  EXPECT_TRUE(mode.current && mode.default_);
  ASSERT_EQ(mode.sensors.size(), 2u);
  EXPECT_EQ(mode.sensors[1].sensor_number, 2);
}

struct PeriodCase {
  const char* name;
  std::uint32_t enable;                    // with sensor 0: min 5000, max 1e9
  std::optional<std::uint32_t> period;
  std::optional<std::string> mode;
  bool through_set_mode;
  std::optional<VeskError> error;
  std::optional<std::uint32_t> sent;       // the period the sensor was given
};

TEST(ZRDevicePeriodTest, ClampsWithinTheLimitsOfTheEnabledSensors) {
  const auto unsupported = [](std::string m) { return VeskError::ZeRezediError(vesk_core::wire::zerezedi::ZeRezediErrorKind::UnsupportedMode(m)); };
  const std::vector<PeriodCase> cases = {
      {"below the lower limit", 0x01, 1000, std::nullopt, false, std::nullopt, 5000},
      {"above 300 s", 0x01, 400'000'000, std::nullopt, false, std::nullopt, 300'000'000},
      {"within", 0x01, 7000, std::nullopt, false, std::nullopt, 7000},
      {"no enabled sensor: at or above the device's minimum, sent as asked", 0x00, 6000, std::nullopt, false,
       std::nullopt, 6000},
      {"no enabled sensor: below the device's minimum", 0x00, 1000, std::nullopt, false, VeskError::InvalidParameters(),
       std::nullopt},
      {"no enabled sensor: 0", 0x00, 0, std::nullopt, false, VeskError::InvalidParameters(), std::nullopt},
      {"mode: 5 below the limit", 0x01, 4995, std::nullopt, true, std::nullopt, 5000},
      {"mode: 11 below the limit", 0x01, 4989, std::nullopt, true, VeskError::InvalidParameters(), std::nullopt},
      {"mode: 10 above the limit", 0x01, 300'000'010, std::nullopt, true, std::nullopt, 300'000'000},
      {"mode: Default with a period", 0x01, 6000, "Default", true, std::nullopt, 6000},
      {"mode: lower-case default", 0x01, 6000, "default", true, unsupported("default"), std::nullopt},
      {"mode: nothing asked", 0x01, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt},
      {"mode: no enabled sensor", 0x00, 6000, std::nullopt, true, std::nullopt, 6000},
      {"mode: no enabled sensor, below the device's minimum", 0x00, 1000, std::nullopt, true,
       VeskError::InvalidParameters(), std::nullopt},
      {"mode: no enabled sensor, 0", 0x00, 0, std::nullopt, true, VeskError::InvalidParameters(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ZrSimulatorConfig config;
    config.sensors = {info_with(0, 5000, 1'000'000'000)};
    SimulatedDevice s(config);
    auto device = s.open();
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(device->enable_sensors(c.enable).has_value());
    const std::size_t before = s.simulator.commands().size();

    auto result = c.through_set_mode ? zz::default_set_mode(*device, c.period, c.mode)
                                     : device->set_sample_period(*c.period);

    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
    const auto commands = s.simulator.commands();
    if (c.sent) {
      ASSERT_EQ(commands.size(), before + 1);
      EXPECT_EQ(commands.back().code, 0x1B);
      EXPECT_EQ(s.simulator.period_us(), *c.sent);
      EXPECT_EQ(device->measurement_period_us(), *c.sent);
      EXPECT_EQ(commands.back().packet, *zz::frame_command(commands.back().packet[2], zz::set_measurement_period_payload(*c.sent)));
    } else {
      EXPECT_EQ(commands.size(), before) << "nothing sent";
      EXPECT_EQ(device->measurement_period_us(), 20000u);
    }
  }
}

TEST(ZRDevicePeriodTest, FailedCommandLeavesThePeriod) {
  auto r = scripted_record();
  r.handle->push_write_error(VeskError::HidApiErrorString("gone"));
  EXPECT_FALSE(r.device.set_sample_period(10000).has_value());
  EXPECT_EQ(r.device.measurement_period_us(), 20000u);
}

// --- streaming ---

TEST(ZRDeviceStreamTest, StartStreamsKnownValuesAndStopEndsIt) {
  SimulatedDevice s;
  auto device = s.open();
  ASSERT_TRUE(device.has_value());
  ASSERT_TRUE(device->enable_sensors(0x03).has_value());
  ASSERT_TRUE(device->set_sample_period(10000).has_value());
  ASSERT_TRUE(device->start_measurements().has_value());
  EXPECT_TRUE(s.simulator.streaming());
  EXPECT_EQ(s.simulator.streaming_mask(), 0x03u);

  auto samples = zz::read_float_samples(device->handle(), device->measurement_layout());
  ASSERT_TRUE(samples.has_value());
  ASSERT_TRUE(samples->has_value());
  ASSERT_EQ((*samples)->size(), 2u);
  EXPECT_EQ((**samples)[1].sensor_number, 1);
  EXPECT_EQ((**samples)[1].values, (std::vector<float>{sim::ZrSimulator::known_value(1, 0), sim::ZrSimulator::known_value(1, 1),
                                                        sim::ZrSimulator::known_value(1, 2), sim::ZrSimulator::known_value(1, 3)}));

  ASSERT_TRUE(device->stop_measurements().has_value());
  EXPECT_FALSE(s.simulator.streaming());
}

// Packets queued or still in flight at STOP belong to the run that ended: the next run
// starts with its own first sample.
TEST(ZRDeviceStreamTest, ANewRunStartsWithItsOwnFirstSample) {
  for (std::size_t in_flight : {0u, 3u}) {
    SCOPED_TRACE(in_flight);
    sim::ZrSimulatorConfig config;
    config.packets_after_stop = in_flight;
    SimulatedDevice s(config);
    auto device = s.open();
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(device->enable_sensors(0x01).has_value());
    ASSERT_TRUE(device->start_measurements().has_value());
    s.clock.advance(std::chrono::milliseconds(400));  // five packets waiting
    auto first = zz::read_float_samples(device->handle(), device->measurement_layout());
    ASSERT_TRUE(first.has_value() && first->has_value());
    ASSERT_TRUE(device->stop_measurements().has_value());
    ASSERT_TRUE(device->start_measurements().has_value());

    auto again = zz::read_float_samples(device->handle(), device->measurement_layout());
    ASSERT_TRUE(again.has_value() && again->has_value());
    ASSERT_EQ((*again)->size(), 1u);
    EXPECT_EQ((**again)[0].values.front(), sim::ZrSimulator::known_value(0, 0));
  }
}

// --- the simulated sensor's faults, through the whole stack ---

struct FaultCase {
  const char* name;
  std::function<void(sim::ZrSimulatorConfig&)> configure;
  vesk_core::wire::VeskErrorKind error;
};

TEST(ZRDeviceFaultTest, OpenFailsAsTheFaultDictates) {
  using K = vesk_core::wire::VeskErrorKind;
  const std::vector<FaultCase> cases = {
      {"no reply", [](auto& c) { c.faults.drop_reply = 1.0; }, K::ZeRezediError},
      {"late replies", [](auto& c) { c.faults.late_reply = 1.0; }, K::ZeRezediError},
      {"short reports", [](auto& c) { c.faults.short_report = 1.0; }, K::IncompleteRead},
      {"chunk length 200", [](auto& c) { c.faults.oversize_chunk = 1.0; }, K::IncompleteRead},
      {"a chunk of the device information lost", [](auto& c) { c.faults.missing_chunk = 1.0; }, K::SensorReadTimeout},
      {"a mask naming an absent sensor", [](auto& c) { c.reported_mask = 0x0F; }, K::ResponseDecodeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ZrSimulatorConfig config;
    c.configure(config);
    SimulatedDevice s(config);
    auto device = s.open();
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().kind(), c.error) << fmt::format("{}", vesk_core::util::dbg(device.error()));
    EXPECT_EQ(s.count(kDisconnect), 1u);
  }
}

TEST(ZRDeviceFaultTest, UnpluggedSensorFailsOpenWithTheLibraryText) {
  SimulatedDevice s;
  s.simulator.unplug();
  auto device = s.open();
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), VeskError::HidApiErrorString("No such device"));
}

// Every request of an open failed in turn, each way a link or sensor fails one: the
// open absorbs it and the device answers as any other, or it fails with what the
// transport said, sends DISCONNECT at most once and closes the handle.
TEST(ZRDeviceOpenFaultsTest, EveryRequestOfAnOpenFailsInTurn) {
  for (const sim::ExchangeFault fault : sim::kExchangeFaults) {
    SCOPED_TRACE(sim::name_of(fault));
    const std::size_t requests = vesk_test::fail_each_step([&](std::size_t n) {
      SimulatedDevice s;
      s.simulator.fail_exchange(n, fault);
      auto device = s.open();
      if (!s.simulator.exchange_failed()) {
        EXPECT_TRUE(device.has_value());
        return false;
      }
      if (device) {
        EXPECT_TRUE(device->connected());
        EXPECT_EQ(device->sensors().size(), 3u);
        EXPECT_TRUE(device->get_device_info().has_value()) << "it still answers";
        return true;
      }
      EXPECT_LE(s.count(kDisconnect), 1u);
      EXPECT_EQ(s.library.open_devices(), 0) << "the handle was closed";
      switch (fault) {
        case sim::ExchangeFault::LinkError:
          EXPECT_EQ(device.error(), VeskError::HidApiErrorString("Input/output error"));
          break;
        case sim::ExchangeFault::Unplugged:
          EXPECT_EQ(device.error(), VeskError::HidApiErrorString("No such device"));
          break;
        case sim::ExchangeFault::NoReply:
          EXPECT_EQ(device_response_error(device.error()), "Failed to get WRITE RESPONSE for " + kInstance);
          break;
      }
      return true;
    });
    EXPECT_GT(requests, 0u);
  }
}

// Every read and write of an open over a scripted transport failed in turn with each
// error a transport gives: the open absorbs it, or fails with that very error (an open
// that fails without one fails here too).
TEST(ZRDeviceOpenFaultsTest, EveryTransportCallOfAnOpenFailsInTurn) {
  using N = FakeSensorHandle::Nothing;
  const std::vector<FakeSensorHandle::ReadStep> script = {
      N{},  // the drain
      N{},  // INIT, no reply
      reply(0x10, vesk_test::zr::status_info_bytes(sim::ZrSimulatorConfig::default_status())),
      named_device_info("ZRX-FOR 012345"),
      reply(0x51, {0x01}),
      reply(0x50, vesk_test::zr::sensor_info_bytes(sim::ZrSimulatorConfig::default_sensors()[0])),
  };
  const std::vector<VeskError> errors = {VeskError::SensorHasDisconnected(kInstance),
                                         VeskError::IncompleteRead(64),
                                         VeskError::SensorReadTimeout(std::chrono::milliseconds(50))};
  for (const VeskError& error : errors) {
    SCOPED_TRACE(fmt::format("{}", vesk_core::util::dbg(error)));
    vesk_test::fail_each_step([&](std::size_t n) {
      auto handle = std::make_unique<FakeSensorHandle>(pending_id());
      FakeSensorHandle* view = handle.get();
      for (const auto& step : script) view->push_read(step);
      view->fail_call(n, error);
      auto device = zz::ZRDevice::open(std::move(handle));
      // A failed open has closed the handle: only an open one can be asked.
      if (!device) {
        EXPECT_EQ(device.error(), error);
        return true;
      }
      return view->call_failed();
    });
  }
}

// A sensor still streaming from an earlier run with odd packets: none is taken as a reply.
TEST(ZRDeviceFaultTest, StaleOddMeasurementPacketsDoNotDisturbOpen) {
  sim::ZrSimulatorConfig config;
  config.streaming_at_start = true;
  config.faults.odd_packet_type = 0.5;
  config.faults.nan_value = 0.5;
  SimulatedDevice s(config);
  auto device = s.open();
  ASSERT_TRUE(device.has_value()) << fmt::format("{}", vesk_core::util::dbg(device.error()));
  EXPECT_EQ(device->available_sensor_mask(), 0x07u);
  ASSERT_TRUE(device->device_info().has_value());
}

struct StreamCase {
  const char* name;
  zz::ZRResponseType type;
  std::uint32_t enable;
};

TEST(ZRDeviceStreamTest, EveryStreamedPacketTypeCarriesTheKnownValues) {
  const std::vector<StreamCase> cases = {
      {"NormalReal32", zz::ZRResponseType::NormalReal32, 0x05},
      {"WideReal32", zz::ZRResponseType::WideReal32, 0x05},
      {"SingleChannelReal32", zz::ZRResponseType::SingleChannelReal32, 0x04},
      {"SingleChannelInt32", zz::ZRResponseType::SingleChannelInt32, 0x04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ZrSimulatorConfig config;
    config.stream_type = c.type;
    config.samples_per_packet = 3;
    SimulatedDevice s(config);
    auto device = s.open();
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(device->enable_sensors(c.enable).has_value());
    ASSERT_TRUE(device->start_measurements().has_value());
    for (std::uint64_t packet = 0; packet < 2; ++packet) {
      const std::uint64_t first = packet * 3;
      if (c.type == zz::ZRResponseType::SingleChannelInt32) {
        auto values = zz::read_int_samples(device->handle());
        ASSERT_TRUE(values.has_value() && values->has_value());
        EXPECT_EQ((*values)->sensor_number, 2);
        EXPECT_EQ((*values)->values, (std::vector<std::int32_t>{sim::ZrSimulator::known_int_value(2, first),
                                                                sim::ZrSimulator::known_int_value(2, first + 1),
                                                                sim::ZrSimulator::known_int_value(2, first + 2)}));
        continue;
      }
      auto blocks = zz::read_float_samples(device->handle(), device->measurement_layout());
      ASSERT_TRUE(blocks.has_value() && blocks->has_value());
      const auto enabled = device->enabled_sensor_numbers();
      ASSERT_EQ((*blocks)->size(), enabled.size());
      for (std::size_t i = 0; i < enabled.size(); ++i) {
        EXPECT_EQ((**blocks)[i].sensor_number, enabled[i]);
        EXPECT_EQ((**blocks)[i].values, (std::vector<float>{sim::ZrSimulator::known_value(enabled[i], first),
                                                            sim::ZrSimulator::known_value(enabled[i], first + 1),
                                                            sim::ZrSimulator::known_value(enabled[i], first + 2)}));
      }
    }
  }
}

TEST(ZRDeviceStreamTest, StreamedFaultsReachTheDecoder) {
  struct Case {
    const char* name;
    std::function<void(sim::ZrSimulatorConfig&)> configure;
    bool foreign;  // dropped as another sensor's, or values all clamped to the bound below
    float clamped_to;
  };
  const std::vector<Case> cases = {
      {"NaN becomes the lower bound", [](auto& c) { c.faults.nan_value = 1.0; }, false, -100000.0f},
      {"1e30 becomes the upper bound", [](auto& c) { c.faults.out_of_range_value = 1.0; }, false, 100000.0f},
      {"another mask", [](auto& c) { c.faults.wrong_packet_mask = 1.0; }, true, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ZrSimulatorConfig config;
    c.configure(config);
    SimulatedDevice s(config);
    auto device = s.open();
    ASSERT_TRUE(device.has_value());
    ASSERT_TRUE(device->enable_sensors(0x01).has_value());
    ASSERT_TRUE(device->start_measurements().has_value());
    zz::PacketTally tally;
    auto blocks = zz::read_float_samples(device->handle(), device->measurement_layout(), &tally);
    ASSERT_TRUE(blocks.has_value() && blocks->has_value());
    EXPECT_EQ(tally.foreign_packets, c.foreign ? 1U : 0U);
    if (c.foreign) {
      EXPECT_TRUE((*blocks)->empty());
      continue;
    }
    ASSERT_EQ((*blocks)->size(), 1u);
    for (float v : (**blocks)[0].values) EXPECT_EQ(v, c.clamped_to);
  }
}

}  // namespace
