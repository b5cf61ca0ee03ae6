// The device task over the simulated sensor, through the real HID transport, on a fake
// clock: what a client sees of streams at the sensors' own speed, through stops, mode
// and period changes, and of a sensor whose type cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/devices/ekg.h"
#include "support/log_capture.h"
#include "support/simulators/zr_simulated_task.h"
#include "wire/command.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core::sensors::zerezedi;
using vesk_core::logger::Level;
namespace cmd = vesk_core::wire::command;
namespace sim = vesk_test::simulators;
using sim::ZrSimulatedTask;
using sim::ZrSimulator;
using sim::ZrSimulatorConfig;

constexpr auto kStart = static_cast<std::uint8_t>(CommandCode::StartMeasurements);
constexpr auto kStop = static_cast<std::uint8_t>(CommandCode::StopMeasurements);
constexpr auto kSimSetPeriod = static_cast<std::uint8_t>(CommandCode::SetMeasurementPeriod);

// Where `values` first differ from the sensor's known values from sample `from` on; its
// size when they do not.
std::size_t first_unknown(const std::vector<double>& values, std::uint8_t sensor, std::uint64_t from = 0) {
  for (std::size_t j = 0; j < values.size(); ++j) {
    if (values[j] != ZrSimulator::known_value(sensor, from + j)) return j;
  }
  return values.size();
}

std::vector<double> from(const std::vector<double>& values, std::size_t first) {
  return std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(std::min(first, values.size())),
                             values.end());
}

// The command codes the sensor received from `first` on.
std::vector<std::uint8_t> codes_from(const ZrSimulator& s, std::size_t first) {
  const auto codes = s.command_codes();
  return std::vector<std::uint8_t>(codes.begin() + static_cast<std::ptrdiff_t>(first), codes.end());
}

// The samples a sensor has measured since its stream began, at `period`.
std::size_t in_stream(const ZrSimulatedTask& t, vesk_core::util::Duration period) {
  return static_cast<std::size_t>((t.clock.now() - t.simulator.stream_started_at()) / period);
}

ZrSimulatedTask& started(ZrSimulatedTask& t, std::uint32_t period_us) {
  EXPECT_TRUE(t.opened());
  EXPECT_TRUE(t.start_up());
  t.start(period_us);
  return t;
}

// The fast types' own period, 8 samples a packet, into a host queue of 64 reports: every
// sample in order and soon, then a stop, a status check and a new run of its own.
TEST(ZrTaskOnSimulatedSensor, AFastSensorIsReadAtItsOwnSpeed) {
  for (const char* type : {"ZRX-ST", "ZRX-TMP"}) {
    SCOPED_TRACE(type);
    ZrSimulatedTask t(ZrSimulatorConfig::of_type(type, {1}));
    started(t, 1000);
    ASSERT_TRUE(t.run_for(10s));
    const auto values = t.values_of(1);
    EXPECT_GE(values.size() + 100, in_stream(t, 1000us)) << "at most the last 100 ms in flight";
    EXPECT_EQ(first_unknown(values, 1), values.size()) << "every sample, in order";
    EXPECT_LE(t.largest_lag(), 100ms);
    EXPECT_EQ(t.simulator.reports_dropped(), 0U);

    t.send(cmd::StopSampling{});
    t.send(cmd::CheckStatus{});
    ASSERT_TRUE(t.run_for(200ms)) << vesk_core::wire::error_to_debug_string(*t.ended_with);
    const std::size_t before = t.values_of(1).size();
    t.start(1000);
    ASSERT_TRUE(t.run_for(1s));
    const auto next_run = from(t.values_of(1), before);
    EXPECT_GE(next_run.size() + 100, in_stream(t, 1000us));
    EXPECT_EQ(first_unknown(next_run, 1), next_run.size()) << "the new run's own samples from its first";
    EXPECT_EQ(t.starts.size(), 2U);
  }
}

