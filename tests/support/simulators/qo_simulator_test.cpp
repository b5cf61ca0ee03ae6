/*
 * Drives a simulated USB sensor through its bulk endpoints and checks its reply text, sample
 * timing, firmware update, analog output and fault injection. Time comes from a fake clock that
 * moves only when a test advances it, so expected uptimes and frame numbers are exact. Most tests
 * add a sensor through the fixture, which sets the reply delay to zero, then send a line and at
 * once read back what is ready. Sensors on one bus share its frame counter, which the start
 * commands name as their target. Output left unread shows up in the next reply, so tests drain the
 * stream before they compare a reply exactly.
 */
#include "support/simulators/qo_simulator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace vesk_test::simulators {
namespace {

using namespace std::chrono_literals;
using vesk_core::wire::qo::kQoProductId;
using vesk_core::wire::qo::kQoVendorId;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Everything the sensor has ready now, read in chunks of at most `chunk` bytes.
std::string drain(SimulatedQoSensor& sensor, std::size_t chunk = 2112) {
  // A read that fails and a read with nothing ready both end the loop, so an empty result does not
  // prove that the device is still connected. Tests that care check the status or connected() as
  // well.
  std::string out;
  for (;;) {
    auto got = sensor.bulk_in(chunk);
    if (got.status != UsbStatus::Ok || got.bytes.empty()) return out;
    out += text_of(got.bytes);
  }
}

// Expects the whole line to be taken in one transfer. Tests of a short write or a missing device
// therefore call bulk_out themselves. The result is whatever was pending plus the reply.
std::string ask(SimulatedQoSensor& sensor, const std::string& line) {
  auto sent = sensor.bulk_out(bytes_of(line));
  EXPECT_EQ(sent.status, UsbStatus::Ok);
  EXPECT_EQ(sent.written, line.size());
  return drain(sensor);
}

// One boot-loader update packet in its 216-byte wire form.
std::vector<std::uint8_t> update_packet(std::uint32_t address, std::span<const std::uint8_t> data,
                                        std::optional<std::uint16_t> crc = std::nullopt) {
  // Bytes that are not set below stay zero, including the padding after a short payload. Data may
  // be at most 200 bytes: it starts at 12, and 12 + 200 = 212 is where the newline goes.
  std::vector<std::uint8_t> p(216, 0);
  p[0] = '*';
  p[1] = 'u';
  // The address goes out high byte first: 0x0800C800 becomes 08 00 C8 00 in bytes 4 to 7.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
  p[8] = static_cast<std::uint8_t>(data.size());
  // CRC-16 with start value 0xFFFF and polynomial 0x1021, high bit first. It covers the payload
  // alone, not the header or the zero padding.
  std::uint16_t c = 0xFFFF;
  for (auto b : data) {
    c ^= static_cast<std::uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? static_cast<std::uint16_t>((c << 1) ^ 0x1021) : static_cast<std::uint16_t>(c << 1);
  }
  c = crc.value_or(c);
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c & 0xFF);
  std::copy(data.begin(), data.end(), p.begin() + 12);
  p[212] = '\n';
  return p;
}

