/*
 * Checks how DeviceComms pairs requests with replies, by running it over a scripted handle and a
 * fake clock. A test queues reads on the handle, either up front or from a callback that runs on a
 * write. A request first drains what is waiting, then writes its line and polls until a fitting
 * reply comes or the time runs out, while data lines gather in a queue of their own. When the
 * reads are queued therefore matters: those present before the write count as leftovers, those
 * queued by the callback as answers. Waiting moves just the fake clock, so time-outs can be
 * checked to the millisecond.
 */
#include "sensors/qo_sensor/device_comms.h"

#include <gtest/gtest.h>

#include <map>
#include <type_traits>

#include "support/fake_clock.h"
#include "support/fake_sensor_handle.h"
#include "support/log_capture.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using logger::Level;
using wire::VeskError;
using wire::VeskErrorKind;
using vesk_test::FakeSensorHandle;
using Bytes = std::vector<std::uint8_t>;
using CommandResult = wire::Result<std::optional<std::string>>;

Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The serial number is the part that shows up in the log messages compared throughout these tests.
backend::SensorId sensor_id() {
  backend::SensorId id;
  id.instance_id = "usb:1-2";
  id.serial_number = "KV-BOW-1234";
  return id;
}

wire::VeskError qo_error(wire::qo::QoSensorError error) { return wire::VeskError::QoSensorDeviceError(std::move(error)); }

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor

namespace vesk_core::backend {
// GoogleTest finds PrintTo by looking in the namespaces that belong to the argument's type. It
// therefore stands out here and not in the unnamed namespace of the tests, where a failed
// comparison would not find it.
void PrintTo(const wire::VeskError& e, std::ostream* os) { *os << util::debug_string(e); }
}  // namespace vesk_core::backend
namespace vesk_core::util {
// Prints the error of a failed result and otherwise its value. A void result has no value to
// print, so the constexpr test keeps the dereference from being compiled for it.
template <class T>
void PrintTo(const Expected<T, wire::VeskError>& r, std::ostream* os) {
  if (!r) {
    *os << util::debug_string(r.error());
  } else if constexpr (!std::is_void_v<T>) {
    *os << ::testing::PrintToString(*r);
  }
}
}  // namespace vesk_core::util

namespace vesk_core::sensors::qo_sensor {
namespace {

// Members are destroyed in reverse order, so comms goes before the clock and the log capture
// declared above it. Keep that order when adding members.
struct DeviceCommsTest : ::testing::Test {
  vesk_test::FakeClock clock;
  vesk_test::LogCapture logs;
  // Points into the handle that comms was given, without owning it. It is valid as long as comms
  // lives.
  FakeSensorHandle* handle = nullptr;
  std::unique_ptr<DeviceComms> comms;
  // Counts the writes seen by the callback that answer() installs. Calling answer() again does not
  // reset it, so a test with several requests sets it back to 0 itself.
  int lines_written = 0;

  DeviceCommsTest() {
    auto owned = std::make_unique<FakeSensorHandle>(sensor_id());
    // The address has to be taken before the move below, which leaves owned empty.
    handle = owned.get();
    comms = std::make_unique<DeviceComms>(std::move(owned), kLineReaderCapacity, clock);
  }

