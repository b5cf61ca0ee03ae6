/*
 * Tests the EKG driver's mode switching and mode listing, and the generic driver's start-up,
 * against a packet-level fake sensor. A device is opened from the fake's handle, the driver
 * function is called, and its effect is read from the device's sensor mask, the periods the fake
 * received and the captured log. For mode changes ekg_init must run first, since it prepares the
 * state and device that ekg_set_mode works on.
 */
#include "sensors/zerezedi/devices/ekg.h"

#include <gtest/gtest.h>

#include "sensors/zerezedi/devices/generic.h"
#include "support/log_capture.h"
#include "zr_packet_sensor.h"

namespace {

using namespace vesk_core::sensors::zerezedi;
using namespace vesk_core::wire::zerezedi;
using namespace vesk_core::sensors::zerezedi::devices;
using vesk_core::logger::Level;
using vesk_core::wire::VeskError;
using vesk_test::ZrPacketSensor;

// Sensors 1 to 5 are present, so both modes have their sensors. The 1'000 is the least period that
// the 995 case falls below.
ZrPacketSensor::Config ekg_sensor() {
  ZrPacketSensor::Config c{"ZRX-EKG 777", "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw1", {}, 0x26};
  for (std::uint8_t n = 1; n <= 5; ++n) c.sensors.push_back(ZrPacketSensor::sensor(n, 0.001, -10, 10, 1'000, 5'000));
  return c;
}

TEST(ZrEkg, SetModeSwitchesOrRefuses) {
  // The space in the product name ZRX-EKG 777 appears as a hyphen in log messages.
  const std::string label = "ZeRezedi EKG (ZRX-EKG-777)";
  // The expected debug lines also show the order of the checks. A period of 995 is refused only
  // after the mode was found unchanged, while an unknown mode is refused before anything is
  // logged.
  const struct {
    const char* what;
    std::optional<std::string> mode;
    std::optional<std::uint32_t> period_us;
    std::optional<VeskError> error;
    std::uint8_t mask;
    std::vector<std::uint32_t> periods_sent;
    std::vector<std::string> debug;
  } cases[] = {
      {"Default is not a mode here", "Default", 5'000,
       VeskError::ZeRezediError(ZeRezediErrorKind::UnsupportedMode("Default")), kEkgModeMask, {}, {}},
      {"nothing to change", std::nullopt, 5'000, std::nullopt, kEkgModeMask, {},
       {label + " already in desired mode", label + " sampling period unchanged"}},
      {"5 us below the limit", std::nullopt, 995, VeskError::InvalidParameters(), kEkgModeMask, {},
       {label + " already in desired mode"}},
      {"to EMG with a period", "EMG", 10'000, std::nullopt, kEmgModeMask, {10'000}, {}},
      {"EKG again without a period", "EKG", std::nullopt, std::nullopt, kEkgModeMask, {},
       {label + " already in desired mode"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own sensor, device and state, so the switch to EMG cannot affect the EKG
    // case after it.
    ZrPacketSensor sensor(ekg_sensor());
    auto device = ZRDevice::open(sensor.handle());
    ASSERT_TRUE(device);
    EkgState state;
    ASSERT_TRUE(ekg_init(state, *device));
    // Periods sent during start-up are counted first, so that only those sent by ekg_set_mode are
    // compared below. The log capture likewise begins after ekg_init.
    const std::size_t sent_before = sensor.periods_set().size();
    vesk_test::LogCapture logs(Level::Debug);
    auto set = ekg_set_mode(state, *device, c.period_us, c.mode);
    if (c.error) {
      ASSERT_FALSE(set) << c.what;
      EXPECT_EQ(set.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(set) << c.what;
    }
    // The driver's state and the device each hold a mask, and they must agree after a refusal as
    // well as after a switch.
    EXPECT_EQ(state.mask, c.mask) << c.what;
    EXPECT_EQ(device->enabled_sensor_mask(), c.mask) << c.what;
    const auto periods = sensor.periods_set();
    EXPECT_EQ(std::vector<std::uint32_t>(periods.begin() + static_cast<std::ptrdiff_t>(sent_before), periods.end()),
              c.periods_sent)
        << c.what;
    std::vector<std::string> debug;
    // Debug messages from other modules are filtered out by target, so only the driver's own are
    // compared.
    for (const auto& r : logs.records()) {
      if (r.level == Level::Debug && r.target == "vesk_core::sensors::zerezedi::devices::ekg") debug.push_back(r.message);
    }
    EXPECT_EQ(debug, c.debug) << c.what;
  }
}

TEST(ZrEkg, ModesListBothWithTheirPresentSensors) {
  ZrPacketSensor::Config c = ekg_sensor();
  c.sensors.erase(c.sensors.begin() + 1);  // no sensor 2
  ZrPacketSensor sensor(c);
  auto device = ZRDevice::open(sensor.handle());
  ASSERT_TRUE(device);
  // No ekg_init is needed here: the mask in the state passed in decides which mode is current,
  // while EKG stays the default.
  const auto modes = ekg_modes(EkgState{kEmgModeMask}, *device);
  ASSERT_EQ(modes.size(), 2U);
  EXPECT_EQ(modes[0].mode_name, "EKG");
  EXPECT_TRUE(modes[0].default_ && !modes[0].current);
  EXPECT_EQ(modes[1].mode_name, "EMG");
  EXPECT_TRUE(!modes[1].default_ && modes[1].current);
  std::vector<int> ekg_sensors;
  for (const auto& s : modes[0].sensors) ekg_sensors.push_back(s.sensor_number);
  // The absent sensor 2 is dropped from the EKG list instead of being shown as an empty entry.
  EXPECT_EQ(ekg_sensors, (std::vector<int>{1, 5}));
  EXPECT_EQ(modes[1].sensors.size(), 3U);
}

TEST(ZrGeneric, UnknownTypeWarnsWithTheWholeIdentityAndTakes50ms) {
  ZrPacketSensor::Config c{"ZRX-NEW 1", "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw2", {ZrPacketSensor::sensor(0)}, 0x01};
  ZrPacketSensor sensor(c);
  auto device = ZRDevice::open(sensor.handle());
  ASSERT_TRUE(device);
  // Capture starts after the device is opened, so the single warning expected comes from
  // generic_init.
  vesk_test::LogCapture logs;
  ASSERT_TRUE(generic_init(*device));
  const auto warns = logs.messages(Level::Warn);
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0], "Unimplented for: " + vesk_core::util::debug_string(sensor.sensor_id()) +
                          ", using generic driver");
  EXPECT_EQ(device->measurement_period_us(), 50'000U);
  EXPECT_EQ(device->enabled_sensor_mask(), 0x01U);
}

}  // namespace
