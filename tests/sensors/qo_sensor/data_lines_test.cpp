// Data lines of a sampling sensor, put straight into its queue.
#include <gtest/gtest.h>

#include "qo_sensor_rig.h"
#include "support/log_capture.h"
#include "support/qo_sensor_probe.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using wire::VeskError;
using vesk_test::QoRig;
using vesk_test::RiggedSensor;
namespace sim = vesk_test::simulators;

constexpr std::string_view kDataLinesSerial = "QO-KOR-000001";

// The copy holds just the characters of the text, line feed included and no closing zero, so it
// can be compared byte for byte with what a line or an event carries.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

DataLine line(DataLineKind kind, std::string_view text) { return DataLine{kind, bytes_of(text)}; }

// A text line's event as the TimeSeriesData it stands for.
wire::OkEvent plain(const wire::OkEvent& event) {
  // Frame events pass through unchanged, so one table can hold expected values for both text lines
  // and frames. Without the decoding, a text event would have another type than the TimeSeriesData
  // it is compared with.
  if (const auto* line = std::get_if<wire::event::EncodedTimeSeriesData>(&event)) return line->decoded();
  return event;
}

// Builds a frame as a six-byte header followed by the raw sample bytes. The announced count goes
// low byte first: 3 becomes 3, 0. It is taken from the caller and not worked out from the samples,
// so a test can announce a count that does not fit them. The 4 in the header comes back as the
// first field of the expected sample events.
DataLine frame(std::uint8_t version, std::uint16_t announced, std::vector<std::uint8_t> samples) {
  std::vector<std::uint8_t> bytes{'~', version, 4, 0, static_cast<std::uint8_t>(announced & 0xFF),
                                  static_cast<std::uint8_t>(announced >> 8)};
  bytes.insert(bytes.end(), samples.begin(), samples.end());
  return DataLine{DataLineKind::BinSamples, std::move(bytes)};
}

// Puts a rigged sensor into the middle of a sampling run by setting its state through the probe,
// with no start command sent. The tests then queue lines by hand and run one pass over them, so no
// line has to come through the simulated device first.
class DataLines : public ::testing::Test {
 protected:
  // The initialiser of s already calls rig, so rig must stay declared ahead of it. The closing 3,
  // like the 1000 and the 7 set below, turns up again in the StartedQo response that the InStart
  // test expects.
  DataLines() : s(rig.add_sensor(rig.add_bus(1, 100), sim::QoSensorConfig{}, 3)) {
    QoSensorProbe::sampling_since(*s.sensor) = rig.clock.now();
    QoSensorProbe::running_period_us(*s.sensor) = 1000;
    QoSensorProbe::start_sof(*s.sensor) = 7;
  }

  // New lines go behind whatever an earlier failed pass left in the queue, so those older lines
  // are handled first. An empty vector adds nothing and just runs another pass over what is left.
  wire::Result<void> process(std::vector<DataLine> lines) {
    for (auto& l : lines) s.sensor->device().data_lines().push_back(std::move(l));
    return s.sensor->process_data_lines();
  }

  QoRig rig;
  RiggedSensor& s;
};

