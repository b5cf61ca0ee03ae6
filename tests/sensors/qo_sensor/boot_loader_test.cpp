// Versions read from a simulated sensor's application and boot loader, the comparison
// with the built-in image, and whole updates through the simulated boot loader, which
// checks every packet and the closing total and CRC-32 with checksums of its own.
#include "sensors/qo_sensor/boot_loader.h"

#include <gtest/gtest.h>

#include "backend/settings.h"
#include "qo_sensor_rig.h"
#include "sensors/qo_sensor/devices/device_type.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "support/log_capture.h"
#include "support/qo_sensor_probe.h"
#include "support/simulators/qo_sim_sensor_handle.h"
#include "wire/command.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using wire::VeskError;
using vesk_test::QoRig;
using vesk_test::RiggedSensor;
namespace sim = vesk_test::simulators;

// The serial the simulated sensor reports; label lookups and close commands must use the same text
// to reach it.
const std::string kBootLoaderSerial = "QO-KOR-000001";

VeskError failed_update() { return VeskError::QoSensorDeviceError(wire::qo::QoSensorError::FailedUpdate()); }

// What the sensor's firmware needs against its model's image.
FirmwareUpdateNeed need_of(const QoSensor& sensor, const wire::qo::QoSensorInfo& info) {
  return check_firmware_version(sensor.device(), sensor.device_type(), info);
}

const FirmwareImage& kor_image() { return built_in_firmware(BuiltInFirmware::QoBioPotential); }

// A sensor already in its boot loader, holding 1.3.0. That differs from the image's 1.4.0, so with
// default settings a check starts an update without needing a jump first.
sim::QoSensorConfig boot_loader_config() {
  sim::QoSensorConfig config;
  config.mode = sim::QoMode::BootLoader;
  config.firmware_version = "1.3.0";
  return config;
}

// Settings stored for one test; the store is emptied again afterwards.
struct StoredSettings {
  explicit StoredSettings(backend::VeskSettings settings) {
    // Emptied first as well, so that the test sees exactly these settings whatever an earlier one
    // stored.
    backend::testing::reset_vesk_settings();
    EXPECT_TRUE(backend::store_vesk_settings(settings));
  }
  ~StoredSettings() { backend::testing::reset_vesk_settings(); }
};

class BootLoader : public ::testing::Test {
 protected:
  BootLoader() : bus(rig.add_bus(1)) {}

  // A sensor record of the QO-KOR model (its image: 1.4.0, variant 1).
  RiggedSensor& add(sim::QoSensorConfig config) {
    return rig.add_sensor(bus, std::move(config), 1, devices::device_type_for_product_code("QO-KOR"));
  }

  // A fresh record, as a new handler thread would build, for a device already there.
  std::unique_ptr<QoSensor> reopen(sim::SimulatedQoSensor& device) {
    // The command sender and the response receiver die when this function returns, so the new
    // record can be sent no commands and its answers cannot be read. Only the event receiver is
    // kept, as the last element of kept_events, for a test that wants the events.
    auto [commands_tx, commands_rx] = util::channel<backend::SensorMessage>();
    auto [responses_tx, responses_rx] = util::channel<backend::SensorResponse>();
    auto [events_tx, events_rx] = util::channel<wire::ServerEvent>();
    kept_events.push_back(std::move(events_rx));
    auto sensor = std::make_unique<QoSensor>(std::make_unique<sim::QoSimSensorHandle>(device), std::move(commands_rx),
                                             std::move(responses_tx), std::move(events_tx), 1, rig.barrier,
                                             QoSensorEnvironment{&rig.clock, &rig.labels},
                                             devices::device_type_for_product_code("QO-KOR"));
    return sensor;
  }

  // Takes the queued events and keeps only the DeviceInfo ones, in order. get_if gives null for a
  // null pointer too, so an event that carries an error is skipped like any other kind.
  static std::vector<wire::DeviceInfo> device_infos(RiggedSensor& s) {
    std::vector<wire::DeviceInfo> infos;
    for (auto& e : s.take_events()) {
      if (auto* info = std::get_if<wire::DeviceInfo>(e.ok_event())) infos.push_back(std::move(*info));
    }
    return infos;
  }

