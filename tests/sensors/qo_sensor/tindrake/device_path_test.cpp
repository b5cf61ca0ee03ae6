/*
 * Checks, without opening a device, the helpers that turn a USB serial, bus and port list into an
 * instance id, and those that take the serial, the read size and the bulk endpoints from
 * descriptor data. Building an id and cutting its serial part out again must agree, which works
 * because '#' separates the fields and is escaped inside a serial. Most of the tests run through a
 * table of inputs and expected results.
 */
#include "sensors/qo_sensor/tindrake/device_path.h"

#include <gtest/gtest.h>

#include "sensors/qo_sensor/tindrake/driver.h"

namespace {

using namespace vesk_core::sensors::qo_sensor::tindrake;

// '%' is escaped along with the separators, so a serial holding the text "%23" stays distinct from
// one holding '#'.
TEST(TindrakeDevicePath, SerialPartIsLowerCaseWithEverythingElseEscaped) {
  const struct {
    std::string serial;
    std::string part;
  } cases[] = {
      {"QO-KOR-000123", "qo-kor-000123"},
      {"RDV-KV-BOW-7", "rdv-kv-bow-7"},
      {"", ""},
      {"a#b", "a%23b"},              // would split the id
      {"50%/x\\y", "50%25%2fx%5cy"},  // escape char and path separators
      {"sp ace", "sp%20ace"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xC3\xA9", "%c3%a9"},  // UTF-8 bytes
      {"\x7F", "%7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_path_part(c.serial), c.part) << c.part;
}

TEST(TindrakeDevicePath, InstanceIdNamesSerialBusAndPorts) {
  const std::uint8_t ports[] = {2, 3};
  const auto id = instance_id_for("QO-KOR-000123", 1, ports);
  EXPECT_EQ(id, "usb#vid_06ec&pid_0001#qo-kor-000123#1-2.3");
  EXPECT_EQ(serial_part_of(id), "qo-kor-000123");
  // An empty port list is written as 0 after the bus number.
  EXPECT_EQ(instance_id_for("QO-X-1", 4, {}), "usb#vid_06ec&pid_0001#qo-x-1#4-0");
  EXPECT_EQ(id.back(), '3');  // no terminator inside the text

  // The serial is the third '#' field; with two fields the answer is nullopt, not an empty string.
  EXPECT_EQ(serial_part_of("a#b#c"), "c");
  EXPECT_EQ(serial_part_of("a#b"), std::nullopt);
  EXPECT_EQ(root_hub_text(3), "usb3");
}

TEST(TindrakeDevicePath, AcceptedSerialPrefixes) {
  // A match needs lower case, the dash and the very start of the text, which rules out "QO-KOR-1",
  // "qo" and "xqo-1" in turn.
  const struct {
    std::string_view part;
    bool accepted;
  } cases[] = {{"rdv-qo-kor-1", true}, {"qo-kor-1", true}, {"kv-bow-2", true}, {"QO-KOR-1", false},
               {"qo", false},          {"xqo-1", false},    {"", false}};
  for (const auto& c : cases) EXPECT_EQ(has_qo_serial_prefix(c.part), c.accepted) << c.part;
  EXPECT_EQ(ascii_upper("qo-kor-%c3x"), "QO-KOR-%C3X");
}

// Puts the two header bytes, total length and type 3, before UTF-16LE units. The length is one
// byte, so a payload above 253 bytes would wrap it.
std::vector<std::uint8_t> descriptor_of(std::vector<std::uint8_t> units_le) {
  std::vector<std::uint8_t> bytes;
  bytes.push_back(static_cast<std::uint8_t>(2 + units_le.size()));
  bytes.push_back(3);
  for (const auto byte : units_le) bytes.push_back(byte);
  return bytes;
}

TEST(TindrakeDriver, SerialFromStringDescriptor) {
  // Zero units at the end are dropped as padding while one in the middle stays; a lone surrogate
  // becomes U+FFFD, and a last byte without its partner is ignored.
  const struct {
    std::string name;
    std::vector<std::uint8_t> descriptor;
    std::string serial;
  } cases[] = {
      {"all zero", std::vector<std::uint8_t>(255, 0), ""},
      {"header only", {2, 3}, ""},
      {"shorter than the header", {4}, ""},
      {"short", descriptor_of({'Q', 0, 'O', 0, '-', 0, '1', 0}), "QO-1"},
      {"zero fill behind", descriptor_of({'A', 0, 'B', 0, 0, 0, 0, 0}), "AB"},
      {"embedded NUL kept", descriptor_of({'A', 0, 0, 0, 'B', 0, 0, 0}), std::string("A\0B", 3)},
      {"lone surrogate", descriptor_of({'A', 0, 0x00, 0xD8, 'B', 0}), "A\xEF\xBF\xBD" "B"},
      {"odd last byte", descriptor_of({'A', 0, 'B'}), "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_from_string_descriptor(c.descriptor), c.serial) << c.name;
}

TEST(TindrakeDriver, ReadSizeIsWholePacketsUpTo2112) {
  // 2112 is rounded down to whole packets, so 512 gives 4 * 512 = 2048, but never below one
  // packet, hence 4096; a packet size of 0 leaves 2112.
  const struct {
    std::uint16_t max_packet;
    std::size_t size;
  } cases[] = {{64, 2112}, {512, 2048}, {1024, 2048}, {4096, 4096}, {0, 2112}, {1000, 2000}};
  for (const auto& c : cases) EXPECT_EQ(read_request_size(c.max_packet), c.size) << c.max_packet;
}

TEST(TindrakeDriver, BulkPipeFromTheConfiguration) {
  using namespace vesk_core::sensors::qo_sensor::libusb;
  // Bit 0x80 of an address marks IN; attribute 2 is bulk, 3 is interrupt.
  const EndpointDescription in{0x81, 0x02, 64}, out{0x02, 0x02, 64}, interrupt{0x83, 0x03, 8}, in2{0x84, 0x02, 512};
  const struct {
    std::string name;
    ConfigDescription config;
    std::optional<std::uint8_t> interface;
  } cases[] = {
      {"one interface", {1, {{0, 0, {in, out}}}}, 0},
      {"interrupt endpoints ignored", {1, {{0, 0, {interrupt, out, in}}}}, 0},
      {"second interface", {1, {{0, 0, {interrupt}}, {1, 0, {out, in}}}}, 1},
      {"two bulk INs are not the pipe", {1, {{0, 0, {in, in2, out}}}}, std::nullopt},
      {"alternate settings ignored", {1, {{0, 1, {in, out}}}}, std::nullopt},
      {"no interface", {1, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto pipe = find_bulk_pipe(c.config);
    ASSERT_EQ(pipe.has_value(), c.interface.has_value()) << c.name;
    if (!pipe) continue;
    EXPECT_EQ(pipe->interface_number, *c.interface) << c.name;
    EXPECT_EQ(pipe->in_endpoint, 0x81) << c.name;
    EXPECT_EQ(pipe->out_endpoint, 0x02) << c.name;
  }
}

}  // namespace