// The cases share one sensor and one queue. This works because each case queues a single line, and
// a line that fails is taken off the queue too, so nothing is carried over into the next case.
TEST_F(DataLines, SampleLinesAndFramesBecomeEventsOrErrors) {
  // Sample errors carry the sensor's serial number in front. The refused bytes follow as decimal
  // numbers: "+3\n" is shown as [43, 51, 10].
  const auto sample_error = [](std::string text) {
    return wire::Result<void>(wire::fail(VeskError::QoSensorSampleError("QoSensor (QO-KOR-000001) " + std::move(text))));
  };
  const struct {
    const char* name;
    DataLine input;
    wire::Result<void> result;
    std::optional<wire::OkEvent> event;
  } cases[] = {
      {"text", line(DataLineKind::TextSamples, "+3,17,18\n"), {},
       wire::event::TimeSeriesData{"QO-KOR-000001", "QO-KOR", {wire::Samples{3, bytes_of("17,18\n")}}}},
      {"text, short", line(DataLineKind::TextSamples, "+3\n"),
       sample_error("unrecognised sample data: [43, 51, 10]"), std::nullopt},
      {"text, no comma", line(DataLineKind::TextSamples, "+3;17\n"),
       sample_error("unrecognised sample data: [43, 51, 59, 49, 55, 10]"), std::nullopt},
      {"frame", frame(1, 3, {1, 0, 2, 0, 3, 0}), {},
       wire::event::BinTimeSeriesDataInternal{"QO-KOR-000001", "QO-KOR", {4, {1, 0, 2, 0, 3, 0}}}},
      {"frame, count mismatch", frame(1, 3, {1, 0, 2, 0}), {},
       wire::event::BinTimeSeriesDataInternal{"QO-KOR-000001", "QO-KOR", {4, {1, 0, 2, 0}}}},
      {"frame, no samples", frame(1, 0, {}), {},
       wire::event::BinTimeSeriesDataInternal{"QO-KOR-000001", "QO-KOR", {4, {}}}},
      {"frame, wrong version", frame(2, 1, {9, 9}), sample_error("unrecognised bin sample data version: 2"),
       std::nullopt},
      {"frame, too short", DataLine{DataLineKind::BinSamples, {'~', 1, 4}},
       sample_error("unrecognised bin sample data (too short): [126, 1, 4]"), std::nullopt},
      {"frame, header cut", DataLine{DataLineKind::BinSamples, {'~', 1, 4, 0, 3}},
       sample_error("unrecognised bin sample data (too short): [126, 1, 4, 0, 3]"), std::nullopt},
  };
  // Each case gets its own log capture, so a mismatch message from one frame cannot be found again
  // while the next case is checked.
  for (const auto& c : cases) {
    vesk_test::LogCapture logs;
    EXPECT_EQ(process({c.input}), c.result) << c.name;
    const auto events = s.take_events();
    if (c.event) {
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(plain(*events[0].ok_event()), *c.event) << c.name;
    } else {
      EXPECT_TRUE(events.empty()) << c.name;
    }
    // The frame announces 3 samples but brings 4 bytes, which at two bytes a sample makes 2. That
    // is logged at debug level and the event still goes out with the bytes that came. The check
    // runs for all cases, so it also shows that the other lines do not log this message.
    const bool mismatch = logs.contains(Level::Debug, "QoSensor (QO-KOR-000001) bin sample count mismatch: expected 3, got 2");
    EXPECT_EQ(mismatch, std::string_view(c.name) == "frame, count mismatch") << c.name;
  }
}

// Of three lines the first becomes an event, the second fails and is consumed, and the third
// stays, which leaves a queue of 1. The next pass has no new lines and delivers that third one, so
// an error costs the bad line and not those behind it.
TEST_F(DataLines, AFailedLineLeavesTheLinesBehindItQueued) {
  const auto result = process({line(DataLineKind::TextSamples, "+0,1\n"), line(DataLineKind::TextSamples, "+0\n"),
                               line(DataLineKind::TextSamples, "+0,2\n")});
  EXPECT_FALSE(result);
  EXPECT_EQ(s.take_events().size(), 1u);
  ASSERT_EQ(s.sensor->device().data_lines().size(), 1u);
  EXPECT_TRUE(process({}));
  EXPECT_EQ(s.take_events().size(), 1u);
}

// Text sample events go out a few at a time; every one leaves before the pass ends, in
// the order of the lines, and before whatever a later line leads to.
TEST_F(DataLines, EventsOfAPassLeaveInTheOrderOfTheLinesAndAllBeforeThePassEnds) {
  // The queue gets 150 text lines, with a frame ahead of text 70 and an unknown line ahead of text
  // 100. The unknown line leads to no event, so 150 texts and one frame make the 151 events
  // expected below.
  std::vector<DataLine> lines;
  for (int i = 0; i < 150; ++i) {
    if (i == 70) lines.push_back(frame(1, 1, {7, 0}));
    if (i == 100) lines.push_back(line(DataLineKind::UnknownData, "xyz\n"));
    lines.push_back(line(DataLineKind::TextSamples, fmt::format("+0,{}\n", i)));
  }
  lines.push_back(line(DataLineKind::TextSamples, "+0\n"));  // fails the pass
  // This line stands behind the failing one, so the pass must not reach it. An event for it would
  // raise the count to 152.
  lines.push_back(line(DataLineKind::TextSamples, "+0,150\n"));
  EXPECT_FALSE(process(std::move(lines)));
  const auto events = s.take_events();
  ASSERT_EQ(events.size(), 151u);
  // The text number runs apart from k because the frame takes up position 70 without a text of its
  // own. Text 69 is at k = 69, and text 70 follows at k = 71.
  for (std::size_t k = 0, text = 0; k < events.size(); ++k) {
    const wire::OkEvent event = plain(*events[k].ok_event());
    if (k == 70) {
      EXPECT_TRUE(std::holds_alternative<wire::event::BinTimeSeriesDataInternal>(event));
      continue;
    }
    const auto* samples = std::get_if<wire::event::TimeSeriesData>(&event);
    ASSERT_NE(samples, nullptr) << k;
    EXPECT_EQ(samples->samples.at(0).values, bytes_of(fmt::format("{}\n", text++))) << k;
  }
}

