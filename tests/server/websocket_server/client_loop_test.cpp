/*
 * Runs handle_client, the loop that serves one websocket client, to its end on the test's own
 * thread, then checks the calls it made on a fake connection, the commands it passed on, its
 * pauses and its log. A test registers the client with ServerState, queues messages by
 * broadcasting them and scripts the connection's answers, all before run(). Whatever has to happen
 * while the loop is running is done by a function inside a scripted read. A read past the end of
 * the script ends the client, so a script of two reads gives three "read" calls. Time comes from a
 * fake clock, so limits of seconds or minutes can be checked exactly.
 */
#include "server/websocket_server/client_loop.h"

#include <gtest/gtest.h>

#include "log/record_pace.h"
#include "server/websocket_server/fake_client_connection.h"
#include "support/drain.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "wire/command.h"

namespace vesk_core::server::websocket_server {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using Status = WriteResult::Status;
using Fake = FakeClientConnection;

// Holds both ends of the two channels around the loop: messages go in through the state and the
// queue, commands come out at commands.second. The members need public access, because the lambdas
// in FailuresEndTheClient reach them through a ClientLoopTest reference, which protected access
// would not allow from a derived test class.
class ClientLoopTest : public ::testing::Test {
public:
  // Registers a copy of the sender, so the fixture keeps one of its own and can still send into
  // the queue after the client has left. The backlog is shared as well: the state counts bytes
  // into it and the loop, given the same object in run(), takes them off.
  void add_client() { state.push_client({queue.first, address, backlog}); }
  void broadcast(const std::string& text) { state.broadcast_message(Fake::message(text)); }
  // Returns only when the client has ended, so the checks after it see the final state and need no
  // synchronisation.
  void run() { handle_client(commands.first, queue.second, connection, address, state, *backlog); }
  std::vector<wire::Command> received_commands() { return vesk_test::drain(commands.second); }
  // Empties the command channel while counting, so a second call sees only commands sent since the
  // first. Use either this or received_commands() for the same run, not both.
  std::size_t stop_samplings() {
    std::size_t n = 0;
    for (const wire::Command& c : received_commands()) n += std::holds_alternative<wire::command::StopSampling>(c);
    return n;
  }

