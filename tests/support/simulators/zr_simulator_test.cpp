// The simulated sensor's own checks and its seeded faults: what every other Ze Rezedi
// test relies on.
#include <gtest/gtest.h>

#include <vector>

#include "sensors/zerezedi/command_framing.h"
#include "sensors/zerezedi/constants.h"
#include "support/fake_clock.h"
#include "support/simulators/zr_simulator.h"

namespace {

namespace zz = vesk_core::sensors::zerezedi;
namespace sim = vesk_test::simulators;
using Bytes = std::vector<std::uint8_t>;

// Lays out the 65 bytes the simulator takes: a 0, the packet's length, then the packet from byte
// 2, zeros behind it. That leaves room for 63 packet bytes; the copy does not check this, so the
// caller must keep to it.
Bytes report_of(const Bytes& packet) {
  Bytes report(65, 0);
  report[1] = static_cast<std::uint8_t>(packet.size());
  std::copy(packet.begin(), packet.end(), report.begin() + 2);
  return report;
}

Bytes framed(std::uint8_t sequence, std::span<const std::uint8_t> payload) {
  return *zz::frame_command(sequence, payload);
}

// Takes reports until none is due at the clock's present time. The clock is not moved, so this
// ends even while a stream is running.
std::vector<Bytes> drain(sim::ZrSimulator& s) {
  std::vector<Bytes> out;
  while (auto r = s.next_report()) out.push_back(*r);
  return out;
}

TEST(ZrSimulatorTest, ChecksFramingChecksumAndFallingSequence) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<bool> well_framed;
    std::vector<bool> falls;
    std::size_t replies;
  };
  Bytes bad_checksum = framed(0xFE, zz::kGetStatusPayload);
  // Flipping one bit of byte 3 leaves the start byte and the length byte as they were, so the
  // checksum alone gives this packet away.
  bad_checksum[3] ^= 1;
  Bytes bad_start = framed(0xFE, zz::kGetStatusPayload);
  bad_start[0] = 0x59;
  Bytes bad_length = framed(0xFE, zz::kGetStatusPayload);
  bad_length[1] = 9;
  // The first command has no predecessor and counts as falling, so the single-packet cases expect
  // true. The number wraps within its byte: 0xFF after 0x00 falls as well. A repeated number is
  // flagged but still answered.
  const std::vector<Case> cases = {
      {"falling", {framed(0xFE, zz::kGetStatusPayload), framed(0xFD, zz::kGetStatusPayload)}, {true, true}, {true, true}, 2},
      {"wrapping", {framed(0x00, zz::kGetStatusPayload), framed(0xFF, zz::kGetStatusPayload)}, {true, true}, {true, true}, 2},
      {"repeated number", {framed(0xFE, zz::kGetStatusPayload), framed(0xFE, zz::kGetStatusPayload)}, {true, true}, {true, false}, 2},
      {"wrong checksum", {bad_checksum}, {false}, {true}, 0},
      {"wrong start byte", {bad_start}, {false}, {true}, 0},
      {"wrong length byte", {bad_length}, {false}, {true}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_test::FakeClock clock;
    sim::ZrSimulator s(clock);
    // Taken tells only that the report arrived: a corrupt packet gets it too and is recorded.
    for (const auto& p : c.packets) ASSERT_EQ(s.write_report(report_of(p)), sim::ZrWrite::Taken);
    const auto commands = s.commands();
    ASSERT_EQ(commands.size(), c.packets.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      EXPECT_EQ(commands[i].well_framed, c.well_framed[i]) << i;
      EXPECT_EQ(commands[i].sequence_falls, c.falls[i]) << i;
      EXPECT_EQ(commands[i].packet, c.packets[i]) << i;
    }
    // A status reply is 18 bytes and fits one report, so counting reports counts replies.
    EXPECT_EQ(drain(s).size(), c.replies) << "a corrupt packet gets no reply";
  }
}