// A fast drop counter behind a host queue of 64 reports, at 10 ms with 4 counts a
// packet and at its shortest period with one: every count it sent, in order, soon, and
// none made up.
TEST(ZrTaskOnSimulatedSensor, AFastDropCounterDeliversEveryCount) {
  const struct {
    std::uint32_t period_us;
    std::uint8_t counts_per_packet;
  } cases[] = {{10'000, 4}, {1'000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period_us);
    ZrSimulatedTask t(ZrSimulatorConfig::drop_counter(c.counts_per_packet));
    started(t, c.period_us);
    ASSERT_TRUE(t.run_for(10s));
    const std::chrono::microseconds period(c.period_us);
    const auto counts = t.values_of(1);
    EXPECT_GE(counts.size() + 100ms / period, in_stream(t, period)) << "at most the last 100 ms in flight";
    EXPECT_LE(counts.size(), in_stream(t, period)) << "no count made up";
    std::size_t in_order = 0;
    while (in_order < counts.size() && counts[in_order] == ZrSimulator::known_int_value(1, in_order)) ++in_order;
    EXPECT_EQ(in_order, counts.size()) << "every count, in order";
    EXPECT_LE(t.largest_lag(), 100ms);
    EXPECT_EQ(t.simulator.reports_dropped(), 0U);
    ASSERT_EQ(t.starts.size(), 1U);
    EXPECT_EQ(t.starts[0].sample_period_us, c.period_us);
  }
}

// How many of `values` are, in order, each the next known value of `sensor` or one at
// most `gaps` whole packets of `per_packet` samples further on.
std::size_t known_with_packet_gaps(const std::vector<double>& values, std::uint8_t sensor, std::size_t per_packet,
                                   std::uint64_t gaps) {
  std::uint64_t j = 0;
  std::size_t known = 0;
  for (double v : values) {
    std::uint64_t k = j;
    while (k < j + per_packet * (gaps + 1) && ZrSimulator::known_value(sensor, k) != v) k += per_packet;
    if (k >= j + per_packet * (gaps + 1)) break;
    j = k + 1;
    ++known;
  }
  return known;
}

// Packets of two and of three reports whose continuation reports are lost now and
// then: each cut packet is dropped whole and told once, and no value of one goes out,
// nor of the packet behind.
TEST(ZrTaskOnSimulatedSensor, ALostReportCostsOnlyItsOwnPacket) {
  for (const std::vector<std::uint8_t>& sensors : {std::vector<std::uint8_t>{0, 1, 2}, {0, 1, 2, 3}}) {
    SCOPED_TRACE(sensors.size());
    ZrSimulatorConfig c = ZrSimulatorConfig::of_type("ZRX-VOLT", sensors);
    c.samples_per_packet = 8;  // 105 bytes, two reports; 137 bytes, three
    c.faults.missing_chunk = 0.01;
    c.seed = 7;
    ZrSimulatedTask t(c);
    started(t, 1000);
    vesk_test::LogCapture logs(Level::Warn);
    ASSERT_TRUE(t.run_for(10s)) << vesk_core::wire::error_to_debug_string(*t.ended_with);
    const std::uint64_t cut = t.simulator.packets_cut();
    ASSERT_GT(cut, 5U);
    EXPECT_EQ(t.simulator.reports_dropped(), 0U);
    for (std::uint8_t n : sensors) {
      SCOPED_TRACE(int(n));
      const auto values = t.values_of(static_cast<std::int8_t>(n));
      EXPECT_EQ(known_with_packet_gaps(values, n, 8, cut), values.size()) << "a value not measured went out";
      EXPECT_GE(values.size() + 8 * cut + 100, in_stream(t, 1000us));
    }
    std::size_t told = 0;
    for (const std::string& w : logs.messages(Level::Warn)) told += w.find("lost a report") != std::string::npos;
    EXPECT_EQ(told, cut) << ::testing::PrintToString(logs.messages(Level::Warn));
    EXPECT_EQ(logs.messages(Level::Warn).size(), cut) << ::testing::PrintToString(logs.messages(Level::Warn));
    EXPECT_TRUE(logs.messages(Level::Error).empty()) << ::testing::PrintToString(logs.messages(Level::Error));
  }
}