  // Counts the lines the device received by their prefix. The tests rely on "*u" for a packet,
  // "*f" for the close and "*b" for the boot; a bare "*" covers every boot loader line.
  static std::size_t lines_starting(const sim::SimulatedQoSensor& device, std::string_view prefix) {
    std::size_t n = 0;
    for (const std::string& line : device.received_lines()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // The whole image arrived: every packet, the payload unchanged, "*f" matching.
  static void expect_whole_image(const sim::SimulatedQoSensor& device, const FirmwareImage& image) {
    const sim::FirmwareTransfer received = device.firmware();
    EXPECT_TRUE(received.finished_ok);
    EXPECT_EQ(received.packets_accepted, image.packets().size());
    EXPECT_EQ(received.packets_rejected, 0u);
    EXPECT_EQ(received.finish_total, image.total_length());
    EXPECT_EQ(received.finish_crc, image.crc32());
    const auto file = firmware_file_bytes(BuiltInFirmware::QoBioPotential);
    // Must come before the comparison, since std::equal takes its length from the file alone and
    // would read past a shorter transfer. A fatal failure leaves only this helper; the calling
    // test goes on.
    ASSERT_EQ(received.bytes.size(), image.total_length());
    // The first 44 bytes of the file are not sent to the sensor, so the received bytes are
    // compared from offset 44 onwards.
    EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), received.bytes.begin()));
  }

  // Settings are shared by the whole process, so they are emptied after each test here, even one
  // that stopped at a fatal assertion.
  void TearDown() override { backend::testing::reset_vesk_settings(); }

  // Must stay declared before bus: members are initialised in declaration order, and bus refers to
  // what rig.add_bus returns.
  QoRig rig;
  sim::SimulatedUsbBus& bus;
  std::vector<util::Receiver<wire::ServerEvent>> kept_events;
};

// Quotes, backslashes and line breaks in the name have to come out escaped, so that the text stays
// on one line.
TEST(BootLoaderTexts, DebugTexts) {
  EXPECT_EQ(util::debug_string(BootLoaderState{true, "QO \"KOR\"\n"}),
            "BootLoaderState { boot_loader_running: true, device_human_name: \"QO \\\"KOR\\\"\\n\" }");
  EXPECT_EQ(util::debug_string(BootLoaderState{}), "BootLoaderState { boot_loader_running: false, device_human_name: \"\" }");
  EXPECT_EQ(util::debug_string(FirmwareUpdateNeed::NoneAvailable), "NoneAvailable");
  EXPECT_EQ(util::debug_string(FirmwareUpdateNeed::UpdateTest), "UpdateTest");
}

TEST_F(BootLoader, ApplicationVersions) {
  RiggedSensor& s = add(sim::QoSensorConfig{});
  auto found = s.sensor->device().read_versions();
  ASSERT_TRUE(found) << fmt::format("{}", found.error());
  EXPECT_EQ(found->state, (BootLoaderState{false, "QO-KOR"}));
  EXPECT_EQ(display_text(found->info.firmware_version), "1.4.0");
  EXPECT_EQ(found->info.firmware_version.pack_time, "2024-01-02T03:04:05");
  EXPECT_EQ(display_text(found->info.bootloader_version), "1.0.0");
  EXPECT_EQ(found->info.bootloader_version.pack_time, std::nullopt);
  EXPECT_EQ(found->info.hardware_variant, 1);
  EXPECT_EQ(found->info.device_static_info, std::nullopt);
  // Reading versions from a running application must not push it into its boot loader.
  EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
}

