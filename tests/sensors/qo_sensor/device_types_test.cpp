/*
 * Checks which device type a product code leads to and what that type then asks of the sensor.
 * Each test builds a Link, a device whose scripted handle gives the same reply to each line
 * written. The device type is run against it, and the written text shows which requests it made.
 * Results of a query arrive in a DeviceStaticInfo passed in by the caller, so the tests look at
 * that as well as at the returned status.
 */
#include "sensors/qo_sensor/devices/device_type.h"

#include <gtest/gtest.h>

#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_device.h"
#include "support/fake_clock.h"
#include "support/fake_sensor_handle.h"
#include "wire/command.h"

namespace vesk_core::sensors::qo_sensor::devices {
namespace {

using wire::VeskError;
using vesk_test::FakeSensorHandle;
using F = BuiltInFirmware;

// A sensor link whose sensor answers every line with `reply`.
struct Link {
  // Declared first and so destroyed last, after the device that was given it.
  vesk_test::FakeClock clock;
  // Borrowed from the device, which owns the handle. It must not be used once the device is gone.
  FakeSensorHandle* handle;
  std::unique_ptr<QoDevice> device;

  explicit Link(std::string reply) {
    backend::SensorId id;
    id.serial_number = "KV-BOW-7";
    auto owned = std::make_unique<FakeSensorHandle>(id);
    handle = owned.get();
    // The callback keeps the address of this Link, so a Link must stay where it was built and not
    // be copied or moved. The reply is copied into it and outlives the constructor's argument.
    handle->on_write([this, reply](std::span<const std::uint8_t>) { handle->push_read_text(reply); });
    device = std::make_unique<QoDevice>(std::move(owned), clock);
  }
};

// Codes are matched in full and by case: "KV-BO" is too short, "KV-BOW1" too long and "kv-bow" in
// the wrong case, so all three give the default type. That type has no firmware image and asks for
// no offset wait.
TEST(QoDeviceTypes, EveryModelCodeHasItsImageAndStaticInfo) {
  const struct {
    const char* code;
    const char* type;
    std::optional<F> firmware;
    bool offset_wait;
  } cases[] = {
      {"QO-KOR", "QoKor", F::QoBioPotential, false},
      {"QO-MAV", "QoMav", F::QoBioPotential, false},
      {"QO-DUV", "QoDuv", F::QoBioPotential, false},
      {"QO-NIB", "QoNib", F::QoBioPotential, false},
      {"QO-WEK", "QoWek", F::QoBioPotential, false},
      {"QO-HOL", "QoHol", F::QoBioPotential, false},
      {"QO-JUR", "QoJur", F::QoBioPotential, false},
      {"QO-ZAN", "QoZan", F::QoBioPotential, false},
      {"QO-LUK", "QoLuk", F::QoBioPotential, true},
      {"KV-ZAN", "KvZan", F::QoBioPotential, false},
      {"KV-JUR", "KvJur", F::QoBioPotential, false},
      {"KV-KOR", "KvKor", F::QoBioPotential, false},
      {"KV-NIB", "KvNib", F::QoBioPotential, false},
      {"KV-WEK", "KvWek", F::QoBioPotential, false},
      {"KV-HOL", "KvHol", F::QoBioPotential, false},
      {"KV-DUV", "KvDuv", F::QoBioPotential, false},
      {"KV-MAV", "KvMav", F::BioPotentialV2, false},
      {"KV-TOV", "KvTov", F::QoBioPotential, false},
      {"KV-RYM", "KvRym", F::Force500gV2, true},
      {"KV-RYN", "KvRyn", F::Force500gV2, true},
      {"KV-HAJ", "KvHaj", F::QoBioPotential, true},
      {"KV-HAK", "KvHaj", F::QoBioPotential, true},  // the same type as KV-HAJ
      {"KV-BOW", "KvBow", F::GalvanicSkinResponse, true},
      {"KV-YEL", "KvYel", F::QoBioPotential, false},
      {"KV-LUK", "KvLuk", F::Force500gV2, true},
      {"KV-NUG", "StimulatorDeviceType", F::Stimulator, false},
      // Anything else is the default type.
      {"KV-XXX", "DefaultDeviceType", std::nullopt, false},
      {"KV-BOW1", "DefaultDeviceType", std::nullopt, false},
      {"kv-bow", "DefaultDeviceType", std::nullopt, false},
      {"KV-BO", "DefaultDeviceType", std::nullopt, false},
      {"RDV-KV-BO", "DefaultDeviceType", std::nullopt, false},
      {"RDV-KV-BOW-", "DefaultDeviceType", std::nullopt, false},
      {"RDV", "DefaultDeviceType", std::nullopt, false},
      {"", "DefaultDeviceType", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Each code is tried bare and with "RDV-" in front, and both must give the same type. For an
    // unknown code the prefix changes nothing either.
    for (const std::string& code : {std::string(c.code), "RDV-" + std::string(c.code)}) {
      SCOPED_TRACE(code);
      const auto type = device_type_for_product_code(code);
      EXPECT_EQ(type->type_name(), c.type);
      if (c.firmware) {
        // Compares addresses, so the type must hand out the shared built-in image itself and not a
        // copy with equal content.
        EXPECT_EQ(type->included_firmware(), &built_in_firmware(*c.firmware));
      } else {
        EXPECT_EQ(type->included_firmware(), nullptr);
      }

      Link link("=42\n");
      wire::qo::DeviceStaticInfo info;
      ASSERT_TRUE(type->read_static_info(*link.device, info));
      // The link answers 42 to anything, so a value here shows that the offset wait was asked for.
      // Types without one must leave the field unset.
      EXPECT_EQ(info.offset_time, c.offset_wait ? std::optional<std::uint32_t>(42) : std::nullopt);
      if (std::string_view(c.type) == "StimulatorDeviceType") {
        // The stimulator reads its outputs instead (its own tests).
        EXPECT_TRUE(link.handle->written_text().starts_with("?out/nachans\n"));
      } else {
        // An empty text shows that a type without an offset wait sends the sensor nothing at all
        // while its static info is read.
        EXPECT_EQ(link.handle->written_text(), c.offset_wait ? "?in/sampler/offsetwait\n" : "");
      }
    }
  }
}

// The calls succeed without a single line being written, so code that handles a device need not
// ask first whether it has outputs. The "<OK" reply is there but stays unused.
TEST(QoDeviceTypes, DefaultTypeIgnoresAnalogOutputs) {
  const auto type = device_type_for_product_code("Unknown");
  Link link("<OK\n");
  EXPECT_TRUE(type->accept_analog_out_samples(*link.device, {SamplesAction::Replace, 1, 3, {1, 2, 3}}));
  EXPECT_TRUE(type->prepare_start(*link.device));
  EXPECT_TRUE(type->configure_outputs(*link.device, wire::StartAnalogOutChannel{}));
  EXPECT_EQ(type->analog_out_info(), std::nullopt);
  EXPECT_EQ(link.handle->written_text(), "");
}

// The answer must be a plain unsigned 32-bit number. A leading plus is accepted, but a minus or a
// space is an invalid digit. 4294967295 is the largest value that fits, and one more is reported
// as too large.
TEST(QoDeviceTypes, OffsetWaitAnswers) {
  const struct {
    const char* reply;
    wire::Result<std::optional<std::uint32_t>> expected;
  } cases[] = {
      {"=42\n", 42u},
      {"=+7\n", 7u},
      {"=4294967295\n", 4294967295u},
      {"=-1\n", wire::fail(VeskError::SensorDataParseIntError("invalid digit found in string"))},
      {"= 1\n", wire::fail(VeskError::SensorDataParseIntError("invalid digit found in string"))},
      {"=\n", wire::fail(VeskError::SensorDataParseIntError("cannot parse integer from empty string"))},
      {"=4294967296\n", wire::fail(VeskError::SensorDataParseIntError("number too large to fit in target type"))},
      // Firmware without an offset wait: the sensor goes on without one.
      {"^Unknown inquiry\n", std::nullopt},
      {"*OK\n", wire::fail(VeskError::QoSensorDeviceError(
                      wire::qo::QoSensorError::InquiryResponse("Invalid inquiry response: *OK\n")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Link link(c.reply);
    wire::qo::DeviceStaticInfo info;
    const auto result = query_offset_wait(*link.device, info);
    // Asks whether success is expected, not whether there is a value. The "^Unknown inquiry" case
    // therefore takes this branch with an unset offset time.
    if (c.expected) {
      ASSERT_TRUE(result) << fmt::format("{}", result.error());
      EXPECT_EQ(info.offset_time, *c.expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected.error());
      // A failed query must not leave a half-read or default number behind, which would look like
      // a real offset wait.
      EXPECT_EQ(info.offset_time, std::nullopt);
    }
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor::devices