// Packets of three reports whose continuation reports begin like a reply (0xB8 and a
// length) or like a measurement packet of a known type, as sample data may: every
// value goes out, exactly in order, and no report is taken for lost.
TEST(ZrTaskOnSimulatedSensor, ContinuationsThatBeginLikeAPacketAreContinuations) {
  ZrSimulatorConfig c = ZrSimulatorConfig::of_type("ZRX-VOLT", {0, 1, 2, 3});
  c.samples_per_packet = 8;  // 137 bytes: reports of 63, 63 and 11
  // Value 13 of a packet holds the start of its second report, values 29 and 30 that
  // of its third.
  std::vector<float> measured(64);
  for (std::size_t i = 0; i < measured.size(); ++i) measured[i] = 100.0f + 0.5f * static_cast<float>(i);
  measured[13] = 1472.0f;                          // B8 44: a reply of 68 bytes
  measured[32 + 13] = 640.0f;                      // 20 44 00 00 06: a packet of all
  measured[32 + 14] = 536.0f;                      //   sensors' floats, 68 bytes
  measured[29] = measured[32 + 29] = 552.5f;       // 20 0A 44 00 08: one sensor's
  measured[30] = measured[32 + 30] = 8194.0f;      //   floats, 10 bytes
  c.measured_values = measured;
  ZrSimulatedTask t(c);
  started(t, 1000);
  vesk_test::LogCapture logs(Level::Warn);
  ASSERT_TRUE(t.run_for(5s)) << vesk_core::wire::error_to_debug_string(*t.ended_with);
  for (std::uint8_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(int(n));
    const auto values = t.values_of(static_cast<std::int8_t>(n));
    EXPECT_GE(values.size() + 100, in_stream(t, 1000us));
    std::size_t in_order = 0;
    while (in_order < values.size() && values[in_order] == measured[(4 * in_order + n) % measured.size()]) ++in_order;
    EXPECT_EQ(in_order, values.size()) << "every value, in order";
  }
  EXPECT_TRUE(logs.messages(Level::Warn).empty()) << ::testing::PrintToString(logs.messages(Level::Warn));
  EXPECT_TRUE(logs.messages(Level::Error).empty()) << ::testing::PrintToString(logs.messages(Level::Error));
}

// A firmware whose replies begin with another byte than 0xB8: read by their length,
// the sensor opens, is listed and samples right.
TEST(ZrTaskOnSimulatedSensor, RepliesAreReadByTheirLengthWhateverTheyBeginWith) {
  for (std::uint8_t first : {0x00, 0x5A, 0x41}) {
    SCOPED_TRACE(int(first));
    ZrSimulatorConfig c = ZrSimulatorConfig::of_type("ZRX-VOLT", {0, 1});
    c.reply_start = first;
    ZrSimulatedTask t(c);
    ASSERT_TRUE(t.opened()) << vesk_core::wire::error_to_debug_string(*t.open_error);
    EXPECT_EQ(t.serial(), "ZRX-VOLT-012345");
    started(t, 1000);
    ASSERT_TRUE(t.run_for(2s)) << vesk_core::wire::error_to_debug_string(*t.ended_with);
    ASSERT_FALSE(t.device_infos.empty());
    EXPECT_EQ(t.device_infos.back().serial_number, "ZRX-VOLT-012345");
    for (std::uint8_t n : {0, 1}) {
      const auto values = t.values_of(static_cast<std::int8_t>(n));
      EXPECT_GE(values.size() + 100, in_stream(t, 1000us)) << int(n);
      EXPECT_EQ(first_unknown(values, n), values.size()) << int(n);
    }
  }
}

// Measurement packets of a type nobody knows reach the decoder, framed by their length:
// each is warned of and gives no values, and the packet behind it comes right.
TEST(ZrTaskOnSimulatedSensor, APacketOfAnUnknownTypeReachesTheDecoder) {
  ZrSimulatorConfig c = ZrSimulatorConfig::of_type("ZRX-VOLT", {0, 1, 2});
  c.samples_per_packet = 8;  // two reports
  c.faults.odd_packet_type = 0.02;  // type 13 or 99
  c.seed = 3;
  ZrSimulatedTask t(c);
  started(t, 1000);
  vesk_test::LogCapture logs(Level::Warn);
  ASSERT_TRUE(t.run_for(5s)) << vesk_core::wire::error_to_debug_string(*t.ended_with);
  std::uint64_t unknown = 0;
  std::uint64_t odd = 0;
  for (const auto& p : t.simulator.sent_packets()) {
    if (p.size() < 5 || p[0] != kMeasurementPacketStart) continue;
    unknown += p[4] == 99;
    odd += p[4] == 99 || p[4] == 13;
  }
  ASSERT_GT(unknown, 2U);
  std::size_t warned = 0;
  for (const std::string& w : logs.messages(Level::Warn)) warned += w == "Unrecognised response type: 99";
  EXPECT_GE(warned, unknown);
  for (const std::string& w : logs.messages(Level::Warn)) EXPECT_EQ(w.find("lost a report"), std::string::npos) << w;
  for (std::uint8_t n : {0, 1, 2}) {
    const auto values = t.values_of(static_cast<std::int8_t>(n));
    EXPECT_EQ(known_with_packet_gaps(values, n, 8, odd), values.size()) << int(n);
    EXPECT_GE(values.size() + 8 * odd + 100, in_stream(t, 1000us)) << int(n);
  }
}

