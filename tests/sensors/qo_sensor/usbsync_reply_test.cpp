/*
 * Feeds reply strings to parse_usbsync_reply and compares the whole result, value or error, with
 * an expected one. A table covers accepted forms and the ways a reply fails: too few parts, a part
 * that is not a number, and a counter out of range. A second test captures the log to show that a
 * refused reply is also reported at error level.
 */
#include "sensors/qo_sensor/usbsync_reply.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "util/parse_decimal.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using wire::VeskError;

// Wraps the text twice, as an inquiry response inside a device error, because equality compares
// the full nested error.
VeskError invalid(std::string text) {
  return VeskError::QoSensorDeviceError(wire::qo::QoSensorError::InquiryResponse(std::move(text)));
}

TEST(UsbSyncReply, ReadsEveryReplyForm) {
  // Two limits guard the counter: 70000 already fails as a number too large to parse, while 2048
  // parses and is then refused by the range check.
  const struct {
    std::string_view reply;
    wire::Result<UsbSyncAnswer> expected;
  } cases[] = {
      {"123, 4567890", UsbSyncAnswer{123, 4567890}},
      {"123,4567890", UsbSyncAnswer{123, 4567890}},  // bare comma
      {"2047, 1, 99", UsbSyncAnswer{2047, 1}},        // further parts ignored
      {"0,18446744073709551615", UsbSyncAnswer{0, 18446744073709551615u}},
      {"123", wire::fail(invalid("QoSensor (QO-KOR-1) unexpected '?dev/usbsync' response: [\"123\"]"))},
      {"", wire::fail(invalid("QoSensor (QO-KOR-1) unexpected '?dev/usbsync' response: [\"\"]"))},
      {"70000, 5", wire::fail(VeskError::SensorDataParseIntError(std::string(util::kParseTooLargeText)))},
      {"12, x", wire::fail(VeskError::SensorDataParseIntError(std::string(util::kParseInvalidDigitText)))},
      {"12,,5", wire::fail(VeskError::SensorDataParseIntError(std::string(util::kParseEmptyText)))},
      // The bus counts 0-2047: a larger counter never reaches the start-frame arithmetic.
      {"2048, 5", wire::fail(invalid("QoSensor (QO-KOR-1) '?dev/usbsync' frame counter out of range: 2048"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_usbsync_reply("QO-KOR-1", c.reply), c.expected) << c.reply;
  }
}

TEST(UsbSyncReply, AnInvalidReplyIsLoggedAsItsError) {
  vesk_test::LogCapture logs;
  ASSERT_FALSE(parse_usbsync_reply("S1", "9"));
  EXPECT_EQ(logs.messages(logger::Level::Error),
            std::vector<std::string>{
                R"(InquiryResponse("QoSensor (S1) unexpected '?dev/usbsync' response: [\"9\"]"))"});
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
