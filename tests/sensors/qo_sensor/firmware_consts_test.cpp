/*
 * Checks the firmware images built into the program against a table of known sizes, versions,
 * addresses and packet counts. Each row goes from the raw bytes of firmware_file_bytes to the
 * parsed image of built_in_firmware, so both must agree on a 44-byte header followed by the
 * payload. The other tests cover which product names may be sent a built-in image, and that
 * threads asking at the same moment share one image.
 */
#include "sensors/qo_sensor/firmware_consts.h"

#include <gtest/gtest.h>

#include <thread>

#include "sensors/qo_sensor/firmware_checksums.h"
#include "util/byte_text.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

TEST(BuiltInFirmware, EveryImageParsesWithTheFieldsAndPacketsOfItsModel) {
  const struct {
    BuiltInFirmware firmware;
    const char* file_name;
    std::size_t file_size;
    const char* version;
    std::uint8_t variant;
    std::uint32_t start_address;
    std::size_t packets;
    int last_size;
    std::size_t total_length;
  } cases[] = {
      {BuiltInFirmware::QoBioPotential, "QoBioPotentialSensor.tbnx", 67380, "1.4.0", 1, 0x0800C800, 337, 136,
       67336},
      {BuiltInFirmware::BioPotentialV2, "KVBioPotentialSensorV2.tbnx", 133376, "2.0.1", 3, 0x08010000, 667,
       136, 133336},
      {BuiltInFirmware::Force500gV2, "KVForce500gSensorV2.tbnx", 142220, "2.0.2", 3, 0x08010000, 711, 176,
       142176},
      {BuiltInFirmware::GalvanicSkinResponse, "KVGalvanicSkinResponse.tbnx", 127300, "1.0.0", 0,
       0x08010000, 637, 56, 127256},
      {BuiltInFirmware::Stimulator, "KVStimulator.tbnx", 190588, "1.0.2", 0, 0x00020000, 953, 144, 190544},
  };
  // An image added to kAllBuiltInFirmware fails here until the table has as many rows.
  ASSERT_EQ(std::size(cases), std::size(kAllBuiltInFirmware));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    EXPECT_EQ(firmware_file_name(c.firmware), c.file_name);
    const auto file = firmware_file_bytes(c.firmware);
    EXPECT_EQ(file.size(), c.file_size);

    const FirmwareImage& image = built_in_firmware(c.firmware);
    const FirmwareFileHeader& h = image.header();
    EXPECT_EQ(display_text(image.version()), c.version);
    EXPECT_EQ(image.version().stage, static_cast<std::uint8_t>(wire::qo::ReleaseStage::Release));
    EXPECT_EQ(h.variant_ver, c.variant);
    EXPECT_EQ(h.fw_start_address, c.start_address);
    EXPECT_EQ(h.fw_length, c.file_size - 44);
    // A 19-character date and time, then one NUL.
    EXPECT_EQ(image.version().pack_time->size(), 19u);
    EXPECT_EQ(h.fw_pack_time[19], 0);

    // A wrong count ends the test here, because back() below needs at least one packet.
    ASSERT_EQ(image.packets().size(), c.packets);
    EXPECT_EQ(image.packets().back().size, c.last_size);
    // Packets before the last cover 200 bytes each, so the first row ends at 0x0800C800 + 336 *
    // 200 = 0x0801CE80.
    EXPECT_EQ(image.packets().back().address, c.start_address + 200 * (c.packets - 1));
    EXPECT_EQ(image.total_length(), c.total_length);
    // Only a padded last packet makes the closing numbers differ from the header's.
    if (c.total_length == h.fw_length) {
      EXPECT_EQ(image.crc32(), h.fw_crc);
    } else {
      // BioPotentialV2 lands here: 133376 - 44 = 133332 payload bytes leave 132 after 666 full
      // packets, and 4 zeros bring them to 136.
      EXPECT_EQ(c.total_length, h.fw_length + 4u);
      EXPECT_NE(image.crc32(), h.fw_crc);
    }
  }
  EXPECT_EQ(built_in_firmware(BuiltInFirmware::QoBioPotential).packets()[1].address, 0x0800C8C8u);
}

TEST(BuiltInFirmware, StandInsGoOnlyToASimulatedSensorAndRealImagesToAny) {
  EXPECT_TRUE(may_send_built_in_firmware("Vesk simulated Qo sensor"));
  // While firmware_is_stand_in() holds, the name must match to the letter: a trailing space or a
  // change of case is refused.
  for (std::string_view other : {"", "Qo sensor", "Vesk simulated Qo sensor ", "vesk simulated qo sensor"}) {
    EXPECT_EQ(may_send_built_in_firmware(other), !firmware_is_stand_in()) << other;
  }
  if (!firmware_is_stand_in()) return;  // built with a folder of real images
  for (BuiltInFirmware f : kAllBuiltInFirmware) {
    const auto file = firmware_file_bytes(f);
    // Skips the header; 80 characters hold the 18 of the prefix and the longest file name, 27.
    const std::string_view payload = util::as_text(file).substr(44, 80);
    EXPECT_TRUE(payload.starts_with("Vesk stand-in for " + std::string(firmware_file_name(f)))) << payload;
  }
}

TEST(BuiltInFirmware, ThreadsAskingAtOnceShareOneImage) {
  std::vector<const FirmwareImage*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own slot of a vector already at full size, so no lock is needed.
    threads.emplace_back([&, i] { seen[i] = &built_in_firmware(BuiltInFirmware::Stimulator); });
  }
  // The joins must come before the slots are read, since they make the threads' writes visible
  // here.
  for (auto& t : threads) t.join();
  for (const auto* image : seen) EXPECT_EQ(image, seen[0]);
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