// A reply comes behind every packet still queued, however many.
TEST(ZrTaskOnSimulatedSensor, AReplyIsFoundBehindAFullQueue) {
  ZrSimulatorConfig c = ZrSimulatorConfig::of_type("ZRX-ST", {1});
  c.packets_after_stop = 200;  // more than the host's queue holds: it overflows
  ZrSimulatedTask t(c);
  started(t, 1000);
  ASSERT_TRUE(t.run_for(300ms));
  t.send(cmd::StopSampling{});
  t.send(cmd::CheckStatus{});
  ASSERT_TRUE(t.run_for(100ms)) << vesk_core::wire::error_to_debug_string(*t.ended_with);
  const auto codes = t.simulator.command_codes();
  EXPECT_EQ(codes.back(), static_cast<std::uint8_t>(CommandCode::GetDeviceInfo));
}

// EKG to EMG while sampling: a new stream with a start report of its own; a late packet
// of the old mode is dropped with one Warn, and the task goes on.
TEST(ZrTaskOnSimulatedSensor, AModeSwitchWhileSamplingIsANewStream) {
  for (std::size_t late : {0U, 1U, 3U}) {
    SCOPED_TRACE(late);
    ZrSimulatorConfig c = ZrSimulatorConfig::of_type("ZRX-EKG", {1, 2, 3, 4, 5});
    c.old_layout_packets_after_restart = late;
    ZrSimulatedTask t(c);
    started(t, 5000);
    ASSERT_TRUE(t.run_for(1s));
    vesk_test::LogCapture logs(Level::Info);
    const std::size_t before = t.samples.size();
    const std::size_t commands_before = t.simulator.command_codes().size();
    t.send(cmd::ConfigureDevice{t.serial(), 5000, "EMG"});
    ASSERT_TRUE(t.run_for(2s)) << vesk_core::wire::error_to_debug_string(*t.ended_with);

    EXPECT_EQ(codes_from(t.simulator, commands_before), (std::vector<std::uint8_t>{kStop, kStart}));
    EXPECT_EQ(t.simulator.streaming_mask(), devices::kEmgModeMask);
    ASSERT_EQ(t.starts.size(), 2U) << "the new stream's start";
    EXPECT_EQ(t.starts[1].sample_period_us, 5000U);
    // Only the new mode's sensors, each from its stream's first sample.
    std::map<std::int8_t, std::vector<double>> stream;
    for (std::size_t i = before; i < t.samples.size(); ++i) stream[t.samples[i].channel].push_back(t.samples[i].value);
    EXPECT_EQ(stream.size(), 3U);
    for (std::uint8_t n : {3, 4, 5}) {
      const auto& values = stream[static_cast<std::int8_t>(n)];
      EXPECT_GE(values.size() + 25, in_stream(t, 5000us)) << int(n);
      EXPECT_EQ(first_unknown(values, n), values.size()) << int(n);
    }
    const auto warnings = logs.messages(Level::Warn);
    EXPECT_EQ(warnings.size(), late > 0 ? 1U : 0U) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(logs.messages(Level::Error).empty()) << ::testing::PrintToString(logs.messages(Level::Error));
    EXPECT_TRUE(t.task_->sampling());
  }
}