// A sensor that does not answer these two queries is still readable: the pack time stays empty and
// the variant becomes 0. A malformed variant, as in the next test, fails the whole reading
// instead.
TEST_F(BootLoader, ApplicationWithoutPackTimeOrVariantAnswers) {
  sim::QoSensorConfig config;
  config.pack_time.reset();
  config.hardware_variant.reset();
  RiggedSensor& s = add(config);
  auto found = s.sensor->device().read_versions();
  ASSERT_TRUE(found) << fmt::format("{}", found.error());
  EXPECT_FALSE(found->state.boot_loader_running);
  EXPECT_EQ(found->info.firmware_version.pack_time, std::nullopt);
  EXPECT_EQ(display_text(found->info.firmware_version), "1.4.0");
  EXPECT_EQ(found->info.hardware_variant, 0);
}

// 256 is one more than a u8 can hold, "1a" has a trailing non-digit and "=" carries no digits.
// Each gives its own message, and none falls back to variant 0.
TEST_F(BootLoader, VariantTextsThatAreNoU8FailTheReading) {
  const struct {
    const char* reply;
    const char* message;
  } cases[] = {
      {"=256\n", "number too large to fit in target type"},
      {"=1a\n", "invalid digit found in string"},
      {"=\n", "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    RiggedSensor& s = add(sim::QoSensorConfig{});
    s.device.override_reply("?dev/variant", c.reply);
    EXPECT_EQ(s.sensor->device().read_versions(), wire::fail(VeskError::SensorDataParseIntError(c.message)));
  }
}

// The boot loader reports the version of the stored application as firmware_version and its own as
// bootloader_version. Variant 3 shows that the number is really read and not assumed to be the
// usual 1.
TEST_F(BootLoader, BootLoaderVersions) {
  sim::QoSensorConfig config = boot_loader_config();
  config.hardware_variant = 3;
  RiggedSensor& s = add(config);
  auto found = s.sensor->device().read_versions();
  ASSERT_TRUE(found) << fmt::format("{}", found.error());
  EXPECT_EQ(found->state, (BootLoaderState{true, "QO-KOR"}));
  EXPECT_EQ(display_text(found->info.firmware_version), "1.3.0");
  EXPECT_EQ(found->info.firmware_version.pack_time, "2024-01-02T03:04:05");
  EXPECT_EQ(display_text(found->info.bootloader_version), "1.0.0");
  EXPECT_EQ(found->info.hardware_variant, 3);
}

TEST_F(BootLoader, AnswerOfAnotherKindToABootLoaderLine) {
  vesk_test::LogCapture logs;
  RiggedSensor& s = add(sim::QoSensorConfig{});
  // This sensor runs its application, which answers a boot loader line with a "^" reply. The
  // caller gets only a general error; the reply itself, line break included, goes to the log.
  EXPECT_EQ(s.sensor->device().boot_loader_exchange("*t\n"),
            wire::fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::BootLoaderResponse("Invalid boot loader response"))));
  EXPECT_EQ(logs.messages(Level::Error).back(), "QoSensor (QO-KOR-000001) Invalid boot loader response ^Unknown command\n");
  // A bare "*" gives the empty text.
  RiggedSensor& b = add(boot_loader_config());
  b.device.override_reply("*t", "*\n");
  EXPECT_EQ(b.sensor->device().boot_loader_exchange("*t\n"), std::string());
}

