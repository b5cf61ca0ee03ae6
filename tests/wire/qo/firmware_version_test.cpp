/*
 * Pins how a firmware version is read, shown and compared. One route parses a version text with an
 * optional pack time, the other takes header numbers and a fixed 20-byte pack time. Both end in
 * the same five numbers, which the tests copy into a plain struct to check them apart from the
 * pack time. Where warnings matter, a LogCapture is created ahead of the call it watches.
 */
#include "wire/qo/firmware_version.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using logger::Level;

struct Numbers {
  int maj, min, release, stage, build;
};

Numbers numbers(const wire::qo::FirmwareVersion& v) { return {v.maj, v.min, v.release, v.stage, v.build}; }

bool operator==(const Numbers& a, const Numbers& b) {
  return a.maj == b.maj && a.min == b.min && a.release == b.release && a.stage == b.stage && a.build == b.build;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Numbers; without it a failed comparison would print raw bytes.
void PrintTo(const Numbers& n, std::ostream* os) {
  *os << n.maj << "." << n.min << "." << n.release << " stage " << n.stage << " build " << n.build;
}

TEST(FirmwareVersion, ParsesVersionTexts) {
  // Stages 1 to 3 show as alpha, beta and fc, 0 as dev, and 4 as a release, whose build is not
  // shown. A missing or empty stage gives 4, but an unknown letter gives 0: "1.2.3 x 7" becomes
  // 1.2.3 dev 7. A part that cannot be read, such as "a" or "-1", becomes 0 and leaves the others
  // alone.
  const struct {
    const char* text;
    Numbers expected;
    const char* display;
  } cases[] = {
      {"1.4.0", {1, 4, 0, 4, 0}, "1.4.0"},
      {"2.0", {2, 0, 0, 4, 0}, "2.0.0"},
      {"1.2.3 b 7", {1, 2, 3, 2, 7}, "1.2.3 beta 7"},
      {"1.2.3.b.7", {1, 2, 3, 2, 7}, "1.2.3 beta 7"},
      {"1.2.3 beta 7", {1, 2, 3, 2, 7}, "1.2.3 beta 7"},
      {"1.2.3 B2 7", {1, 2, 3, 2, 7}, "1.2.3 beta 7"},
      {"1.2.3 A 1", {1, 2, 3, 1, 1}, "1.2.3 alpha 1"},
      {"1.2.3 f 1", {1, 2, 3, 3, 1}, "1.2.3 fc 1"},
      {"1.2.3 r 9", {1, 2, 3, 4, 9}, "1.2.3"},
      {"1.2.3 x 7", {1, 2, 3, 0, 7}, "1.2.3 dev 7"},
      {"1.2.3  7", {1, 2, 3, 4, 7}, "1.2.3"},
      {"256.1.1", {0, 1, 1, 4, 0}, "0.1.1"},
      {"a.b.c", {0, 0, 0, 4, 0}, "0.0.0"},
      {"+3.-1.2", {3, 0, 2, 4, 0}, "3.0.2"},
      {"none ", {0, 0, 0, 4, 0}, "0.0.0"},
      {"1.2.3 b 7 extra 9", {1, 2, 3, 2, 7}, "1.2.3 beta 7"},
  };
  for (const auto& c : cases) {
    const wire::qo::FirmwareVersion v = wire::qo::FirmwareVersion::parse(c.text, std::nullopt);
    EXPECT_EQ(numbers(v), c.expected) << c.text;
    EXPECT_EQ(display_text(v), c.display) << c.text;
  }
}

TEST(FirmwareVersion, NoVersionGivesTheZeroVersionWithOneWarning) {
  for (const char* text : {"", "None", "none", "^No application image"}) {
    // A fresh capture for each text, so that the exact comparison below proves one warning per
    // call.
    vesk_test::LogCapture logs;
    const wire::qo::FirmwareVersion v = wire::qo::FirmwareVersion::parse(text, "2024");
    // Stage is 0 here, unlike the table's "none " with a trailing space, which gets stage 4. The
    // pack time passed in is dropped as well.
    EXPECT_EQ(numbers(v), (Numbers{0, 0, 0, 0, 0})) << text;
    EXPECT_EQ(v.pack_time, std::nullopt);
    EXPECT_EQ(logs.messages(Level::Warn),
              std::vector<std::string>{fmt::format("Received {} firmware version string, defaulting to 0.0.0", text)});
    EXPECT_EQ(display_text(v), "0.0.0 dev 0");
  }
}

TEST(FirmwareVersion, PackTimeLosesTrailingNuls) {
  // The explicit length, 10 characters plus 2 NULs, keeps the NULs in the view; a bare literal
  // would end at the first one.
  EXPECT_EQ(wire::qo::FirmwareVersion::parse("1.2.3 b 4", std::string_view("2024-01-02\0\0", 12)).pack_time, "2024-01-02");
  EXPECT_EQ(wire::qo::FirmwareVersion::parse("1.2.3 b 4", std::string_view("\0\0", 2)).pack_time, std::nullopt);
  EXPECT_EQ(display_text(wire::qo::FirmwareVersion::parse("1.2.3 b 4", "2024")), "1.2.3 beta 4 2024");
  // A release shows without its pack time.
  EXPECT_EQ(display_text(wire::qo::FirmwareVersion::parse("1.4.0", "2024")), "1.4.0");
}

TEST(FirmwareVersion, FromHeaderSplitsTheReleaseField) {
  std::array<std::uint8_t, 20> pack{};
  // The third number packs three fields: thousands are the release, the hundreds digit the stage,
  // the last two digits the build. So 2400 gives 2, 4 and 0, and 65535 gives 65, 5 and 35.
  const wire::qo::FirmwareVersion empty = wire::qo::FirmwareVersion::from_header(1, 4, 2400, pack);
  EXPECT_EQ(numbers(empty), (Numbers{1, 4, 2, 4, 0}));
  EXPECT_EQ(empty.pack_time, "");  // always present, possibly empty

  EXPECT_EQ(numbers(wire::qo::FirmwareVersion::from_header(1, 4, 1400, pack)), (Numbers{1, 4, 1, 4, 0}));
  EXPECT_EQ(numbers(wire::qo::FirmwareVersion::from_header(0, 0, 65535, pack)), (Numbers{0, 0, 65, 5, 35}));

  // The byte 0xff is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The 8 zero
  // bytes left after these 12 do not show up in the pack time.
  const std::string text = "2023-05-01 \xff";
  std::copy(text.begin(), text.end(), pack.begin());
  const wire::qo::FirmwareVersion odd = wire::qo::FirmwareVersion::from_header(1, 2, 999, pack);
  EXPECT_EQ(numbers(odd), (Numbers{1, 2, 0, 9, 99}));
  EXPECT_EQ(odd.pack_time, "2023-05-01 \xEF\xBF\xBD");
  EXPECT_EQ(display_text(odd), "1.2.0 unknown 99 2023-05-01 \xEF\xBF\xBD");
}

TEST(FirmwareVersion, EqualityIgnoresThePackTime) {
  EXPECT_EQ(wire::qo::FirmwareVersion::parse("1.2.3 b 4", "x"), wire::qo::FirmwareVersion::parse("1.2.3.b.4", std::nullopt));
  EXPECT_NE(wire::qo::FirmwareVersion::parse("1.2.3 b 4", std::nullopt), wire::qo::FirmwareVersion::parse("1.2.3 b 5", std::nullopt));
}

TEST(FirmwareVersion, DebugText) {
  EXPECT_EQ(util::debug_string(wire::qo::FirmwareVersion{1, 2, 3, 2, 4, std::nullopt}),
            "FWVersion { maj: 1, min: 2, release: 3, stage: 2, build: 4, pack_time: None }");
  EXPECT_EQ(util::debug_string(wire::qo::FirmwareVersion{1, 2, 3, 2, 4, "a\"b"}),
            R"(FWVersion { maj: 1, min: 2, release: 3, stage: 2, build: 4, pack_time: Some("a\"b") })");
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