TEST_F(DataLines, AClosedEventChannelFailsWithWebsocketError) {
  // With the receiving side gone, sending has to fail. Text lines and frames are both tried, since
  // text events are gathered before they leave and the error must still come out of the same pass.
  s.events = {};
  EXPECT_EQ(process({line(DataLineKind::TextSamples, "+0,1\n")}), wire::fail(VeskError::WebsocketError()));
  EXPECT_EQ(process({frame(1, 1, {1, 0})}), wire::fail(VeskError::WebsocketError()));
}

// The first line of a kind is written and its repeats are counted, separately for each kind, so a
// flood of one kind does not hide the first line of another. None of these lines fails the pass.
TEST_F(DataLines, LinesThatAreOnlyLoggedAreDroppedAndThrottledPerKind) {
  vesk_test::LogCapture logs;
  // A sampler-stopped line first: the samples behind it come while not sampling.
  std::vector<DataLine> lines{line(DataLineKind::SamplerStopped, "#Sampler stopped\n")};
  for (int i = 0; i < 5; ++i) {
    lines.push_back(line(DataLineKind::TextSamples, "+0,1\n"));
    lines.push_back(frame(1, 1, {1, 0}));
    lines.push_back(line(DataLineKind::OldFormatData, "@old\n"));
    lines.push_back(line(DataLineKind::UnknownData, "xyz\n"));
  }
  EXPECT_TRUE(process(std::move(lines)));
  EXPECT_FALSE(s.sensor->sampling());
  std::vector<std::string> warns;
  // The stop line writes a warning of its own, which is left out here so that just the warnings
  // for dropped lines are compared.
  for (const auto& m : logs.messages(Level::Warn)) {
    if (!m.starts_with("QoSensor (QO-KOR-000001) sampler stopped")) warns.push_back(m);
  }
  // Five lines of each of four kinds leave four warnings, in the order in which the kinds first
  // came. Samples and frames are shown as byte numbers, the other two kinds as their text.
  EXPECT_EQ(warns, (std::vector<std::string>{
                       "QoSensor (QO-KOR-000001) Dropping sample: [43, 48, 44, 49, 10]",
                       "QoSensor (QO-KOR-000001) Dropping bin data sample: [126, 1, 4, 0, 1, 0, 1, 0]",
                       "QoSensor (QO-KOR-000001) OldFormatData: @old\n",
                       "QoSensor (QO-KOR-000001) UnknownData: xyz\n",
                   }));
  // A second later the next of each kind is written with the count held back.
  logs.clear();
  rig.clock.advance(1s);
  QoSensorProbe::sampling_since(*s.sensor).reset();
  EXPECT_TRUE(process({line(DataLineKind::UnknownData, "xyz\n")}));
  // Of the five earlier unknown lines one was written and four were held back, hence the 4. The
  // count is put in ahead of the line feed that ends the quoted line.
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"QoSensor (QO-KOR-000001) UnknownData: xyz (4 similar lines suppressed)\n"});
}

// The stop text must reach the client in the first event, together with sampling already false.
// Exactly one restart of the device follows from the single line.
TEST_F(DataLines, ASamplerStoppedLineShowsItsTextOnceAndRestartsTheSensor) {
  EXPECT_TRUE(process({line(DataLineKind::SamplerStopped, "#Sampler stopped, buffer overrun\n")}));
  EXPECT_FALSE(s.sensor->sampling());
  EXPECT_FALSE(s.sensor->running());
  EXPECT_EQ(s.device.restarts(), 1u);
  const auto events = s.take_events();
  ASSERT_FALSE(events.empty());
  const auto* info = std::get_if<wire::DeviceInfo>(events.front().ok_event());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->error, "Received sampler stopped event: #Sampler stopped, buffer overrun\n");
  EXPECT_FALSE(info->sampling);
  // Starts at 1 because event 0 is the one that carries the text. The restart may send further
  // device infos, and none of them may repeat that error; events of other types are passed over.
  for (std::size_t i = 1; i < events.size(); ++i) {
    const auto* later = std::get_if<wire::DeviceInfo>(events[i].ok_event());
    if (later) {
      EXPECT_NE(later->error, info->error);
    }
  }
}