  // The sensor answers the n-th written line (1-based) with `reads`, one read each;
  // lines without an entry are not answered.
  void answer(std::map<int, std::vector<std::string>> replies) {
    // The replies are queued from within the write, after the drain that comes before it, so they
    // are not cleared as leftovers. The callback counts write calls, not requests: a line sent in
    // two pieces counts twice, and so does an inquiry that is tried twice.
    handle->on_write([this, replies = std::move(replies)](std::span<const std::uint8_t>) {
      const auto it = replies.find(++lines_written);
      if (it == replies.end()) return;
      for (const auto& r : it->second) handle->push_read_text(r);
    });
  }
};

// A bare "<OK" means success without a value, while "<OK " with the space gives an empty value;
// callers can tell the two apart. "<OKAY" is refused, so a matching beginning is not enough.
TEST_F(DeviceCommsTest, CommandReplyForms) {
  const struct {
    std::string reply;
    wire::Result<std::optional<std::string>> expected;
  } cases[] = {
      {"<OK\n", std::optional<std::string>{}},
      {"<OK \n", std::optional<std::string>("")},
      {"<OK 12\n", std::optional<std::string>("12")},
      {"<OKAY\n", wire::fail(qo_error(wire::qo::QoSensorError::CommandResponse("Invalid command response: <OKAY\n")))},
      {"<NO\n", wire::fail(qo_error(wire::qo::QoSensorError::CommandResponse("Invalid command response: <NO\n")))},
      {"^Unknown command\n",
       wire::fail(qo_error(wire::qo::QoSensorError::CommandResponse("Invalid command response: ^Unknown command\n")))},
      {"*boot\n", wire::fail(qo_error(wire::qo::QoSensorError::CommandResponse("Invalid command response: *boot\n")))},
      // An inquiry's answer is a late one, never this command's.
      {"=1\n", wire::fail(wire::VeskError::SensorReadTimeout(kReplyTimeout))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    lines_written = 0;
    answer({{1, {c.reply}}});
    EXPECT_EQ(comms->send_command(">sampler/start\n"), c.expected);
  }
  // One line per case, even for the case that times out, shows that a command is not sent a second
  // time.
  std::string all;
  for (std::size_t i = 0; i < std::size(cases); ++i) all += ">sampler/start\n";
  EXPECT_EQ(handle->written_text(), all);
  EXPECT_TRUE(comms->reply_queue().empty());
}

TEST_F(DeviceCommsTest, InquiryReplyForms) {
  const struct {
    std::string reply;
    wire::Result<std::string> expected;
  } cases[] = {
      {"=42\n", std::string("42")},
      {"=\n", std::string("")},
      {"= a b \n", std::string(" a b ")},
      // A command's answer is a late one: the inquiry goes unanswered.
      {"<OK\n", wire::fail(qo_error(wire::qo::QoSensorError::NoBytes()))},
      {"^No such thing\n",
       wire::fail(qo_error(wire::qo::QoSensorError::InquiryResponse("Invalid inquiry response: ^No such thing\n")))},
      {"*x\n", wire::fail(qo_error(wire::qo::QoSensorError::InquiryResponse("Invalid inquiry response: *x\n")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    lines_written = 0;
    answer({{1, {c.reply}}});
    EXPECT_EQ(comms->send_inquiry("?in/sampler/offsetwait\n"), c.expected);
  }
}

// The same line is written again after each time-out, and the answer to the third write is
// returned as if nothing had happened before. After 600 pauses exactly 1200 ms have passed, which
// is not yet more than the limit, so one more pause makes 1202.
TEST_F(DeviceCommsTest, InquiryAnsweredOnTheThirdAttemptAfterTwoTimeOuts) {
  answer({{3, {"=7\n"}}});
  EXPECT_EQ(comms->send_inquiry("?dev/version\n"), std::string("7"));
  EXPECT_EQ(handle->written_text(), "?dev/version\n?dev/version\n?dev/version\n");
  EXPECT_EQ(logs.messages(Level::Warn),
            (std::vector<std::string>{"For KV-BOW-1234, inquiry timed-out, retrying (attempts remaining: 2)",
                                      "For KV-BOW-1234, inquiry timed-out, retrying (attempts remaining: 1)"}));
  // Each attempt waits until more than 1200 ms have passed, in 2 ms pauses.
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"Read response failed for QoSensor (KV-BOW-1234) after 1202 ms",
                                      "Read response failed for QoSensor (KV-BOW-1234) after 1202 ms"}));
  for (auto pause : clock.sleeps()) EXPECT_EQ(pause, kReplyPollInterval);
}

// The third time-out is also logged, with 0 attempts remaining, but no fourth write follows. An
// inquiry given up this way reports NoBytes, where a command reports the read time-out.
TEST_F(DeviceCommsTest, InquiryUnansweredThreeTimesIsNoBytes) {
  EXPECT_EQ(comms->send_inquiry("?dev/version\n"), wire::fail(qo_error(wire::qo::QoSensorError::NoBytes())));
  EXPECT_EQ(logs.messages(Level::Warn).back(),
            "For KV-BOW-1234, inquiry timed-out, retrying (attempts remaining: 0)");
  EXPECT_EQ(logs.messages(Level::Warn).size(), 3u);
}

TEST_F(DeviceCommsTest, CommandTimeOutIsTheReadTimeOut) {
  EXPECT_EQ(comms->send_command(">x\n"),
            wire::fail(wire::VeskError::SensorReadTimeout(std::chrono::milliseconds(1200))));
  EXPECT_EQ(handle->written_text(), ">x\n");
}

TEST_F(DeviceCommsTest, LateReplyToAGivenUpRequestIsDiscardedNotTakenAsTheNextAnswer) {
  // The first command's reply arrives only after it was given up, just before the
  // second command; the second command must wait for its own reply.
  handle->on_write([this](std::span<const std::uint8_t> line) {
    // The character after '>' tells the two commands apart, so the first stays unanswered. The
    // empty read ahead of the reply makes the second command poll at least once more before its
    // own answer comes.
    if (line[1] == '2') {
      handle->push_read(FakeSensorHandle::Nothing{});
      handle->push_read_text("<OK second\n");
    }
  });
  EXPECT_FALSE(comms->send_command(">1\n"));
  // Queued between the two requests, so the drain before the second write meets it. Were it left
  // for the wait after that write, the second command would return "first".
  handle->push_read_text("<OK first\n");
  EXPECT_EQ(comms->send_command(">2\n"), CommandResult("second"));
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"Clearing leftover response for QoSensor (KV-BOW-1234) <OK first\n"});
}

TEST_F(DeviceCommsTest, ReplyQueuedBeforeTheRequestIsDiscarded) {
  handle->push_read_text("=stale\n");
  // The poll moves the stale reply into the reply queue. Here the leftover is already sorted when
  // the inquiry starts, and not still unread in the handle as in the test before.
  ASSERT_TRUE(comms->poll_device());
  answer({{1, {"=fresh\n"}}});
  EXPECT_EQ(comms->send_inquiry("?x\n"), std::string("fresh"));
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"Clearing leftover response for QoSensor (KV-BOW-1234) =stale\n"});
}