// High bit first with no final inversion, so the result differs from the common zlib CRC-32 of the
// same bytes.
std::uint32_t crc32_mpeg2(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (auto b : data) {
    crc ^= std::uint32_t{b} << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Replies at once: these tests read what is ready without moving the clock.
QoSensorConfig prompt(QoSensorConfig config = {}) {
  config.reply_delay = vesk_core::util::Duration::zero();
  return config;
}

class QoSimulatorTest : public ::testing::Test {
 protected:
  // Must be declared before the bus, which is built from it: members are initialised in
  // declaration order.
  FakeClock clock;
  // The last argument is the frame number the bus starts at, so a target 20 frames ahead of a new
  // bus is 120.
  SimulatedUsbBus bus{clock, 3, 100};

  // Tests hold one returned reference while they add another sensor, so the bus must not move
  // sensors it already has.
  SimulatedQoSensor& sensor(QoSensorConfig config = {}) { return bus.add_sensor(prompt(std::move(config))); }
};

TEST_F(QoSimulatorTest, RepliesComeAFewMillisecondsAfterTheirLineByDefault) {
  // Added directly to the bus, because sensor() would set the delay under test to zero.
  auto& s = bus.add_sensor(QoSensorConfig{});
  EXPECT_EQ(ask(s, "?dev/type\n"), "");
  // Stopping one microsecond short, then adding it, pins the delay exactly: the reply is ready at
  // the delay, not after it.
  clock.advance(kRealisticReplyDelay - 1us);
  EXPECT_EQ(drain(s), "");
  clock.advance(1us);
  EXPECT_EQ(drain(s), "=QO-KOR\n");
}

// The sampler needs its prepare time between the start command and its start frame: a
// frame sooner than that is taken on the counter's next turn, 2048 frames on.
TEST_F(QoSimulatorTest, AStartFrameWithinThePrepareTimeWaitsAWholeTurnOfTheCounter) {
  const struct {
    std::uint16_t ahead;  // frames from the counter now to the target
    bool wraps;
  } cases[] = {{5, true}, {159, true}, {160, false}, {180, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead);
    // The clock runs on from case to case, so each case takes a new bus to have its counter at 100
    // again.
    SimulatedUsbBus own{clock, 1, 100};
    QoSensorConfig config = prompt();
    // At one frame per millisecond this is 160 frames. A target 160 ahead is just in time, while
    // 159 is one short and starts after 159 + 2048 = 2207 ms.
    config.prepare_time_us = 160000;
    auto& s = own.add_sensor(config);
    const auto asked = clock.now();
    EXPECT_EQ(ask(s, fmt::format(">in/sampler/start {}\n", 100 + c.ahead)), "<OK\n");
    // Longer than the longest expected wait of 2207 ms, so one advance serves all four cases.
    clock.advance(4s);
    s.poll();
    const auto runs = s.sampler_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].requested_at, asked);
    EXPECT_EQ(runs[0].waited_a_wrap, c.wraps);
    EXPECT_EQ(runs[0].started_at - asked, std::chrono::milliseconds(c.ahead + (c.wraps ? 2048 : 0)));
  }
}