TEST(ZrSimulatorTest, RepliesInChunksOfAtMost63Bytes) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::size_t length;
    std::vector<std::uint8_t> chunks;
  };
  // A packet is cut every 63 bytes and the last chunk takes the rest: 158 = 63 + 63 + 32, 154 = 63
  // + 63 + 28. The lengths include the 6-byte reply header.
  const std::vector<Case> cases = {
      {{zz::kGetStatusPayload.begin(), zz::kGetStatusPayload.end()}, 18, {18}},
      {{zz::kGetDeviceInfoPayload.begin(), zz::kGetDeviceInfoPayload.end()}, 158, {63, 63, 32}},
      {{zz::kGetAvailableSensorMaskPayload.begin(), zz::kGetAvailableSensorMaskPayload.end()}, 7, {7}},
      {zz::get_sensor_info_payload(1), 154, {63, 63, 28}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    vesk_test::FakeClock clock;
    sim::ZrSimulator s(clock);
    ASSERT_EQ(s.write_report(report_of(framed(0xFE, c.payload))), sim::ZrWrite::Taken);
    ASSERT_EQ(s.sent_packets().size(), 1u);
    EXPECT_EQ(s.sent_packets()[0].size(), c.length);
    EXPECT_EQ(s.sent_packets()[0][0], sim::kZrReplyMark);
    std::vector<std::uint8_t> chunks;
    for (const auto& r : drain(s)) {
      // Even a short last chunk comes in a full 64-byte report; byte 0 tells how many of its bytes
      // count.
      EXPECT_EQ(r.size(), 64u);
      chunks.push_back(r[0]);
    }
    EXPECT_EQ(chunks, c.chunks);
  }
}

TEST(ZrSimulatorTest, StreamsAtTheSetPeriodAfterStartUntilStop) {
  vesk_test::FakeClock clock;
  sim::ZrSimulatorConfig config;
  config.samples_per_packet = 4;
  sim::ZrSimulator s(clock, config);
  // Four samples 5000 µs apart make the first packet due 20,000 µs after START; the steps of
  // 19,999 and 1 below pin that to the microsecond.
  ASSERT_EQ(s.write_report(report_of(framed(0xFE, zz::set_measurement_period_payload(5000)))), sim::ZrWrite::Taken);
  ASSERT_EQ(s.write_report(report_of(framed(0xFD, zz::start_measurements_payload(0x01)))), sim::ZrWrite::Taken);
  EXPECT_EQ(s.period_us(), 5000u);
  EXPECT_FALSE(s.next_report().has_value()) << "nothing before four periods";
  clock.advance(std::chrono::microseconds(19999));
  EXPECT_FALSE(s.next_report().has_value());
  clock.advance(std::chrono::microseconds(1));
  EXPECT_TRUE(s.next_report().has_value());
  clock.advance(std::chrono::milliseconds(100));
  // The clock now stands 120 ms after START. The packet of 20 ms is already taken, which leaves
  // those of 40, 60, 80, 100 and 120 ms.
  EXPECT_EQ(drain(s).size(), 5u) << "one packet every 20 ms";
  ASSERT_EQ(s.write_report(report_of(framed(0xFC, zz::kStopMeasurementsPayload))), sim::ZrWrite::Taken);
  clock.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(drain(s).empty());
  EXPECT_FALSE(s.streaming());
}

TEST(ZrSimulatorTest, SameSeedSameFaults) {
  auto run = [](std::uint64_t seed) {
    vesk_test::FakeClock clock;
    sim::ZrSimulatorConfig config;
    config.seed = seed;
    config.faults.drop_reply = 0.3;
    config.faults.short_report = 0.2;
    config.faults.oversize_chunk = 0.2;
    sim::ZrSimulator s(clock, config);
    std::vector<Bytes> reports;
    // The sequence number falls from 0xFE to 0xD7 over the 40 commands, so it does not wrap.
    for (int i = 0; i < 40; ++i) {
      (void)s.write_report(report_of(framed(static_cast<std::uint8_t>(0xFE - i), zz::kGetDeviceInfoPayload)));
      for (auto& r : drain(s)) reports.push_back(std::move(r));
    }
    return reports;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

TEST(ZrSimulatorTest, UnpluggedTakesNothingAndSendsNothing) {
  vesk_test::FakeClock clock;
  sim::ZrSimulator s(clock);
  // Puts one reply in the queue and one command on record, so the checks after unplug() can tell a
  // cleared queue and an unrecorded write.
  ASSERT_EQ(s.write_report(report_of(framed(0xFE, zz::kGetStatusPayload))), sim::ZrWrite::Taken);
  s.unplug();
  EXPECT_FALSE(s.next_report().has_value()) << "what was queued is gone with it";
  EXPECT_EQ(s.write_report(report_of(framed(0xFD, zz::kGetStatusPayload))), sim::ZrWrite::Unplugged);
  EXPECT_EQ(s.commands().size(), 1u);
}

}  // namespace