// The second read holds a data line, the reply and another data line at once. The reply is lifted
// out from between them, and the data line behind it must not be lost although the command is
// already answered.
TEST_F(DeviceCommsTest, DataLinesAroundTheReplyStayQueuedInOrder) {
  answer({{1, {"+d 1\n", "+d 2\n<OK\n+d 3\n"}}});
  EXPECT_EQ(comms->send_command(">x\n"), CommandResult(std::nullopt));
  ASSERT_TRUE(comms->poll_device());
  ASSERT_EQ(comms->data_line_queue().size(), 3u);
  EXPECT_EQ(comms->data_line_queue()[0].bytes, bytes("+d 1\n"));
  EXPECT_EQ(comms->data_line_queue()[1].bytes, bytes("+d 2\n"));
  EXPECT_EQ(comms->data_line_queue()[2].bytes, bytes("+d 3\n"));
}

TEST_F(DeviceCommsTest, WriteFaults) {
  // A short write is completed: the sensor sees the whole line, in order.
  handle->push_short_write(3);
  // The answer belongs to write 2 because the line goes out in two pieces: ">sa" is the first
  // write and the remaining 11 bytes are the second.
  answer({{2, {"<OK\n"}}});
  EXPECT_EQ(comms->send_command(">sampler/stop\n"), CommandResult(std::nullopt));
  EXPECT_EQ(handle->writes(), (std::vector<Bytes>{bytes(">sa"), bytes("mpler/stop\n")}));
  // The count covers the whole line, 3 + 11 = 14, and not just the last piece.
  EXPECT_TRUE(logs.contains(Level::Debug, "For KV-BOW-1234, wrote 14 bytes, command: >sampler/stop\n"));

  // Nothing written: NoBytes, and the next request goes ahead.
  handle->push_short_write(0);
  EXPECT_EQ(comms->send_command(">a\n"), wire::fail(qo_error(wire::qo::QoSensorError::NoBytes())));
  // A transport error is handed on unchanged.
  handle->push_write_error(wire::VeskError::UnknownOrOther("pipe"));
  EXPECT_EQ(comms->send_command(">a\n"), wire::fail(wire::VeskError::UnknownOrOther("pipe")));
  // The two failed commands add no entry, so the count still stands at the two pieces of the first
  // command.
  EXPECT_EQ(handle->writes().size(), 2u);
}