TEST_F(QoSimulatorTest, UsbFaceDescribesOneBulkPairAndItsStrings) {
  QoSensorConfig odd;
  odd.raw_serial_descriptor = std::vector<std::uint8_t>(256, 0);
  auto& plain = sensor();
  auto& zeros = sensor(odd);

  auto d = plain.device_descriptor();
  ASSERT_EQ(d.size(), 18u);
  // Vendor and product ids sit at offsets 8 and 10 of the USB device descriptor, low byte first.
  // Offset 16 holds the index of the serial string.
  EXPECT_EQ(d[8] | (d[9] << 8), kQoVendorId);
  EXPECT_EQ(d[10] | (d[11] << 8), kQoProductId);
  EXPECT_EQ(d[16], kSerialStringIndex);

  auto c = plain.configuration_descriptor();
  // Bytes 2 and 3 give the total length of the configuration with its interface and endpoint
  // descriptors, which must match what is returned.
  ASSERT_EQ(c.size(), std::size_t(c[2] | (c[3] << 8)));
  // The interface descriptor follows the 9-byte configuration header, and its byte 4 is the
  // endpoint count.
  EXPECT_EQ(c[9 + 4], 2);  // two endpoints
  // Two 9-byte descriptors come first, so the endpoints start at 18: bulk IN 0x81 and bulk OUT
  // 0x02, each with 64-byte packets.
  EXPECT_EQ(std::vector<std::uint8_t>(c.begin() + 18, c.end()),
            (std::vector<std::uint8_t>{7, 5, 0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0}));

  // String index 0 lists the supported languages, here 0x0409 alone. That is why the request for
  // 0x0407 below comes back empty.
  EXPECT_EQ(plain.string_descriptor(0, 0), (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
  EXPECT_EQ(plain.string_descriptor(kProductStringIndex, kUsEnglish), make_string_descriptor("Vesk simulated Qo sensor"));
  EXPECT_EQ(plain.string_descriptor(kSerialStringIndex, kUsEnglish), make_string_descriptor("QO-KOR-000001"));
  EXPECT_TRUE(plain.string_descriptor(kSerialStringIndex, 0x0407).empty());
  // A raw serial descriptor is returned as configured, even though its zero length byte makes it
  // malformed.
  EXPECT_EQ(zeros.string_descriptor(kSerialStringIndex, kUsEnglish), std::vector<std::uint8_t>(256, 0));
  // The two UTF-8 bytes of the letter become one UTF-16 unit, 0x00E9, so the length is 2 + 2 = 4.
  EXPECT_EQ(make_string_descriptor("é"), (std::vector<std::uint8_t>{4, 3, 0xE9, 0x00}));
}

TEST_F(QoSimulatorTest, ApplicationAnswersInTheLineForms) {
  QoSensorConfig config;
  config.offset_wait = 42;
  config.input_channels = 2;
  auto& s = sensor(config);
  // One sensor takes these lines in order, so their effects add up for the checks after the loop.
  // With two input channels, cha1 is the last valid one. Frame numbers run from 0 to 2047, so 2048
  // is the first start frame refused.
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {"?dev/type\n", "=QO-KOR\n"},
      {"?dev/version\n", "=1.4.0\n"},
      {"?dev/packtime\n", "=2024-01-02T03:04:05\n"},
      {"?dev/bootloaderversion\n", "=1.0.0\n"},
      {"?dev/variant\n", "=1\n"},
      {"?dev/serialnum\n", "=QO-KOR-000001\n"},
      {"?in/sampler/offsetwait\n", "=42\n"},
      {">in/sampler/setinterval 500\n", "<OK\n"},
      {">in/sampler/setinterval x\n", "^Invalid interval\n"},
      {">in/cha1/setgainid 3\n", "<OK\n"},
      {">in/cha1/setaccoupling 1\n", "<OK\n"},
      {">in/cha2/setgainid 3\n", "^Invalid channel\n"},
      {">in/sampler/prepare\n", "<OK 160000\n"},
      {">in/sampler/doadcoffsetcal\n", "<OK\n"},
      {">in/sampler/start 2048\n", "^Invalid start frame\n"},
      {">in/sampler/stop\n", "<OK\n"},
      {"?out/nachans\n", "^Unknown inquiry\n"},  // not a stimulator
      {"?dev/nothing\n", "^Unknown inquiry\n"},
      {"*t\n", "^Unknown command\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(s, c.line), c.reply) << c.line;
  // The invalid interval that followed 500 must leave it in place.
  EXPECT_EQ(s.sample_interval_us(), 500u);
  EXPECT_EQ(s.gains().at(1), "3");
  EXPECT_EQ(s.couplings().at(1), "1");
  // Refused lines count as received too.
  EXPECT_EQ(s.received_lines().size(), std::size(cases));
}

TEST_F(QoSimulatorTest, UsbSyncReadsTheSharedFrameCounterAcrossItsWrap) {
  SimulatedUsbBus late_bus{clock, 4, 2045};
  QoSensorConfig config = prompt();
  config.uptime_at_plug = 7s;
  auto& s = late_bus.add_sensor(config);
  EXPECT_EQ(ask(s, "?dev/usbsync\n"), "=2045, 7000000\n");
  clock.advance(5ms);
  // 2045 + 5 = 2050, which wraps to 2. The uptime in the reply does not wrap with it.
  EXPECT_EQ(late_bus.frame_number(), 2);
  EXPECT_EQ(ask(s, "?dev/usbsync\n"), "=2, 7005000\n");
}

// A sampler that needs no prepare time: one started a few frames ahead.
QoSensorConfig prepares_at_once(QoSensorConfig config = {}) {
  // With a prepare time of 160000, a start 20 frames ahead would wait a whole turn of the counter.
  config.prepare_time_us = 0u;
  return config;
}

TEST_F(QoSimulatorTest, SensorsOnOneBusStartOnTheTargetFrameAndNumberEverySample) {
  auto& a = sensor(prepares_at_once());
  QoSensorConfig second = prepares_at_once();
  second.serial = "QO-KOR-000002";
  second.uptime_at_plug = 3s;
  auto& b = sensor(second);
  std::uint16_t target = (bus.frame_number() + 20) % 2048;
  for (auto* s : {&a, &b}) {
    EXPECT_EQ(ask(*s, ">in/sampler/setinterval 2000\n"), "<OK\n");
    EXPECT_EQ(ask(*s, ">in/sampler/start " + std::to_string(target) + "\n"), "<OK\n");
  }
  // One frame short of the target.
  clock.advance(19ms);
  EXPECT_EQ(drain(a), "");  // nothing before the start frame
  // The first millisecond reaches the start frame. The next 10 ms hold five 2000 us intervals and
  // give five samples, not six: a sample comes out at the end of its interval.
  clock.advance(1ms + 10ms);

  // Read in small pieces: the stream is the same however it is cut.
  std::string stream_a = drain(a, 7);
  std::string stream_b = drain(b);
  // The start line carries the sensor's own uptime in microseconds. Both start on the same frame,
  // yet a reports 20 ms and b, plugged with 3 s of uptime, 3020 ms.
  EXPECT_EQ(stream_a, "&tInStart 20000\n+0,0\n+0,1\n+0,2\n+0,3\n+0,4\n");
  EXPECT_EQ(stream_b, "&tInStart 3020000\n+0,0\n+0,1\n+0,2\n+0,3\n+0,4\n");
  EXPECT_EQ(a.last_start_frame(), target);
  EXPECT_EQ(b.last_start_frame(), target);
  EXPECT_EQ(a.sampler_runs().back().samples_per_channel, 5u);

  EXPECT_EQ(ask(a, ">in/sampler/stop\n"), "<OK\n");
  clock.advance(10ms);
  EXPECT_EQ(drain(a), "");
  EXPECT_FALSE(a.sampling());
  EXPECT_TRUE(b.sampling());
}

TEST_F(QoSimulatorTest, BinaryFramesCarryConsecutiveSampleNumbers) {
  QoSensorConfig config = prepares_at_once();
  config.format = SampleFormat::Binary;
  config.samples_per_frame = 3;
  auto& s = sensor(config);
  std::uint16_t target = (bus.frame_number() + 1) % 2048;
  ask(s, ">in/sampler/start " + std::to_string(target) + "\n");
  // One millisecond to the start frame, then six samples at the 1000 us interval, which fill two
  // frames of three.
  clock.advance(1ms + 6ms);
  std::string stream = drain(s);
  std::string in_start = "&tInStart 1000\n";
  ASSERT_EQ(stream.substr(0, in_start.size()), in_start);
  std::string frames = stream.substr(in_start.size());
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // conversion would stop. The sample numbers are 16-bit, low byte first, and run on from 0 to 5
  // across the two frames.
  std::string expected = std::string("~\x01\x00\x00\x03\x00", 6) + std::string("\x00\x00\x01\x00\x02\x00", 6) +
                         std::string("~\x01\x00\x00\x03\x00", 6) + std::string("\x03\x00\x04\x00\x05\x00", 6);
  EXPECT_EQ(frames, expected);
}

TEST_F(QoSimulatorTest, BootLoaderTakesAnImageAndBootsItsVersion) {
  auto& s = sensor();
  std::vector<ConnectionChange> changes;
  s.set_listener([&](SimulatedQoSensor&, ConnectionChange change) { changes.push_back(change); });

  // The reply can still be read before the device leaves the bus.
  EXPECT_EQ(ask(s, ">dev/jumptobootloader\n"), "<OK\n");
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.bulk_out(bytes_of("?dev/type\n")).status, UsbStatus::NoDevice);
  clock.advance(100ms);
  EXPECT_TRUE(s.connected());
  // The listener was set after the first arrival, so it sees two changes, while arrivals() below
  // counts both arrivals.
  EXPECT_EQ(changes, (std::vector<ConnectionChange>{ConnectionChange::Left, ConnectionChange::Arrived}));
  EXPECT_EQ(s.mode(), QoMode::BootLoader);
  EXPECT_EQ(s.arrivals(), 2u);

  EXPECT_EQ(ask(s, "?dev/type\n"), "*ERR unknown command\n");
  EXPECT_EQ(ask(s, "*t\n"), "*QO-KOR\n");
  EXPECT_EQ(ask(s, "*v\n"), "*1.4.0\n");
  EXPECT_EQ(ask(s, "*c\n"), "*1\n");

  // The version in this text is the one the application reports after booting, in place of 1.4.0.
  std::string intro = "Stand-in image for QO-KOR, version 1.4.2";
  std::vector<std::uint8_t> image(intro.begin(), intro.end());
  image.push_back(0);
  while (image.size() < 450) image.push_back(static_cast<std::uint8_t>(image.size() * 7));
  const std::uint32_t start = 0x0800C800;
  auto packet_at = [&](std::size_t offset) {
    // The 450 bytes go out as 200, 200 and 50, at offsets 0, 200 and 400.
    std::size_t size = std::min<std::size_t>(200, image.size() - offset);
    return update_packet(start + static_cast<std::uint32_t>(offset),
                         std::span<const std::uint8_t>(image).subspan(offset, size));
  };
  auto send = [&](const std::vector<std::uint8_t>& p) { return ask(s, std::string(p.begin(), p.end())); };

  EXPECT_EQ(send(packet_at(0)), "*OK\n");
  EXPECT_EQ(ask(s, "*v\n"), "*^No application image\n");  // erased by the new image
  EXPECT_EQ(send(packet_at(0)), "*OK\n");                        // a repeat is harmless
  EXPECT_EQ(send(packet_at(400)), "*ERR address\n");             // skips a packet
  auto bad = packet_at(200);
  // Byte 20 lies in the payload, so the CRC in the header no longer matches. The rejection does
  // not move the expected address, and the intact packet is taken next.
  bad[20] ^= 1;
  EXPECT_EQ(send(bad), "*ERR crc\n");
  EXPECT_EQ(send(packet_at(200)), "*OK\n");
  EXPECT_EQ(send(packet_at(400)), "*OK\n");
  EXPECT_EQ(ask(s, "*b\n"), "*ERR No application image\n");  // not closed yet

  // A wrong checksum leaves the received data in place, so the image can still be closed with the
  // right one.
  EXPECT_EQ(ask(s, "*f 450 0x1234\n"), "*ERR image\n");
  // The format pads with spaces on the left to ten characters, so a checksum with leading zeros
  // arrives with spaces before its 0x.
  EXPECT_EQ(ask(s, fmt::format("*f 450 {:>#10x}\n", crc32_mpeg2(image))), "*OK\n");
  auto firmware = s.firmware();
  EXPECT_EQ(firmware.bytes, image);
  // Four packets were answered with OK, but the repeat of the first is not counted again.
  EXPECT_EQ(firmware.packets_accepted, 3u);
  EXPECT_EQ(firmware.packets_rejected, 2u);
  EXPECT_TRUE(firmware.finished_ok);

  EXPECT_EQ(ask(s, "*b\n"), "*OK\n");
  EXPECT_EQ(s.mode(), QoMode::Application);
  EXPECT_EQ(ask(s, "?dev/version\n"), "=1.4.2\n");
}

TEST_F(QoSimulatorTest, StimulatorPlaysItsBufferInOrderAndReportsTheUnderflow) {
  QoSensorConfig config = prepares_at_once();
  config.serial = "KV-NUG-000001";
  config.stimulator = QoStimulatorConfig{};
  config.stimulator->buffer_size = 8;
  auto& s = sensor(config);
  EXPECT_EQ(ask(s, "?out/nachans\n"), "=2\n");
  EXPECT_EQ(ask(s, ">out/sampler/cha1/enable\n"), "<OK\n");
  EXPECT_EQ(ask(s, ">out/sampler/cha1/setinterval 1000\n"), "<OK\n");
  EXPECT_EQ(ask(s, "?out/sampler/cha1/isenabled\n"), "=1\n");
  EXPECT_EQ(ask(s, "?dev/maxlinelen\n"), "=1000\n");

  const std::string command = ">out/sampler/cha1/samples\n";
  auto upload = [&](std::vector<std::int16_t> samples, std::optional<std::int64_t> position) {
    // The upload is the text line, a zero byte, a 16-bit sample count, an optional 64-bit position
    // and the 16-bit samples, with all numbers low byte first.
    std::string u = command + '\0';
    u += static_cast<char>(samples.size() & 0xFF);
    u += static_cast<char>(samples.size() >> 8);
    if (position) {
      // The unsigned cast makes the shifts plain bit moves, so -1 goes out as eight 0xFF bytes.
      // The sensor takes -1 as "append after the last stored sample".
      for (int i = 0; i < 8; ++i) u += static_cast<char>((static_cast<std::uint64_t>(*position) >> (8 * i)) & 0xFF);
    }
    for (auto v : samples) {
      u += static_cast<char>(v & 0xFF);
      u += static_cast<char>((v >> 8) & 0xFF);
    }
    return ask(s, u);
  };
  // The three numbers are the next slot to play, the end of the stored samples and the free space.
  // With a buffer of 8, free is 8 - (end - next): the later reply 4,8,4 is 8 - (8 - 4) = 4.
  EXPECT_EQ(upload({}, std::nullopt), "<OK:0,0,8\n");  // the probe
  EXPECT_EQ(upload({1, 2, 3, 4, 5, 6}, 0), "<OK:0,6,2\n");
  // Two slots are free for three samples, so 7 and 8 are stored and 9 is dropped, still with an OK
  // reply.
  EXPECT_EQ(upload({7, 8, 9}, -1), "<OK:0,8,0\n");  // one beyond the buffer
  EXPECT_EQ(s.analog_out(1)->overflowed, 1u);

  std::uint16_t target = (bus.frame_number() + 1) % 2048;
  ask(s, ">in/sampler/start " + std::to_string(target) + "\n");
  // Slot 0 plays on the start frame itself, so 3 ms later four slots are done.
  clock.advance(1ms + 3ms);  // slots 0..3 played
  // Clears the start line and samples so that the next upload returns its reply alone.
  drain(s);
  EXPECT_EQ(upload({}, -1), "<OK:4,8,4\n");
  // Playback runs past the last stored slot, 7. Slot 8 is the first with no sample, and the report
  // names it.
  clock.advance(10ms);
  std::string stream = drain(s);
  EXPECT_NE(stream.find("&uunderflow cha1,8\n"), std::string::npos);
  EXPECT_EQ(stream.find("&uunderflow", stream.find("&uunderflow") + 1), std::string::npos);  // once per dry spell
  auto truth = s.analog_out(1);
  EXPECT_EQ(truth->played, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(truth->underflows, 1u);

  // 26 bytes of command, 1 zero byte, 2 of count, 8 of position and 1000 of samples, against a
  // limit of 1000.
  EXPECT_EQ(upload(std::vector<std::int16_t>(500, 1), -1), "^Line too long\n");  // 1037 bytes
  EXPECT_EQ(s.analog_out(1)->oversize_lines, 1u);
}

TEST_F(QoSimulatorTest, ReplyFaultsAreScriptedOrSeeded) {
  auto& s = sensor();
  s.drop_next_replies(1);
  EXPECT_EQ(ask(s, "?dev/type\n"), "");
  EXPECT_EQ(s.replies_dropped(), 1u);
  s.duplicate_next_replies(1);
  EXPECT_EQ(ask(s, "?dev/type\n"), "=QO-KOR\n=QO-KOR\n");
  s.delay_next_replies(1, 1300ms);
  EXPECT_EQ(ask(s, "?dev/type\n"), "");
  clock.advance(1300ms);
  EXPECT_EQ(drain(s), "=QO-KOR\n");
  s.override_reply("?dev/version", "=^No application image\n", 1);
  EXPECT_EQ(ask(s, "?dev/version\n"), "=^No application image\n");
  EXPECT_EQ(ask(s, "?dev/version\n"), "=1.4.0\n");
  // No text means no reply, and a count of -1 keeps the override in force, as the two silent
  // answers show.
  s.override_reply("?dev/packtime", std::nullopt, -1);
  EXPECT_EQ(ask(s, "?dev/packtime\n"), "");
  EXPECT_EQ(ask(s, "?dev/packtime\n"), "");
  // A missed line is received, but neither carried out nor answered.
  s.ignore_lines(">in/sampler/setinterval", 1);
  EXPECT_EQ(ask(s, ">in/sampler/setinterval 500\n"), "");
  EXPECT_EQ(s.received_lines().back(), ">in/sampler/setinterval 500\n");
  // Still the old interval, which shows that the ignored command had no effect.
  EXPECT_EQ(ask(s, "?in/sampler/interval\n"), "=1000\n");
  EXPECT_EQ(ask(s, ">in/sampler/setinterval 500\n"), "<OK\n");
  EXPECT_EQ(ask(s, "?in/sampler/interval\n"), "=500\n");

  // A short write takes a prefix; the line completes when the rest follows.
  s.limit_writes(4, 1);
  // Sent directly because ask() expects a full write. The sensor keeps "?dev" until "/type" and
  // the newline complete it.
  auto first = s.bulk_out(bytes_of("?dev/type\n"));
  EXPECT_EQ(first.written, 4u);
  EXPECT_EQ(drain(s), "");
  EXPECT_EQ(ask(s, "/type\n"), "=QO-KOR\n");

  // The same seed cuts the stream at the same points.
  auto chunks = [&](std::uint64_t seed) {
    QoSensorConfig config;
    config.seed = seed;
    config.faults.split_read = 0.7;
    // Each call adds a new sensor, so its random sequence starts again from the seed.
    auto& r = sensor(config);
    r.inject_output(std::string(300, 'x') + "\n");
    std::vector<std::size_t> sizes;
    for (auto got = r.bulk_in(64); !got.bytes.empty(); got = r.bulk_in(64)) sizes.push_back(got.bytes.size());
    return sizes;
  };
  auto once = chunks(17);
  EXPECT_EQ(once, chunks(17));
  // 301 bytes in reads of 64 need at least five reads, so more than five shows that some were cut
  // short.
  EXPECT_GT(once.size(), 5u);
}

TEST_F(QoSimulatorTest, UnplugMidTransferEndsTheReadThenTheDeviceIsGone) {
  auto& s = sensor();
  s.inject_output("+0,1\n+0,2\n");
  // Four bytes end inside the first line, before its newline.
  s.unplug_after_read(4);
  auto got = s.bulk_in(64);
  EXPECT_EQ(text_of(got.bytes), "+0,1");
  EXPECT_EQ(s.bulk_in(64).status, UsbStatus::NoDevice);
  EXPECT_FALSE(s.connected());
  clock.advance(10s);
  EXPECT_FALSE(s.connected());  // stays away until plugged
  s.plug();
  EXPECT_TRUE(s.connected());
  // The device is connected here, so the empty result means that no data was kept.
  EXPECT_EQ(drain(s), "");  // what was pending is lost
  EXPECT_EQ(ask(s, "?dev/type\n"), "=QO-KOR\n");
}

TEST_F(QoSimulatorTest, RestartReenumeratesWithAFreshUptime) {
  QoSensorConfig config;
  config.uptime_at_plug = 5s;
  auto& s = sensor(config);
  clock.advance(2s);
  std::uint8_t address = s.device_address();
  EXPECT_EQ(ask(s, ">dev/restart\n"), "<OK\n");
  EXPECT_EQ(s.bulk_out(bytes_of("*q\n")).status, UsbStatus::NoDevice);
  clock.advance(100ms);
  EXPECT_TRUE(s.connected());
  EXPECT_NE(s.device_address(), address);
  EXPECT_EQ(s.restarts(), 1u);
  EXPECT_EQ(s.mode(), QoMode::Application);
  EXPECT_EQ(ask(s, "?dev/usbsync\n").substr(0, 1), "=");
  // The uptime starts again from its configured 5 s. Had it run on, it would be 5 + 2 + 0.1 s.
  EXPECT_EQ(s.uptime_us(), 5'000'000u);
}

}  // namespace
}  // namespace vesk_test::simulators