  // Declared before the state, which is constructed from it.
  vesk_test::FakeClock clock;
  ServerState state{clock};
  std::pair<util::Sender<wire::Command>, util::Receiver<wire::Command>> commands = util::channel<wire::Command>();
  std::pair<util::Sender<OutgoingMessage>, util::Receiver<OutgoingMessage>> queue =
      util::channel<OutgoingMessage>();
  Fake connection;
  platform::SocketAddress address = platform::SocketAddress::ipv4("127.0.0.1", 40000);
  std::shared_ptr<ClientBacklog> backlog = std::make_shared<ClientBacklog>();
  vesk_test::LogCapture logs;
};

TEST_F(ClientLoopTest, AMessageRefusedByTheConnectionIsOfferedAgainBeforeAnyNewerOne) {
  add_client();
  broadcast("m1");
  broadcast("m2");
  // Scripts the first write only; the writes after it, past the script's end, are taken.
  connection.write_script = {Status::BlockedNotTaken};
  connection.read_script = {Fake::nothing(), Fake::nothing()};
  run();
  EXPECT_EQ(connection.offered, (std::vector<std::string>{"m1", "m1", "m2"}));
  EXPECT_EQ(connection.taken, (std::vector<std::string>{"m1", "m2"}));
  // The refused pass waits for the connection; the pass that emptied the queue pauses
  // (its flush, then the wait) with no pass in between to find the queue empty.
  EXPECT_EQ(connection.calls, (std::vector<std::string>{"write m1", "flush", "read", "wait 10ms", "write m1",
                                                        "write m2", "flush", "read", "flush", "read"}));
  EXPECT_EQ(clock.sleeps(), std::vector<util::Duration>{10ms});
  // Both messages together are 4 bytes. The refused m1 was offered twice but may come off the
  // count only once, or the result would not be 0.
  EXPECT_EQ(backlog->queued_bytes, 0u);
}

// BlockedTaken means the connection already holds m1 although it could not send it. Offering it
// again would send it twice, so the next pass only flushes, and m2 has to wait until a flush is
// done.
TEST_F(ClientLoopTest, AMessageTakenWhileTheFlushBlocksIsNeverWrittenTwice) {
  add_client();
  broadcast("m1");
  broadcast("m2");
  connection.write_script = {Status::BlockedTaken};
  connection.flush_script = {FlushResult::Status::WouldBlock, FlushResult::Status::Done};
  connection.read_script = {Fake::nothing(), Fake::nothing(), Fake::nothing()};
  run();
  EXPECT_EQ(connection.calls, (std::vector<std::string>{"write m1", "flush", "read", "wait 10ms", "flush", "read",
                                                        "write m2", "flush", "read", "flush", "read"}));
  EXPECT_EQ(connection.taken, (std::vector<std::string>{"m1", "m2"}));
}

// What an exit waits for: a message is unwritten from its queueing until a flush of the
// connection is done, not only until the client thread takes it.
TEST_F(ClientLoopTest, AMessageIsUnwrittenUntilAFlushIsDone) {
  add_client();
  broadcast("m1");
  // The text "m1" is 2 bytes long, counted as soon as it is broadcast and before the loop has run.
  EXPECT_EQ(backlog->unwritten_bytes, 2u);
  connection.write_script = {Status::BlockedTaken};
  connection.flush_script = {FlushResult::Status::WouldBlock, FlushResult::Status::Done};
  std::vector<std::size_t> seen;
  // Runs inside a read, which follows the flush of the same pass. The first look therefore comes
  // after the blocked flush and sees 2, the second after the finished one and sees 0.
  auto look = [&] { seen.push_back(backlog->unwritten_bytes); };
  connection.read_script = {Fake::then_nothing(look), Fake::then_nothing(look)};
  run();
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 0}));
  EXPECT_EQ(backlog->queued_bytes, 0u);
}

// A busy client's commands are still read: after every pass of about 64 KiB.
TEST_F(ClientLoopTest, AWritePassTakesMessagesUpToItsBudgetAndSendsThemTogether) {
  add_client();
  // The budget is compared before a message is taken, not after: with 40 KiB written there is room
  // left, so b still goes and the pass ends at 80 KiB. The message c is left for the next pass,
  // after a read.
  for (const char c : {'a', 'b', 'c'}) broadcast(std::string(40 * 1024, c));
  connection.read_script = {Fake::nothing(), Fake::nothing()};
  run();
  std::vector<std::string> calls;
  // Seven characters are enough for "write " and the first letter of a 40 KiB message; "flush" and
  // "read" are shorter and stay whole.
  for (const auto& call : connection.calls) calls.push_back(call.substr(0, 7));
  EXPECT_EQ(calls,
            (std::vector<std::string>{"write a", "write b", "flush", "read", "write c", "flush", "read", "flush", "read"}));
  EXPECT_EQ(clock.sleeps(), std::vector<util::Duration>{10ms});  // only once the queue is empty
}

TEST_F(ClientLoopTest, IdlePassesSleep10msWhileSamplesFlowedRecentlyAnd50msOtherwise) {
  add_client();
  // Three sleeps come from four scripted reads: the pass that reads the StartSampling text goes on
  // without a pause. That command also makes the client count as recently active again, so the
  // last idle pass is back at 10 ms.
  connection.read_script = {
      Fake::nothing(),                                      // just connected: counts as recent
      Fake::then_nothing([this] { clock.advance(1200s); }),  // 1200 s without samples
      Fake::text(R"({"type":"StartSampling","sensors":[]})"),
      Fake::nothing(),
  };
  run();
  EXPECT_EQ(clock.sleeps(), (std::vector<util::Duration>{10ms, 50ms, 10ms}));
}