TEST_F(BootLoader, ComparisonWithTheImage) {
  const auto need_for = [&](sim::QoSensorConfig config) {
    RiggedSensor& s = add(std::move(config));
    auto found = s.sensor->device().read_versions();
    EXPECT_TRUE(found);
    return need_of(*s.sensor, found->info);
  };
  sim::QoSensorConfig same;
  same.pack_time = "another pack time";  // pack times are not compared
  EXPECT_EQ(need_for(same), FirmwareUpdateNeed::NotRequired);
  sim::QoSensorConfig older;
  older.firmware_version = "1.3.9";
  EXPECT_EQ(need_for(older), FirmwareUpdateNeed::Application);
  sim::QoSensorConfig newer;
  newer.firmware_version = "1.4.0 beta 2";
  EXPECT_EQ(need_for(newer), FirmwareUpdateNeed::Application);
  sim::QoSensorConfig no_image = boot_loader_config();
  no_image.firmware_version.reset();  // "^No application image": the zero version
  EXPECT_EQ(need_for(no_image), FirmwareUpdateNeed::Application);

  vesk_test::LogCapture logs;
  sim::QoSensorConfig other_variant;
  other_variant.firmware_version = "1.3.0";
  other_variant.hardware_variant = 3;
  EXPECT_EQ(need_for(other_variant), FirmwareUpdateNeed::NoneAvailable);
  EXPECT_TRUE(logs.contains(Level::Warn, "No included firmware for Qo Sensor (QO-KOR-000001), with hardware revision: 3. "
                                         "Found firmware for hardware revision: 1"));
  // A default QoDeviceType has no image of any variant, so the warning ends after the sensor's own
  // revision and names no other.
  RiggedSensor& unknown = rig.add_sensor(bus, sim::QoSensorConfig{}, 1, std::make_unique<devices::QoDeviceType>());
  EXPECT_EQ(need_of(*unknown.sensor, wire::qo::QoSensorInfo{}), FirmwareUpdateNeed::NoneAvailable);
  EXPECT_TRUE(logs.contains(Level::Warn, "No included firmware for Qo Sensor (QO-KOR-000001), with hardware revision: 0"));
}

// Each stored setting is paired with an info that would give another answer if the image were
// consulted. The zero version with variant 1 would need the application, yet fw_updates off makes
// it NotRequired.
TEST_F(BootLoader, SettingsDecideBeforeTheImage) {
  RiggedSensor& s = add(sim::QoSensorConfig{});
  wire::qo::QoSensorInfo old;  // the zero version: differs from the image
  old.hardware_variant = 1;
  EXPECT_EQ(need_of(*s.sensor, old), FirmwareUpdateNeed::Application);  // nothing stored
  {
    backend::VeskSettings off = backend::kBuiltInSettings;
    off.fw_updates = false;
    // The inner blocks end the life of each StoredSettings, so the first set is gone before the
    // next is stored.
    StoredSettings stored(off);
    EXPECT_EQ(need_of(*s.sensor, old), FirmwareUpdateNeed::NotRequired);
  }
  {
    backend::VeskSettings test = backend::kBuiltInSettings;
    test.test_fw_updates = true;
    StoredSettings stored(test);
    // This info has variant 0, which does not fit the image and would give NoneAvailable;
    // test_fw_updates is decided earlier and wins.
    EXPECT_EQ(need_of(*s.sensor, wire::qo::QoSensorInfo{}), FirmwareUpdateNeed::UpdateTest);
  }
}

// Variant 1 with 1.4.0 is up to date, and variant 3 with 1.3.0 has no fitting image. Both count as
// success and leave no trace: no jump, no boot loader line and no DeviceInfo sent to clients.
TEST_F(BootLoader, NoUpdateWhenUpToDateOrNoImageFits) {
  for (std::uint8_t variant : {std::uint8_t{1}, std::uint8_t{3}}) {
    sim::QoSensorConfig config;
    config.hardware_variant = variant;
    config.firmware_version = variant == 1 ? "1.4.0" : "1.3.0";
    RiggedSensor& s = add(config);
    EXPECT_TRUE(s.sensor->check_for_firmware_update());
    EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
    EXPECT_EQ(lines_starting(s.device, "*"), 0u);
    EXPECT_TRUE(device_infos(s).empty());
  }
}