TEST_F(DataLines, AsyncEvents) {
  const auto device_error = [](wire::qo::QoSensorError e) { return wire::Result<void>(wire::fail(VeskError::QoSensorDeviceError(e))); };
  // The quoted message is in escaped form, so the expected texts are raw strings in which the line
  // feed appears as a backslash and an n.
  const auto unexpected = [&](std::string quoted) {
    return device_error(wire::qo::QoSensorError::CommandResponse(
        "Expected async message for QoSensor (QO-KOR-000001), instead found: " + std::move(quoted)));
  };
  const struct {
    std::string_view text;
    wire::Result<void> result;
    // Left empty, it means that the case makes no claim about the log.
    std::string_view log = {};
  } cases[] = {
      {"&tADCReadFailure 12\n",
       wire::fail(VeskError::QoSensorSampleError("For QO-KOR-000001, ADC failed at Some(12)")),
       "ERROR For QO-KOR-000001, ADC failed at Some(12)"},
      {"&tADCReadFailure x\n", wire::fail(VeskError::QoSensorSampleError("For QO-KOR-000001, ADC failed at None"))},
      {"&uunderflow cha2,417\n", {}, "WARN QoSensor (QO-KOR-000001) underflow on channel 2 at sample 417. Info: "},
      {"&uunderflow 2417\n", unexpected(R"("&uunderflow 2417\n")"),
       R"(ERROR QoSensor (QO-KOR-000001) underflow message with unexpected format: "&uunderflow 2417\n")"},
      {"&uunderflow chx,4\n",
       device_error(wire::qo::QoSensorError::Other(
           R"(Expected underflow channel for QoSensor (QO-KOR-000001), instead found: "chx")"))},
      {"&uunderflow cha2,4x\n",
       device_error(wire::qo::QoSensorError::Other(
           R"(Expected underflow sample index for QoSensor (QO-KOR-000001), instead found: "4x")"))},
      {"&tInStart soon\n", unexpected(R"("&tInStart soon\n")")},
      {"&tSomething 5\n", unexpected(R"("&tSomething 5\n")")},
      {"&tInStart", unexpected(R"("&tInStart")")},  // a single word
  };
  // A message that is not understood is an error, while a well-formed underflow is just a warning
  // and the pass succeeds: "cha2,417" is read as channel 2, sample 417. A start message with a bad
  // number counts as an unexpected message and not as a number error.
  for (const auto& c : cases) {
    vesk_test::LogCapture logs;
    EXPECT_EQ(process({line(DataLineKind::AsyncEvent, c.text)}), c.result) << c.text;
    if (!c.log.empty()) {
      const auto lines = logs.lines();
      // The log is compared by whole lines with the level in front, so a right text at the wrong
      // level does not pass.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.log), lines.end()) << c.text;
    }
  }
  EXPECT_TRUE(s.take_responses().empty());
}

// The start time can be placed on the host's clock only from an earlier synchronisation reading.
// Without one the message fails and no response is sent.
TEST_F(DataLines, InStartMovesTheReadingToTheStartAndReportsIt) {
  EXPECT_EQ(process({line(DataLineKind::AsyncEvent, "&tInStart 5000000\n")}),
            wire::fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::SamplerStopped(
                "Async message for QoSensor (QO-KOR-000001) that has no synchronisation time"))));
  EXPECT_TRUE(s.take_responses().empty());

  const wire::qo::QoSync reading{rig.clock.now(), 800, 3'000'000, 2000};
  QoSensorProbe::qo_sync(*s.sensor) = reading;
  EXPECT_TRUE(process({line(DataLineKind::AsyncEvent, "&tInStart 5000000\n")}));
  // The start lies 5,000,000 - 3,000,000 us after the reading, which is 2 s, so the host time
  // moves by 2 s as well. At one frame per millisecond the frame number grows by 2000, and since
  // it wraps at 2048 the result is 4000 - 2048 = 1952.
  const wire::qo::QoSync at_start{reading.usbsync_at + 2s, 800, 5'000'000, (2000 + 2000) % 2048};
  EXPECT_EQ(s.sensor->qo_sync(), at_start);
  EXPECT_EQ(s.take_responses(), (std::vector<backend::SensorResponse>{backend::sensor_response::StartedQo{1000, 3, at_start, 7}}));

  // With the response channel closed, the same message fails and the error quotes the reading.
  // That reading already stands at 5,000,000, so it moves by nothing and is still at_start.
  s.responses = {};
  EXPECT_EQ(process({line(DataLineKind::AsyncEvent, "&tInStart 5000000\n")}),
            wire::fail(VeskError::BackendFailed(fmt::format(
                "Can not send sensor-response {}. QoSensor (QO-KOR-000001) failed with: sending on a closed channel",
                util::dbg(at_start)))));
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