// If a new line were sent after the half one, the sensor would read both as one, here ">s?x". So
// once a line is stuck halfway, later requests are refused before anything is written.
TEST_F(DeviceCommsTest, HalfSentLineIsNeverFollowedByAnotherLine) {
  handle->push_short_write(2);
  // The error is queued by the first write, so it hits the second one, which tries to send the
  // rest of the line.
  handle->on_write([this](std::span<const std::uint8_t>) { handle->push_write_error(wire::VeskError::UnknownOrOther("stall")); });
  EXPECT_EQ(comms->send_command(">sampler/start\n"), wire::fail(wire::VeskError::UnknownOrOther("stall")));
  EXPECT_EQ(comms->send_inquiry("?x\n"),
            wire::fail(qo_error(wire::qo::QoSensorError::Other("An earlier command line was sent only in part"))));
  EXPECT_EQ(handle->written_text(), ">s");
}

// The failure ends the wait at once and is not turned into a time-out. One empty read costs one
// pause of 2 ms, which is the time given in the log line.
TEST_F(DeviceCommsTest, ReadFailureWhileWaitingIsReturnedAndLogged) {
  handle->on_write([this](std::span<const std::uint8_t>) {
    handle->push_read(FakeSensorHandle::Nothing{});
    handle->push_read(wire::VeskError::UnknownOrOther("Read failed"));
  });
  EXPECT_EQ(comms->send_command(">x\n"), wire::fail(wire::VeskError::UnknownOrOther("Read failed")));
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>{"Read response failed for QoSensor (KV-BOW-1234) after 2 ms"});
}

TEST_F(DeviceCommsTest, PollCountsBytesAndTreatsTimeOutAsNothing) {
  handle->push_read_text("+d 1\n<OK");
  handle->push_read(FakeSensorHandle::TimedOut{});
  handle->push_read(wire::VeskError::UnknownOrOther("gone"));
  // Counts the bytes read, not the finished lines: five for "+d 1\n" and three for "<OK". Those
  // last three have no line feed yet, so they stay in the line reader.
  EXPECT_EQ(comms->poll_device(), std::size_t{8});
  EXPECT_EQ(comms->poll_device(), std::size_t{0});
  EXPECT_EQ(comms->poll_device(), wire::fail(wire::VeskError::UnknownOrOther("gone")));
  EXPECT_EQ(comms->data_line_queue().size(), 1u);
  EXPECT_EQ(comms->line_reader().buffered(), 3u);
  EXPECT_EQ(handle->read_timeouts(), (std::vector<std::optional<util::Duration>>(3, std::nullopt)));
}