// Found in application mode with another version: the jump ends the thread; the next
// thread finds the boot loader, sends the whole image, boots it and sees the new version.
TEST_F(BootLoader, FullUpdateThroughTheJump) {
  sim::QoSensorConfig config;
  config.firmware_version = "1.3.0";
  RiggedSensor& first = add(config);
  vesk_test::LogCapture logs;
  // QoSensorRebooting is how the check tells its thread to end, not a failed update. Nothing is
  // announced to clients yet, because firmware_updating is raised only by the thread that sends
  // the image.
  EXPECT_EQ(first.sensor->check_for_firmware_update(), wire::fail(VeskError::QoSensorRebooting()));
  EXPECT_EQ(first.device.boot_loader_jumps(), 1u);
  EXPECT_TRUE(device_infos(first).empty());
  QoSensorProbe::running(*first.sensor) = false;  // the thread ends; nothing more is said to the sensor

  // The jump takes the device off the bus. Fake time has to pass and the bus has to be polled
  // before it is back in boot loader mode.
  rig.clock.advance(200ms);
  bus.poll();
  ASSERT_TRUE(first.device.connected());
  ASSERT_EQ(first.device.mode(), sim::QoMode::BootLoader);

  RiggedSensor second{first.device, {}, {}, {}, reopen(first.device)};
  // reopen has just put the new record's event receiver at the end of kept_events; without this
  // move, device_infos(second) would have nothing to read from.
  second.events = std::move(kept_events.back());
  auto found = second.sensor->device().read_versions();
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->state.boot_loader_running);
  const FirmwareImage& image = kor_image();
  ASSERT_TRUE(second.sensor->check_for_firmware_update());
  expect_whole_image(first.device, image);
  EXPECT_EQ(first.device.mode(), sim::QoMode::Application);
  EXPECT_EQ(first.device.firmware_version(), "1.4.0");
  EXPECT_EQ(lines_starting(first.device, "*b"), 1u);
  EXPECT_FALSE(second.sensor->firmware_updating());

  // firmware_updating on exactly around the update, each change shown to clients.
  const auto infos = device_infos(second);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(infos[0].firmware_updating);
  EXPECT_FALSE(infos[1].firmware_updating);

  auto last = rig.labels.get_last_firmware_update("QO-KOR", kBootLoaderSerial);
  // The first test is for a lookup that worked, the second for an update being on record at all.
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE((*last)->completed.has_value());
  EXPECT_TRUE(logs.contains(Level::Info, fmt::format("QoSensor (QO-KOR-000001) Sending {} firmware update packets.",
                                                     image.packets().size())));
  EXPECT_TRUE(logs.contains(Level::Debug, "Firmware packet size: 216, address: 0800C8C8"));

  auto after = second.sensor->device().read_versions();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->state.boot_loader_running);
  // The version read back now equals the image's, so the next check does not start another update.
  EXPECT_EQ(need_of(*second.sensor, after->info), FirmwareUpdateNeed::NotRequired);
}

// Without an application the version reads as zero, which differs from the image's and so asks for
// an update. The sensor is in its boot loader already, so the same call sends the image and no
// jump is made.
TEST_F(BootLoader, NoApplicationImageIsUpdatedAtOnce) {
  sim::QoSensorConfig config = boot_loader_config();
  config.firmware_version.reset();
  RiggedSensor& s = add(config);
  ASSERT_TRUE(s.sensor->check_for_firmware_update());
  expect_whole_image(s.device, kor_image());
  EXPECT_EQ(s.device.firmware_version(), "1.4.0");
  EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
}

// A packet gets three attempts. With two refusals the third is accepted and the transfer goes on.
// With three the update stops at the first packet, so there are three "*u" lines and no close or
// boot, and the sensor stays in its boot loader.
TEST_F(BootLoader, PacketAcceptedOnItsThirdAttemptButNotItsFourth) {
  for (int refusals : {2, 3}) {
    SCOPED_TRACE(refusals);
    vesk_test::LogCapture logs;
    RiggedSensor& s = add(boot_loader_config());
    s.device.override_reply("*u", "*ERR busy\n", refusals);
    const auto result = s.sensor->send_firmware_update(kor_image());
    if (refusals == 2) {
      EXPECT_TRUE(result);
      // The overridden replies do not count as rejections in the simulator, so packets_rejected is
      // still 0 here.
      expect_whole_image(s.device, kor_image());
    } else {
      EXPECT_EQ(result, wire::fail(failed_update()));
      EXPECT_EQ(lines_starting(s.device, "*u"), 3u);
      EXPECT_EQ(lines_starting(s.device, "*f"), 0u);
      EXPECT_EQ(lines_starting(s.device, "*b"), 0u);
      EXPECT_EQ(s.device.mode(), sim::QoMode::BootLoader);
      EXPECT_TRUE(logs.contains(Level::Error, "QoSensor (QO-KOR-000001) unable to send firmware update packet " +
                                                  display_text(kor_image().packets().front())));
    }
  }
}