// Old-layout packets that trickle in behind a mode switch, one a packet period, then a
// stop: the first drop is written at once, the rest once its second is over although
// nothing is read any more, with the lines it stands for; every dropped packet is told.
TEST(ZrTaskOnSimulatedSensor, DroppedPacketsOfOtherSensorsAreToldOnceTheirSecondIsOver) {
  constexpr std::size_t kLate = 10;
  ZrSimulatorConfig c = ZrSimulatorConfig::of_type("ZRX-EKG", {1, 2, 3, 4, 5});
  c.old_layout_packets_after_restart = kLate;
  c.old_layout_at_packet_rate = true;
  ZrSimulatedTask t(c);
  started(t, 5000);
  ASSERT_TRUE(t.run_for(1s));
  vesk_test::LogCapture logs(Level::Warn);
  t.send(cmd::ConfigureDevice{t.serial(), 5000, "EMG"});
  ASSERT_TRUE(t.run_for(500ms)) << vesk_core::wire::error_to_debug_string(*t.ended_with);
  t.send(cmd::StopSampling{});
  ASSERT_TRUE(t.run_for(2s)) << vesk_core::wire::error_to_debug_string(*t.ended_with);

  const auto warnings = logs.messages(Level::Warn);
  ASSERT_EQ(warnings.size(), 2U) << ::testing::PrintToString(warnings);
  std::size_t dropped = 0;
  for (const std::string& w : warnings) {
    const std::size_t at = w.find(" dropped ");
    ASSERT_NE(at, std::string::npos) << w;
    dropped += std::stoul(w.substr(at + 9));
  }
  EXPECT_EQ(dropped, kLate);
  EXPECT_EQ(warnings[0].find("suppressed"), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[1].ends_with("similar lines suppressed)")) << warnings[1];
}

// A period change while sampling: stop, set, start, and the new stream's start report
// with the new period.
TEST(ZrTaskOnSimulatedSensor, APeriodChangeWhileSamplingIsANewStream) {
  ZrSimulatedTask t(ZrSimulatorConfig::of_type("ZRX-GP", {0}));
  started(t, 20000);
  ASSERT_TRUE(t.run_for(1s));
  const std::size_t commands_before = t.simulator.command_codes().size();
  const std::size_t before = t.values_of(0).size();
  t.send(cmd::ConfigureDevice{t.serial(), 10000, std::nullopt});
  ASSERT_TRUE(t.run_for(2s));
  EXPECT_EQ(codes_from(t.simulator, commands_before), (std::vector<std::uint8_t>{kStop, kSimSetPeriod, kStart}));
  ASSERT_EQ(t.starts.size(), 2U);
  EXPECT_EQ(t.starts[1].sample_period_us, 10000U);
  ASSERT_FALSE(t.device_infos.empty());
  EXPECT_EQ(t.device_infos.back().sample_period_us, 10000U);
  EXPECT_TRUE(t.device_infos.back().sampling);
  const auto after = from(t.values_of(0), before);
  EXPECT_GE(after.size() + 10, in_stream(t, 10000us));
  EXPECT_EQ(first_unknown(after, 0), after.size()) << "the new stream from its first sample";
  // Nothing changes: the stream goes on, and no command breaks into it.
  const std::size_t unchanged = t.simulator.command_codes().size();
  t.send(cmd::ConfigureDevice{t.serial(), 10000, std::nullopt});
  ASSERT_TRUE(t.run_for(100ms));
  EXPECT_EQ(codes_from(t.simulator, unchanged), std::vector<std::uint8_t>{});
  EXPECT_EQ(t.starts.size(), 2U);
  EXPECT_EQ(t.device_infos.back().sample_period_us, 10000U);
}