TEST_F(DeviceCommsTest, OnlyTheReadsBeforeARequestWaitBriefly) {
  // The reads are queued by the write, so the drain finds nothing and makes up the first of the
  // three reads. The wait then takes one empty read and one with the reply.
  handle->on_write([this](std::span<const std::uint8_t>) {
    handle->push_read(FakeSensorHandle::Nothing{});
    handle->push_read_text("<OK\n");
  });
  ASSERT_TRUE(comms->send_command(">x\n"));
  const auto timeouts = handle->read_timeouts();
  ASSERT_EQ(timeouts.size(), 3u);
  EXPECT_EQ(timeouts[0], std::optional<util::Duration>(std::chrono::milliseconds(1)));  // the drain before the write
  EXPECT_EQ(timeouts[1], std::nullopt);                       // the wait for the reply
  EXPECT_EQ(timeouts[2], std::nullopt);
}

// The result tells whether the sensor must be restarted. In this table that is so just for a stop
// line other than the hardware error line, even when the hardware error line comes with it.
// Replies are reported ahead of data lines, whatever order they came in.
TEST_F(DeviceCommsTest, ClearLeftovers) {
  const std::string hw(kHardwareErrorLine);
  const struct {
    std::vector<std::string> stream;
    bool restart;
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, false, {}},
      {{hw}, false, {"QoSensor (KV-BOW-1234) found string-response in the queue: '#Sampler stopped, Hardware error'"}},
      {{hw, "#Sampler stopped, overflow\n"},
       true,
       {"QoSensor (KV-BOW-1234) found string-response in the queue: '#Sampler stopped, Hardware error'",
        "QoSensor (KV-BOW-1234) found string-response in the queue: '#Sampler stopped, overflow'"}},
      {{"# stop \n", hw},
       false,
       {"QoSensor (KV-BOW-1234) found string-response in the queue: '# stop'",
        "QoSensor (KV-BOW-1234) found string-response in the queue: '#Sampler stopped, Hardware error'"}},
      {{"+d 1\n<OK\n", std::string("~\x01\x00\x00\x00\x00", 6), "+part"},
       false,
       {"Clearing leftover response for QoSensor (KV-BOW-1234) <OK\n",
        "QoSensor (KV-BOW-1234) found leftover data in the queue: '+d 1\n'",
        "QoSensor (KV-BOW-1234) found leftover data in the queue: '[126, 1, 0, 0, 0, 0]'",
        "QoSensor (KV-BOW-1234) cleared leftover bytes from line reader 5"}},
      // A stream left running: a few lines shown, the rest counted.
      {{"+0,1\n+0,2\n+0,3\n+0,4\n+0,5\n", ""},
       false,
       {"QoSensor (KV-BOW-1234) found leftover data in the queue: '+0,1\n'",
        "QoSensor (KV-BOW-1234) found leftover data in the queue: '+0,2\n'",
        "QoSensor (KV-BOW-1234) found leftover data in the queue: '+0,3\n'",
        "QoSensor (KV-BOW-1234) found 2 more lines of leftover data in the queue"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream.size());
    logs.clear();
    // All reads but the last are polled into the queues beforehand. The last stays unread in the
    // handle, so clear_leftovers must also fetch what the sensor still has waiting. Counting from
    // 1 lets the loops do nothing for an empty stream, where size() - 1 would wrap around.
    for (std::size_t i = 1; i < c.stream.size(); ++i) handle->push_read_text(c.stream[i - 1]);
    for (std::size_t i = 1; i < c.stream.size(); ++i) ASSERT_TRUE(comms->poll_device());
    if (!c.stream.empty()) handle->push_read_text(c.stream.back());
    EXPECT_EQ(comms->clear_leftovers(), c.restart);
    EXPECT_EQ(logs.messages(Level::Warn), c.warnings);
    EXPECT_TRUE(comms->data_line_queue().empty());
    EXPECT_TRUE(comms->reply_queue().empty());
    // A partial line counts as a leftover too. If "+part" stayed in the reader, its five bytes
    // would become the start of the next line read.
    EXPECT_EQ(comms->line_reader().buffered(), 0u);
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