// A longer text, a trailing space, lower case, an empty answer and a wrong first character are all
// treated as refusals and retried, hence three "*u" lines each time. The -1 keeps the reply in
// force for all three attempts.
TEST_F(BootLoader, OnlyTheExactTextOkAcceptsAPacket) {
  for (const char* reply : {"*OKx\n", "*OK \n", "*ok\n", "*\n", "<OK\n"}) {
    SCOPED_TRACE(reply);
    RiggedSensor& s = add(boot_loader_config());
    s.device.override_reply("*u", reply, -1);
    EXPECT_EQ(s.sensor->send_firmware_update(kor_image()), wire::fail(failed_update()));
    EXPECT_EQ(lines_starting(s.device, "*u"), 3u);
  }
}

TEST_F(BootLoader, CloseLineCarriesTotalAndCrcRightAligned) {
  RiggedSensor& s = add(boot_loader_config());
  ASSERT_TRUE(s.sensor->send_firmware_update(kor_image()));
  std::string close;
  for (const std::string& line : s.device.received_lines()) {
    if (line.starts_with("*f")) close = line;
  }
  // The CRC field is ten characters wide, room for "0x" and eight digits, and is padded with
  // spaces and not zeros: 0x1234 would get four spaces before it. A 32-bit value never needs more
  // than ten, so the subtraction cannot wrap.
  const std::string crc = fmt::format("0x{:x}", kor_image().crc32());
  EXPECT_EQ(close, fmt::format("*f {} {}{}\n", kor_image().total_length(), std::string(10 - crc.size(), ' '), crc));
}