TEST_F(ClientLoopTest, AnEventForTheClientWakesItsConnectionWhileTheClientIsServed) {
  add_client();
  // The broadcast happens inside a read, when the loop has already gone past its writes. The wake
  // is what keeps such a message from waiting out a whole pause.
  connection.read_script = {Fake::then_nothing([this] { broadcast("m1"); }), Fake::nothing()};
  run();
  EXPECT_EQ(connection.wakes, 1);
  EXPECT_EQ(connection.taken, std::vector<std::string>{"m1"});
  // The fixture still holds both ends of the queue, so this send succeeds after the loop has
  // returned. The count must stay at 1: a wake still tied to the queue would reach for a
  // connection that is no longer served.
  ASSERT_TRUE(queue.first.send(Fake::message("late")));
  EXPECT_EQ(connection.wakes, 1);
}

TEST_F(ClientLoopTest, CommandsArePassedOnAndBadMessagesOnlyLogged) {
  add_client();
  const std::string stop = R"({"type":"StopSampling"})";
  // Text and binary frames are parsed alike, so the same JSON gives a StopSampling from both.
  // Neither the faulty messages nor the close message stops the loop; the script's end does.
  connection.read_script = {
      Fake::text(stop),
      Fake::incoming(IncomingMessage::Kind::Binary, stop),
      Fake::incoming(IncomingMessage::Kind::Binary, "\xff\xfe"),
      Fake::text("not json"),
      Fake::text(R"({"type":"AnalogOutSamples","serial_number":"S","channel":1,"samples":[1,2],"samples_generation":3})"),
      Fake::incoming(IncomingMessage::Kind::Ping, "hello"),
      Fake::incoming(IncomingMessage::Kind::Pong, "\x01\xff"),
      Fake::incoming(IncomingMessage::Kind::Close, ""),
  };
  run();
  const auto received = received_commands();
  ASSERT_EQ(received.size(), 4u);  // two StopSampling, AnalogOutSamples, and the one of the leaving client
  EXPECT_TRUE(std::holds_alternative<wire::command::StopSampling>(received[0]));
  EXPECT_TRUE(std::holds_alternative<wire::command::StopSampling>(received[1]));
  EXPECT_TRUE(std::holds_alternative<wire::command::AnalogOutSamples>(received[2]));
  EXPECT_TRUE(std::holds_alternative<wire::command::StopSampling>(received[3]));

  const auto infos = logs.messages(Level::Info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Received command from client: StopSampling"), 2);
  // The samples command was passed on, as received[2] shows, but leaves no record at Info level.
  for (const auto& info : infos) EXPECT_EQ(info.find("AnalogOutSamples"), std::string::npos) << info;
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  // The bytes ff fe fail as UTF-8 before any JSON is parsed, so this fault has a text of its own,
  // unlike that of "not json".
  EXPECT_EQ(errors[0], "Unable to parse command UTF-8 encoding error");
  EXPECT_TRUE(errors[1].starts_with("Unable to parse command ")) << errors[1];
  // The ping's payload is readable and is quoted. The pong's contains ff, which is never valid in
  // UTF-8, so only its length is given.
  EXPECT_EQ(logs.messages(Level::Warn), (std::vector<std::string>{"Received unknown message (content: hello)",
                                                                    "Received unknown message (content: Binary Data<length=2>)"}));
  EXPECT_TRUE(logs.contains(Level::Info, "Received close message"));
}

// While a flush is blocked the loop waits on the connection, not on the clock, yet picks the same
// lengths as for idle passes: 10 ms at first, 50 ms once 1200 s have gone by without samples. The
// fifth flush is past its script and succeeds, and the read after it ends the client.
TEST_F(ClientLoopTest, AClientThatTakesNothingIsWaitedForAtThePacingOfIdlePasses) {
  add_client();
  broadcast("m1");
  connection.write_script = {Status::BlockedTaken};
  connection.flush_script.assign(4, FlushResult::Status::WouldBlock);
  connection.read_script = {Fake::nothing(), Fake::then_nothing([this] { clock.advance(1200s); }), Fake::nothing(),
                            Fake::nothing()};
  run();
  EXPECT_EQ(connection.calls, (std::vector<std::string>{"write m1", "flush", "read", "wait 10ms", "flush", "read",
                                                        "wait 50ms", "flush", "read", "wait 50ms", "flush", "read",
                                                        "wait 50ms", "flush", "read"}));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(ClientLoopTest, FaultyAndControlMessagesLogAtMostTenRecordsASecond) {
  add_client();
  const std::string stop = R"({"type":"StopSampling"})";
  // With the messages below this makes 12 pings, 3 parse faults, 1 UTF-8 fault and 1 pong, 17
  // records in one second. Ten are written and the other 7 counted, whatever their level, as they
  // share one limit.
  for (int i = 0; i < 12; ++i) connection.read_script.push_back(Fake::incoming(IncomingMessage::Kind::Ping, "p"));
  for (int i = 0; i < 3; ++i) connection.read_script.push_back(Fake::text("not json"));
  connection.read_script.push_back(Fake::incoming(IncomingMessage::Kind::Binary, "\xff"));
  connection.read_script.push_back(Fake::incoming(IncomingMessage::Kind::Pong, ""));
  connection.read_script.push_back(Fake::text(stop));  // accepted commands are always logged
  connection.read_script.push_back(Fake::nothing());   // within the second: nothing reported yet
  // Moves into the next second, where the 7 held back records are reported and the next fault is
  // logged again.
  connection.read_script.push_back(Fake::then_nothing([this] { clock.advance(1s); }));
  connection.read_script.push_back(Fake::text("not json"));
  run();
  const auto warns = logs.messages(Level::Warn);
  ASSERT_EQ(warns.size(), 11u);
  EXPECT_EQ(std::count(warns.begin(), warns.end(), "Received unknown message (content: p)"), 10);
  EXPECT_EQ(warns[10], "Suppressed 7 log records of faulty or control messages from client 127.0.0.1:40000");
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);  // the parse fault of the next second
  EXPECT_TRUE(errors[0].starts_with("Unable to parse command expected ident")) << errors[0];
  EXPECT_TRUE(logs.contains(Level::Info, "Received command from client: StopSampling"));
  EXPECT_EQ(received_commands().size(), 2u);  // the StopSampling and the one of the leaving client
}

// One client's command records: a burst is written up to 512 KiB of log lines (the
// text and 128 bytes for the rest of each line) a minute, the rest only counted, in one
// line once its minute is over or the client leaves. Every command is passed on.
TEST_F(ClientLoopTest, ClientCommandRecordsAddAtMost512KiBAMinuteAndOneLineCountsTheRest) {
  add_client();
  const std::string version = R"({"type":"VeskVersion"})";
  const std::string version_text = "INFO Received command from client: VeskVersion";
  // Taking off the 5 characters of "INFO " leaves a text of 41 bytes. With 128 for the rest of the
  // line a record costs 169, and 524288 / 169 gives 3102 whole records a minute.
  const std::size_t per_minute = 512 * 1024 / (version_text.size() - 5 + logger::kLineBytesBesideText);
  const auto counted = [](int n) {
    return fmt::format("WARN Suppressed {} log records of commands from client 127.0.0.1:40000", n);
  };
  std::string sensors;  // 1500 long serial numbers: a record of some 400 kB
  for (int i = 0; i < 1500; ++i) {
    sensors += fmt::format(R"({}{{"serial_number":"{}","sample_period_us":1000}})", i ? "," : "", std::string(300, 'S'));
  }
  const std::string start = R"({"type":"StartSampling","sensors":[)" + sensors + "]}";
  // The last 5 of these no longer fit. With the one sent after 59 s they make the 6 that the first
  // counting line reports.
  for (std::size_t i = 0; i < per_minute + 5; ++i) connection.read_script.push_back(Fake::text(version));
  connection.read_script.push_back(Fake::then_nothing([this] { clock.advance(59s); }));
  connection.read_script.push_back(Fake::text(version));  // within the minute: only counted
  connection.read_script.push_back(Fake::then_nothing([this] { clock.advance(1s); }));
  for (int i = 0; i < 3; ++i) connection.read_script.push_back(Fake::text(version));  // the next minute's
  // A record larger than what is left of the minute is held back; a small one after it still fits.
  connection.read_script.push_back(Fake::text(start));
  // The first large record took most of this minute's bytes, so the second does not fit and is
  // counted alone. It uses up nothing, which leaves room for the short record that follows.
  connection.read_script.push_back(Fake::text(start));
  connection.read_script.push_back(Fake::text(version));
  run();

  // Commands held back from the log are included here: pacing must never decide what reaches the
  // handler.
  EXPECT_EQ(received_commands().size(), per_minute + 5 + 1 + 3 + 2 + 1 + 1);  // and the leaving client's stop
  std::vector<std::string> paced;
  // Keeps the order of the paced records and drops unrelated lines such as the disconnect. The
  // long StartSampling lines are shortened to one word to keep the comparison readable.
  for (const std::string& line : logs.lines()) {
    if (line == version_text || line.find("Suppressed") != std::string::npos) paced.push_back(line);
    if (line.starts_with("INFO Received command from client: StartSampling")) paced.push_back("start");
  }
  std::vector<std::string> expected(per_minute, version_text);
  expected.push_back(counted(6));
  expected.insert(expected.end(), 3, version_text);
  expected.push_back("start");
  expected.push_back(version_text);
  // No further minute begins in the script, so this count is written because the client leaves.
  expected.push_back(counted(1));
  EXPECT_EQ(paced, expected);
}

// Each client has a budget of its own: one that used its minute's up does not silence another.
TEST_F(ClientLoopTest, EachClientsCommandRecordsArePacedApart) {
  add_client();
  const std::string version = R"({"type":"VeskVersion"})";
  // Of 4000 records 3102 fit, at 41 bytes of text each, so 898 are reported as suppressed when the
  // client leaves.
  for (int i = 0; i < 4000; ++i) connection.read_script.push_back(Fake::text(version));
  run();
  ASSERT_TRUE(logs.contains(Level::Warn, fmt::format("Suppressed {} log records of commands from client 127.0.0.1:40000",
                                                     4000 - 512 * 1024 / (41 + logger::kLineBytesBesideText))));
  logs.clear();
  // Both add_client() and run() read this member, so the second run serves a different client. The
  // clock has not moved since the first run: a budget shared between clients would still be used
  // up here.
  address = platform::SocketAddress::ipv4("127.0.0.1", 40001);
  add_client();
  connection.read_script = {Fake::text(version)};
  run();
  EXPECT_TRUE(logs.contains(Level::Info, "Received command from client: VeskVersion"));
  for (const std::string& warn : logs.messages(Level::Warn)) EXPECT_EQ(warn.find("Suppressed"), std::string::npos);
}

TEST_F(ClientLoopTest, RunningOutOfMemoryEndsOnlyThatClient) {
  add_client();
  // The return type has to be spelled out, because a lambda that only throws would be deduced to
  // return void.
  connection.read_script = {[]() -> ReadResult { throw std::bad_alloc(); }};
  // The exception must not leave handle_client. The client is still removed from the state, and as
  // the last one it still asks for sampling to stop.
  run();
  EXPECT_TRUE(logs.contains(Level::Error, "Out of memory while serving client 127.0.0.1:40000, disconnecting"));
  EXPECT_EQ(state.active_client_count(), 0u);
  EXPECT_EQ(stop_samplings(), 1u);
}

TEST_F(ClientLoopTest, OnlyTheLastClientToLeaveAsksForSamplingToStop) {
  add_client();
  const auto other = platform::SocketAddress::ipv4("127.0.0.1", 40001);
  auto [other_queue, other_receiver] = util::channel<OutgoingMessage>();
  // This client is registered but never served; it only keeps the count of active clients above
  // zero when the first one leaves.
  state.push_client({other_queue, other, std::make_shared<ClientBacklog>()});
  run();
  EXPECT_EQ(stop_samplings(), 0u);
  EXPECT_TRUE(logs.contains(Level::Info, "Received DISCONNECT for addr: 127.0.0.1:40000"));
  EXPECT_TRUE(logs.contains(Level::Info, "Active connections still exist: (#conn = 1)"));
  EXPECT_EQ(state.active_client_count(), 1u);

  // Removed directly in the state and not by a loop, so no StopSampling is sent for it and the one
  // counted below comes from the second run.
  state.remove_client(other);
  add_client();
  run();
  EXPECT_EQ(stop_samplings(), 1u);
  EXPECT_TRUE(logs.contains(Level::Info, "No active clients/websockets"));
  EXPECT_EQ(state.active_client_count(), 0u);
}

TEST_F(ClientLoopTest, FailuresEndTheClient) {
  struct Case {
    std::string name;
    // Called after the client has been added, because a broadcast reaches only clients that are
    // already registered.
    std::function<void(ClientLoopTest&)> arrange;
    Level level;
    std::string message;
  } cases[] = {
      {"write fails", [](ClientLoopTest& t) { t.broadcast("m1"); t.connection.write_script = {Status::Failed}; },
       Level::Warn, "Received send error: ConnectionReset, disconnecting ..."},
      {"flush fails", [](ClientLoopTest& t) {
         t.broadcast("m1");
         t.connection.write_script = {Status::BlockedTaken};
         t.connection.flush_script = {FlushResult::Status::Failed};
         t.connection.read_script = {Fake::nothing(), Fake::nothing()};
       }, Level::Warn, "Received send error: ConnectionReset, disconnecting ..."},
      {"write fails after the client's close", [](ClientLoopTest& t) {
         // The close message alone does not end the loop: the next read queues m1, and the pass
         // after that fails to write it. Since the peer had announced its leaving, the failure is
         // logged at Info instead of Warn.
         t.connection.read_script = {Fake::incoming(IncomingMessage::Kind::Close, ""),
                                     Fake::then_nothing([&t] { t.broadcast("m1"); })};
         t.connection.write_script = {Status::Failed};
       }, Level::Info, "Received send error: ConnectionReset, disconnecting ..."},
      {"read fails", [](ClientLoopTest& t) { t.connection.read_script = {Fake::fails("Protocol(ResetWithoutClosingHandshake)")}; },
       Level::Error, "Read message failed: Protocol(ResetWithoutClosingHandshake)"},
      {"command handler gone", [](ClientLoopTest& t) {
         // Replacing the receiver drops the handler's end of the channel, so passing the command
         // on fails.
         t.commands.second = util::Receiver<wire::Command>();
         t.connection.read_script = {Fake::text(R"({"type":"StopSampling"})"), Fake::nothing()};
       }, Level::Error, "Unable to send command SendError { .. }"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    // Clears the scripts and recorded calls of the previous case. The command channel is made anew
    // as well, since a case may have dropped its receiver.
    connection = Fake();
    commands = util::channel<wire::Command>();
    add_client();
    c.arrange(*this);
    run();
    EXPECT_TRUE(logs.contains(c.level, c.message)) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    if (c.level == Level::Info) {
      EXPECT_TRUE(logs.messages(Level::Warn).empty());
    }
    EXPECT_EQ(state.active_client_count(), 0u);
  }
}

// A close frame of ours (a text that ended inside a character) waits for the peer's
// answer, on the service's clock: the client is dropped once 2 s have passed, not before.
TEST_F(ClientLoopTest, AnUnansweredCloseOfOursEndsTheClientAfterTwoSeconds) {
  add_client();
  // Set during a read, so the client is already being served when the wait for the peer's answer
  // begins.
  connection.read_script.push_back(Fake::then_nothing([this] { connection.awaiting_close = true; }));
  for (int i = 0; i < 300; ++i) connection.read_script.push_back(Fake::nothing());
  const util::Instant start = clock.now();
  run();
  EXPECT_EQ(clock.now() - start, 2s);  // 200 waits of 10 ms between passes
  // The first read, at 0 ms, sets the flag. One further read follows each 10 ms pause up to 2000
  // ms, which uses 200 of the 300. The remaining 100 show that the time limit ended the client and
  // not the end of the script.
  EXPECT_EQ(connection.read_script.size(), 100u);
  EXPECT_TRUE(logs.contains(Level::Info, "Received DISCONNECT for addr: 127.0.0.1:40000"));
}

// The service's end: what was queued before it is written and flushed, then the close
// frame goes out; the peer's answer (the script's end) ends the client, in silence: the
// exit's record stays the log's last, and no command goes to the ending handler.
TEST_F(ClientLoopTest, AtTheServicesEndTheQueuedEventsGoOutThenACloseWithGoingAway) {
  state.push_client({std::move(queue.first), address, backlog});  // the queue's only sender, as served
  broadcast("m1");
  broadcast("m2");
  // Messages queued earlier can still be received after this. The broadcast that follows finds no
  // open queue, so "late" is never offered.
  state.end_client_queues();
  broadcast("late");
  // Blocks the flush after both writes. The close frame may go out only once a later flush is
  // done, or it would overtake the end of m2; hence the wait and the second flush ahead of "close
  // 1001".
  connection.flush_script = {FlushResult::Status::WouldBlock};
  connection.read_script = {Fake::nothing(), Fake::nothing(), Fake::nothing()};
  run();
  EXPECT_EQ(connection.calls, (std::vector<std::string>{"write m1", "write m2", "flush", "read", "wait 10ms", "flush",
                                                        "read", "close 1001", "flush", "read", "read"}));
  EXPECT_EQ(connection.offered, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{});
  EXPECT_EQ(state.active_client_count(), 0u);
  EXPECT_TRUE(received_commands().empty());
}

// A client that connects while the service ends is closed at once; one whose close is
// never answered is dropped after 2 s (the end itself waits less, see close_clients).
TEST_F(ClientLoopTest, AClientOfTheEndingServiceIsClosedAtOnceAndDroppedIfItNeverAnswers) {
  // The order matters: the queues end first, so the client is added to a state that is already
  // ending and its loop starts with nothing to write.
  state.end_client_queues();
  state.push_client({std::move(queue.first), address, backlog});
  for (int i = 0; i < 300; ++i) connection.read_script.push_back(Fake::nothing());
  const util::Instant start = clock.now();
  run();
  EXPECT_EQ(std::vector<std::string>(connection.calls.begin(), connection.calls.begin() + 3),
            (std::vector<std::string>{"close 1001", "flush", "read"}));
  EXPECT_EQ(clock.now() - start, 2s);
  EXPECT_EQ(state.active_client_count(), 0u);
}

TEST_F(ClientLoopTest, AClientThatStopsReadingIsDisconnectedAndOthersAreNot) {
  // The second argument limits how many bytes may stay queued for one client, here 10.
  ServerState small{clock, 10};
  auto [reader_queue, reader_receiver] = util::channel<OutgoingMessage>();
  auto reader_backlog = std::make_shared<ClientBacklog>();
  const auto reader = platform::SocketAddress::ipv4("127.0.0.1", 40002);
  small.push_client({queue.first, address, backlog});
  small.push_client({reader_queue, reader, reader_backlog});
  // Each text is 8 bytes. The silent client holds 8 after the first, and the second would make 16,
  // over the limit of 10, so it is dropped with 8 still queued. The reader is brought back to 0
  // after every broadcast and never exceeds 8.
  for (const char* text : {"12345678", "abcdefgh", "ABCDEFGH"}) {
    small.broadcast_message(Fake::message(text));
    while (auto taken = reader_receiver.try_recv()) reader_backlog->queued_bytes -= taken->size();
  }
  EXPECT_TRUE(backlog->overflowed);
  EXPECT_FALSE(reader_backlog->overflowed);
  EXPECT_EQ(small.active_client_count(), 1u);
  // There is one warning for three broadcasts: the client is removed at the second, so the third
  // no longer concerns it.
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"Client 127.0.0.1:40000 is not reading its events (8 bytes queued), disconnecting"});

  connection.read_script = {Fake::nothing()};
  // The loop starts after the overflow was marked, finds the flag in the backlog and ends at once,
  // leaving the scripted read unused.
  handle_client(commands.first, queue.second, connection, address, small, *backlog);
  EXPECT_TRUE(connection.calls.empty());  // ended before touching the connection
  EXPECT_EQ(stop_samplings(), 0u);        // the reader is still there
}

}  // namespace
}  // namespace vesk_core::server::websocket_server