// A configuration that changes neither the period nor the sensors of a sampling
// sensor, refused or not, leaves its stream alone: nothing sent, no new start, every
// sample kept; a refusal is told once in the device record.
TEST(ZrTaskOnSimulatedSensor, AConfigurationThatChangesNothingLeavesTheStreamAlone) {
  const struct {
    const char* what;
    const char* order_code;
    std::uint32_t least_period_us, period_us, configured_us;
    std::optional<std::string> mode, error;
  } cases[] = {
      {"period 0", "ZRX-GP", 1000, 20'000, 0, std::nullopt, "InvalidParameters"},
      {"5 us", "ZRX-GP", 1000, 20'000, 5, std::nullopt, "InvalidParameters"},
      {"400 s", "ZRX-GP", 1000, 20'000, 400'000'000, std::nullopt, "InvalidParameters"},
      {"the period set", "ZRX-GP", 1000, 20'000, 20'000, std::nullopt, std::nullopt},
      {"the mode set", "ZRX-GP", 1000, 20'000, 20'000, "Default", std::nullopt},
      {"an unknown mode", "ZRX-GP", 1000, 20'000, 10'000, "Fast", "ZeRezediError(UnsupportedMode(\"Fast\"))"},
      {"5 us below the least, moved onto the period set", "ZRX-GP", 1000, 1000, 995, std::nullopt, std::nullopt},
      {"an EKG 5 us below its least", "ZRX-EKG", 5000, 5000, 4995, std::nullopt, "InvalidParameters"},
      {"the EKG mode it is in", "ZRX-EKG", 5000, 5000, 5000, "EKG", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool ekg = std::string_view(c.order_code) == "ZRX-EKG";
    ZrSimulatedTask t(ZrSimulatorConfig::of_type(c.order_code, ekg ? std::vector<std::uint8_t>{1, 2, 3, 4, 5}
                                                                   : std::vector<std::uint8_t>{0},
                                                 c.least_period_us));
    started(t, c.period_us);
    ASSERT_TRUE(t.run_for(500ms));
    const std::size_t commands_before = t.simulator.command_codes().size();
    const std::size_t infos_before = t.device_infos.size();
    t.send(cmd::ConfigureDevice{t.serial(), c.configured_us, c.mode});
    ASSERT_TRUE(t.run_for(1s)) << vesk_core::wire::error_to_debug_string(*t.ended_with);

    EXPECT_EQ(codes_from(t.simulator, commands_before), std::vector<std::uint8_t>{});
    EXPECT_EQ(t.starts.size(), 1U);
    const std::uint8_t sensor = ekg ? 1 : 0;
    const auto values = t.values_of(static_cast<std::int8_t>(sensor));
    const std::chrono::microseconds period(c.period_us);
    EXPECT_GE(values.size() + 100ms / period, in_stream(t, period)) << "no sample lost";
    EXPECT_EQ(first_unknown(values, sensor), values.size()) << "every sample, in order";
    ASSERT_EQ(t.device_infos.size(), infos_before + 1);
    EXPECT_EQ(t.device_infos.back().error, c.error);
    EXPECT_EQ(t.device_infos.back().sample_period_us, c.period_us);
    EXPECT_TRUE(t.device_infos.back().sampling);
  }
}

// Clients are told the period the device was set to, not the one asked for; 0 is never
// a period, even for a sensor that declares a minimum of 0.
TEST(ZrTaskOnSimulatedSensor, ClientsAreToldThePeriodSet) {
  {
    ZrSimulatedTask t(ZrSimulatorConfig::of_type("ZRX-GP", {0}, 1000));
    ASSERT_TRUE(t.start_up());
    t.send(cmd::ConfigureDevice{t.serial(), 995, std::nullopt});
    ASSERT_TRUE(t.pass());
    ASSERT_EQ(t.device_infos.size(), 1U);
    EXPECT_EQ(t.device_infos[0].sample_period_us, 1000U);
    EXPECT_EQ(t.simulator.period_us(), 1000U);
    t.start(995);
    ASSERT_TRUE(t.run_for(200ms));
    EXPECT_EQ(t.device_infos.back().sample_period_us, 1000U);
    ASSERT_EQ(t.starts.size(), 1U);
    EXPECT_EQ(t.starts[0].sample_period_us, 1000U);
  }
  {
    ZrSimulatedTask t(ZrSimulatorConfig::of_type("ZRX-GP", {0}, 0));
    ASSERT_TRUE(t.start_up());
    const auto periods_before = t.simulator.period_us();
    t.send(cmd::ConfigureDevice{t.serial(), 0, std::nullopt});
    ASSERT_TRUE(t.pass());
    ASSERT_EQ(t.device_infos.size(), 1U);
    EXPECT_EQ(t.device_infos[0].error, "InvalidParameters");
    EXPECT_EQ(t.device_infos[0].sample_period_us, periods_before);
    EXPECT_EQ(t.simulator.period_us(), periods_before) << "no period 0 sent";
  }
}

// A reply lost at start-up is no lasting fault: the sensor is listed with the error
// meanwhile and tries again by itself, at once when a client asks it to start.
TEST(ZrTaskOnSimulatedSensor, AReplyLostAtStartUpIsTriedAgain) {
  constexpr auto kDefaultMask = static_cast<std::uint8_t>(CommandCode::GetDefaultSensorMask);
  for (bool client_starts : {false, true}) {
    SCOPED_TRACE(client_starts);
    ZrSimulatedTask t(ZrSimulatorConfig::of_type("ZRX-GP", {0}));
    ASSERT_TRUE(t.opened());
    t.simulator.lose_replies_to(kDefaultMask, 1);
    vesk_test::LogCapture logs(Level::Error);
    EXPECT_FALSE(t.start_up());
    ASSERT_TRUE(t.pass());
    ASSERT_EQ(t.device_infos.size(), 1U);
    EXPECT_TRUE(t.device_infos[0].error) << "listed with its error meanwhile";
    EXPECT_TRUE(t.modes.empty());
    if (client_starts) t.start(20'000);
    ASSERT_TRUE(t.run_for(client_starts ? 500ms : 3s));
    EXPECT_EQ(t.simulator.streaming(), client_starts);
    ASSERT_GE(t.device_infos.size(), 2U);
    EXPECT_EQ(t.device_infos.back().error, std::nullopt);
    EXPECT_EQ(t.modes.size(), 1U);
    EXPECT_EQ(logs.messages(Level::Error).size(), 1U) << ::testing::PrintToString(logs.messages(Level::Error));
    if (client_starts) {
      EXPECT_FALSE(t.values_of(0).empty());
      EXPECT_EQ(t.starts.size(), 1U);
    }
  }
  // Replies that stay lost: tried again ever more rarely, said once.
  ZrSimulatedTask t(ZrSimulatorConfig::of_type("ZRX-GP", {0}));
  t.simulator.lose_replies_to(kDefaultMask, 1000);
  vesk_test::LogCapture logs(Level::Error);
  EXPECT_FALSE(t.start_up());
  ASSERT_TRUE(t.run_for(120s));
  const auto codes = t.simulator.command_codes();
  const auto tries = std::count(codes.begin(), codes.end(), kDefaultMask);
  EXPECT_GE(tries, 4);
  EXPECT_LE(tries, 10);
  EXPECT_EQ(logs.messages(Level::Error).size(), 1U) << ::testing::PrintToString(logs.messages(Level::Error));
  EXPECT_EQ(t.device_infos.size(), 1U) << "listed once";
}

// A drop counter with two sensors cannot start: it stays, once, with its error, until a
// client restarts it.
TEST(ZrTaskOnSimulatedSensor, ATypeThatCannotStartStaysListedWithItsError) {
  ZrSimulatedTask t(ZrSimulatorConfig::of_type("ZRX-CD", {1, 2}));
  ASSERT_TRUE(t.opened());
  vesk_test::LogCapture logs(Level::Info);
  EXPECT_FALSE(t.start_up());
  for (int second = 0; second < 10; ++second) {
    t.send_message(vesk_core::backend::SensorMessage(vesk_core::backend::sensor_message::StatusCheck{}));
    t.send(cmd::DevicesInfo{});
    ASSERT_TRUE(t.run_for(1s)) << "the task lives on";
  }
  EXPECT_EQ(t.acks, 10U);
  ASSERT_GE(t.device_infos.size(), 10U);
  for (const auto& info : t.device_infos) {
    EXPECT_EQ(info.error, "InvalidParameters");
    EXPECT_FALSE(info.sampling);
  }
  EXPECT_EQ(logs.messages(Level::Error), std::vector<std::string>{"Error initialising ZeRezedi device InvalidParameters"});

  const std::size_t infos = t.device_infos.size();
  t.start(50000);
  ASSERT_TRUE(t.run_for(200ms));
  EXPECT_FALSE(t.simulator.streaming());
  ASSERT_EQ(t.device_infos.size(), infos + 1);
  EXPECT_EQ(t.device_infos.back().error, "InvalidParameters");

  t.send(cmd::RestartDevice{t.serial()});
  EXPECT_FALSE(t.run_for(2s)) << "a client's restart ends it, to be opened anew";
  EXPECT_FALSE(t.ended_with);
}

}  // namespace