// Only an answer starting with "ERR" refuses the close; even an empty one lets the update go on to
// the boot. The version read after the boot then settles whether the update worked. A refused
// close must not be followed by "*b", so the sensor stays in its boot loader.
TEST_F(BootLoader, AnErrorAnswerRefusesTheCloseAnyOtherClosesItAndTheVersionDecides) {
  const struct {
    std::string answer;
    bool closed;
  } cases[] = {
      {"*ERR image\n", false}, {"*ERR\n", false},   {"*OK\n", true},
      {"*done\n", true},       {"*CRC ok\n", true}, {"*\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    vesk_test::LogCapture logs;
    RiggedSensor& s = add(boot_loader_config());
    s.device.override_reply("*f", c.answer);
    const auto result = s.sensor->send_firmware_update(kor_image());
    if (c.closed) {
      EXPECT_TRUE(result) << fmt::format("{}", result.error());
      EXPECT_EQ(lines_starting(s.device, "*b"), 1u);
      EXPECT_EQ(s.device.mode(), sim::QoMode::Application);
    } else {
      EXPECT_EQ(result, wire::fail(failed_update()));
      EXPECT_EQ(lines_starting(s.device, "*b"), 0u);
      EXPECT_EQ(s.device.mode(), sim::QoMode::BootLoader);
      // Drops the leading "*" and the final line break: "*ERR image\n" has 11 characters, and 9 of
      // them from index 1 give "ERR image".
      const std::string text = c.answer.substr(1, c.answer.size() - 2);
      EXPECT_TRUE(logs.contains(Level::Error, fmt::format("QoSensor (QO-KOR-000001) firmware update refused by the "
                                                          "boot loader: \"{}\"", text)));
    }
  }
}

TEST_F(BootLoader, OldVersionAfterTheBootFailsTheUpdate) {
  vesk_test::LogCapture logs;
  sim::QoSensorConfig config = boot_loader_config();
  // The transfer, close and boot all succeed, but the booted application reports 1.3.0. The update
  // counts as done only when the version read back matches the image, so this one fails.
  config.version_from_image = [](std::span<const std::uint8_t>) { return std::optional<std::string>("1.3.0"); };
  RiggedSensor& s = add(config);
  EXPECT_EQ(s.sensor->send_firmware_update(kor_image()), wire::fail(failed_update()));
  EXPECT_TRUE(logs.contains(Level::Error, "QoSensor (QO-KOR-000001) failed to update device firmware"));
}

// When the boot takes the sensor off the bus, the new version cannot be read on this connection.
// The call ends with the same result as a jump, though the whole image was received, and leaves
// the version to the next thread.
TEST_F(BootLoader, BootThatReenumeratesEndsTheThread) {
  sim::QoSensorConfig config = boot_loader_config();
  config.reenumerate_on_boot = true;
  RiggedSensor& s = add(config);
  EXPECT_EQ(s.sensor->send_firmware_update(kor_image()), wire::fail(VeskError::QoSensorRebooting()));
  EXPECT_TRUE(s.device.firmware().finished_ok);
}

// The sensor drops off the bus mid-update; it comes back in its boot loader and, once
// the 10 s since the update's start have passed, is updated from the first packet.
TEST_F(BootLoader, ReenumerationInTheMiddleOfAnUpdate) {
  RiggedSensor& s = add(boot_loader_config());
  // The version replies (67 bytes: the refused "?dev/type" and five "*" answers), then
  // fifty "*OK\n" packet replies.
  s.device.unplug_after_read(67 + 50 * 4);
  EXPECT_EQ(s.sensor->check_for_firmware_update(), wire::fail(failed_update()));
  // The flag has to be cleared on failure too, and clients told of it, or they would go on showing
  // an update in progress.
  EXPECT_FALSE(s.sensor->firmware_updating());
  EXPECT_EQ(s.device.firmware().packets_accepted, 50u);
  const auto infos = device_infos(s);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_FALSE(infos[1].firmware_updating);
  // Ends the first record before a second one is opened on the same device.
  QoSensorProbe::running(*s.sensor) = false;

  s.device.plug();
  ASSERT_EQ(s.device.mode(), sim::QoMode::BootLoader);
  // Nine seconds are still inside the 10 s wait, so the check succeeds without sending a packet
  // and the count stays at 50. The block also holds for a newly built record, so the start of the
  // last update is kept outside QoSensor.
  rig.clock.advance(9s);
  auto again = reopen(s.device);
  vesk_test::LogCapture logs;
  EXPECT_TRUE(again->check_for_firmware_update());
  EXPECT_TRUE(logs.contains(Level::Info, "QoSensor (QO-KOR-000001) firmware upgrade blocked"));
  EXPECT_EQ(s.device.firmware().packets_accepted, 50u);

  rig.clock.advance(1s);
  ASSERT_TRUE(again->check_for_firmware_update());
  // The second transfer starts from the first packet and is counted afresh; the 50 packets
  // accepted earlier do not add to it.
  expect_whole_image(s.device, kor_image());
  EXPECT_EQ(s.device.mode(), sim::QoMode::Application);
}

// An update outlasts the backend's silence limit: status checks queued meanwhile are
// answered between packets, a close waits for the update's end, a restart is not taken.
TEST_F(BootLoader, StatusChecksAreAnsweredWhileUpdating) {
  namespace cmd = wire::command;
  RiggedSensor& s = add(boot_loader_config());
  // All five messages are queued before the update begins, so it meets them in this order between
  // packets. Only the two StatusChecks get an Ack.
  s.send(backend::sensor_message::StatusCheck{});
  s.send(backend::sensor_message::FailedStatusCheck{});
  s.send(wire::Command(cmd::StartSampling{}));
  s.send(backend::sensor_message::StatusCheck{});
  s.send(wire::Command(cmd::CloseDevice{kBootLoaderSerial}));
  ASSERT_TRUE(s.sensor->check_for_firmware_update());
  expect_whole_image(s.device, kor_image());
  const auto responses = s.take_responses();
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<backend::sensor_response::Ack>(responses[0]));
  EXPECT_TRUE(std::holds_alternative<backend::sensor_response::Ack>(responses[1]));
  // The close has taken effect, yet the complete image arrived above: closing in the middle would
  // have left the sensor without a usable application.
  EXPECT_FALSE(s.sensor->running());
  EXPECT_EQ(s.device.restarts(), 0u);
  // StartSampling was taken from the queue but not passed on, so no line starting with ">" reached
  // the sensor during the update.
  EXPECT_EQ(lines_starting(s.device, ">"), 0u);
}

TEST_F(BootLoader, MockUpdateSendsNothingToTheSensor) {
  backend::VeskSettings test = backend::kBuiltInSettings;
  test.test_fw_updates = true;
  StoredSettings stored(test);
  RiggedSensor& s = add(sim::QoSensorConfig{});
  ASSERT_TRUE(s.sensor->firmware_update_required());
  const util::Instant before = rig.clock.now();
  ASSERT_TRUE(s.sensor->check_for_firmware_update());
  EXPECT_TRUE(s.device.received_lines().empty());
  // The mock update waits on the injected clock, so the test checks its full length without really
  // waiting.
  EXPECT_EQ(rig.clock.now() - before, kMockUpdateTime);
  const auto infos = device_infos(s);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_TRUE(infos[0].firmware_updating);
  EXPECT_TRUE(infos[0].firmware_update_required);
  EXPECT_FALSE(infos[1].firmware_updating);
  // The end of the mock update also clears the need for one, so that clients do not go on offering
  // it.
  EXPECT_FALSE(infos[1].firmware_update_required);
}

// The sensor holds 1.3.0 in its boot loader and would otherwise be updated. The setting is looked
// at before anything is sent, so not even the versions are asked for.
TEST_F(BootLoader, UpdatesSwitchedOffSendNothing) {
  backend::VeskSettings off = backend::kBuiltInSettings;
  off.fw_updates = false;
  StoredSettings stored(off);
  RiggedSensor& s = add(boot_loader_config());
  EXPECT_TRUE(s.sensor->check_for_firmware_update());
  EXPECT_TRUE(s.device.received_lines().empty());
}

TEST_F(BootLoader, StandInImagesAreNoImageForARealSensor) {
  if (!firmware_is_stand_in()) GTEST_SKIP() << "this build carries real images";
  for (const sim::QoMode mode : {sim::QoMode::Application, sim::QoMode::BootLoader}) {
    SCOPED_TRACE(mode == sim::QoMode::Application ? "application" : "boot loader");
    vesk_test::LogCapture logs;
    sim::QoSensorConfig config = boot_loader_config();
    config.mode = mode;
    // Only the product text sets this sensor apart from those updated in the tests above: version
    // 1.3.0 on variant 1 would otherwise call for the image.
    config.product = "Qo sensor";
    RiggedSensor& s = add(config);
    // Nothing to update with, so nothing to fail: the sensor keeps its own firmware.
    EXPECT_EQ(need_of(*s.sensor, s.sensor->device().read_versions().value().info),
              FirmwareUpdateNeed::NoneAvailable);
    EXPECT_TRUE(s.sensor->check_for_firmware_update());
    EXPECT_EQ(s.device.boot_loader_jumps(), 0u);
    // Looks for "*u" and not "*", because reading versions in boot loader mode sends "*" lines of
    // its own.
    EXPECT_EQ(lines_starting(s.device, "*u"), 0u);
    EXPECT_FALSE(s.sensor->firmware_updating());
    EXPECT_TRUE(device_infos(s).empty());
    // front() is evaluated only when the expectation fails, and then the list has at least one
    // entry.
    EXPECT_TRUE(logs.messages(Level::Error).empty()) << logs.messages(Level::Error).front();
    EXPECT_TRUE(logs.contains(Level::Warn, "No included firmware for Qo Sensor (QO-KOR-000001), with hardware revision: 1"));
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
