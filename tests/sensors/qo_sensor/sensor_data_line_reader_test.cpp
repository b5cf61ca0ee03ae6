/*
 * Feeds bytes to a sensor line reader the way transfers deliver them, and checks the units that
 * come out, the log lines written and the bytes still held back. Small builders make text lines,
 * binary frames and expected items, and a fixture gives its tests a reader, a fake clock and a log
 * capture. The tests go from whole units to split ones, then to a full or wrapped ring, then to
 * the search for a trusted unit after lost bytes. The reader keeps state between reads, so the
 * order of feeds and clock steps inside a test is part of what is checked.
 */
#include "sensors/qo_sensor/sensor_data_line_reader.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using logger::Level;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kReaderSerial = "KV-BOW-1234";

// Copies character by character, so "\xff" becomes the byte 255. A literal passed here ends at its
// first zero byte, which is why binary units are built with frame() instead.
Bytes bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A binary frame of version 1 on channel 2 with the given samples (little-endian).
Bytes frame(const std::vector<std::uint16_t>& samples) {
  // Six header bytes, the last two being the sample count, low byte first. With ten samples the
  // fifth byte is 10, the same value as a newline; several tests below rest on that.
  Bytes b{'~', 1, 2, 0, static_cast<std::uint8_t>(samples.size()),
          static_cast<std::uint8_t>(samples.size() >> 8)};
  for (std::uint16_t s : samples) {
    // The cast keeps the low eight bits: the sample 0x0A01 goes out as 1, then 10.
    b.push_back(static_cast<std::uint8_t>(s));
    b.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Going through ReaderItem lets one EXPECT_EQ compare the unit's type, its kind and its bytes
// together.
ReaderItem data(DataLineKind kind, const Bytes& b) { return DataLine{kind, b}; }
ReaderItem reply(ResponseKind kind, std::string_view text) { return ReplyLine{kind, bytes(text)}; }

struct ReaderTest : ::testing::Test {
  // Declared before the reader, which is handed the clock in its own initialiser; members are
  // built in this order.
  vesk_test::FakeClock clock;
  SensorDataLineReader reader{kLineReaderCapacity, clock};
  vesk_test::LogCapture logs;

  // One call stands for one transfer. What a call leaves unfinished stays in the fixture's reader
  // and is completed by the next call.
  std::vector<ReaderItem> feed(const Bytes& b) { return reader.read_lines(kReaderSerial, b); }
};

// Each case is one whole line. The "Serial overrun error!" and "Sx" cases show that the overrun
// reply is matched on the whole line, since a further character or another text behind the S gives
// unknown data without a log line. The last case keeps the raw byte 0xFF in the unit, while its
// log message shows the replacement character.
TEST_F(ReaderTest, SortsEachUnitByItsFirstByteAndLogsAsItsKindSays) {
  const struct {
    std::string_view line;
    ReaderItem expected;
    // Empty means that no log line at all may appear, not that the level is left unchecked.
    std::optional<Level> level;
    std::string_view message;
  } cases[] = {
      {"+d 1 2\n", data(DataLineKind::TextSamples, bytes("+d 1 2\n")), {}, ""},
      {"@old\n", data(DataLineKind::OldFormatData, bytes("@old\n")), Level::Debug, "QoSensor (KV-BOW-1234) @old\n"},
      {"#Sampler stopped\n", data(DataLineKind::SamplerStopped, bytes("#Sampler stopped\n")), Level::Debug,
       "QoSensor (KV-BOW-1234) #Sampler stopped\n"},
      {"&tInStart\n", data(DataLineKind::AsyncEvent, bytes("&tInStart\n")), Level::Debug,
       "QoSensor (KV-BOW-1234) &tInStart\n"},
      {"<OK\n", reply(ResponseKind::Command, "<OK\n"), Level::Debug, "QoSensor (KV-BOW-1234) <OK\n"},
      {"=42\n", reply(ResponseKind::Inquiry, "=42\n"), Level::Debug, "QoSensor (KV-BOW-1234) =42\n"},
      {"*ok\n", reply(ResponseKind::BootLoader, "*ok\n"), Level::Debug, "QoSensor (KV-BOW-1234) *ok\n"},
      {"^Bad\n", reply(ResponseKind::DeviceError, "^Bad\n"), Level::Error, "QoSensor (KV-BOW-1234) ^Bad\n"},
      {"Serial overrun error\n", reply(ResponseKind::SerialOverrun, "Serial overrun error\n"), Level::Warn,
       "QoSensor (KV-BOW-1234) Serial overrun error\n"},
      {"Serial overrun error!\n", data(DataLineKind::UnknownData, bytes("Serial overrun error!\n")), {}, ""},
      {"Sx\n", data(DataLineKind::UnknownData, bytes("Sx\n")), {}, ""},
      {"\n", data(DataLineKind::UnknownData, bytes("\n")), Level::Error, "QoSensor (KV-BOW-1234) Unknown data line \n"},
      {"7\xff\n", data(DataLineKind::UnknownData, bytes("7\xff\n")), Level::Error,
       "QoSensor (KV-BOW-1234) Unknown data line 7\xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Lines captured for the previous case would otherwise be counted in this one.
    logs.clear();
    clock.advance(std::chrono::seconds(1));  // past the one-a-second limit of repeated lines
    const auto items = feed(bytes(c.line));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], c.expected);
    const auto lines = logs.records();
    if (c.level) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, *c.level);
      EXPECT_EQ(lines[0].message, c.message);
      EXPECT_EQ(lines[0].target, "vesk_core::sensors::qo_sensor::sensor_data_line_reader");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // A whole line leaves nothing behind, so the next case starts on an empty buffer.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// The frame is 6 + 4 * 2 = 14 bytes and the reply 4, so the cuts run from 1 to 17. At cut 13 the
// first read gives nothing; at cut 14 it gives the frame, and up to cut 17 the reply still lacks
// its newline and comes with the second read.
TEST_F(ReaderTest, FrameSplitAtEveryPositionComesOutOnceWholeWithNewlinesInItsSamples) {
  // Samples holding 0x0A in either byte, then a line right behind the frame.
  const Bytes f = frame({0x0A0A, 0x000A, 0x0A00, 0x7E7E});
  const Bytes stream = join({f, bytes("<OK\n")});
  // The same reader serves every cut, so a byte left over from one pass would spoil the next.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const auto first = feed(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    const auto second = feed(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
    std::vector<ReaderItem> all = first;
    all.insert(all.end(), second.begin(), second.end());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], data(DataLineKind::BinSamples, f));
    EXPECT_EQ(all[1], reply(ResponseKind::Command, "<OK\n"));
    // The frame appears only once its last byte is there.
    EXPECT_EQ(first.size(), cut >= f.size() ? 1u : 0u);
  }
}

TEST_F(ReaderTest, FrameByteByByteAndEmptyFrame) {
  const Bytes f = frame({1, 2, 3});
  // Three samples make 12 bytes; the first 11 are fed singly and must give nothing, although the
  // count is known from the sixth byte on.
  for (std::size_t i = 0; i + 1 < f.size(); ++i) EXPECT_TRUE(feed({f[i]}).empty()) << i;
  EXPECT_EQ(feed({f.back()}), std::vector<ReaderItem>{data(DataLineKind::BinSamples, f)});

  const Bytes empty = frame({});
  // A count of zero can be trusted only when both of its bytes are there, so five bytes give
  // nothing and the sixth completes the frame.
  EXPECT_TRUE(feed(Bytes(empty.begin(), empty.begin() + 5)).empty());
  EXPECT_EQ(feed({empty[5]}), std::vector<ReaderItem>{data(DataLineKind::BinSamples, empty)});
  EXPECT_EQ(empty.size(), 6u);
}

TEST_F(ReaderTest, RepliesInOneReadKeepTheirOrderAndASplitReplyComesAfterItsEnd) {
  EXPECT_EQ(feed(bytes("<OK\n=7\n")),
            (std::vector<ReaderItem>{reply(ResponseKind::Command, "<OK\n"), reply(ResponseKind::Inquiry, "=7\n")}));
  EXPECT_TRUE(feed(bytes("<OK 1")).empty());
  // The five bytes of "<OK 1" wait in the ring until the newline comes with the next read.
  EXPECT_EQ(reader.buffered(), 5u);
  EXPECT_EQ(feed(bytes("2\n")), std::vector<ReaderItem>{reply(ResponseKind::Command, "<OK 12\n")});
}

TEST_F(ReaderTest, OverflowKeepsTheNewestBytesAndWarnsAtMostOnceASecondWithTheCount) {
  // 40000 bytes into a ring of 32768 leave 40000 - 32768 = 7232 that have no room. No newline is
  // among them, so no unit comes out.
  const Bytes filler(40000, 'x');
  EXPECT_TRUE(feed(filler).empty());
  EXPECT_EQ(reader.buffered(), kLineReaderCapacity);
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{"QoSensor (KV-BOW-1234) line reader full, dropped 7232 bytes"});

  // Within the second: counted, not logged.
  feed(Bytes(100, 'y'));
  clock.advance(std::chrono::milliseconds(999));
  // Together with the 100 bytes before it, 150 dropped bytes are now counted but not yet told.
  feed(Bytes(50, 'y'));
  EXPECT_EQ(logs.messages(Level::Warn).size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  // Exactly one second after the first warning the limit is over, and the new message carries 100
  // + 50 + 10 = 160 bytes, not just the last ten.
  feed(Bytes(10, 'y'));
  EXPECT_EQ(logs.messages(Level::Warn).back(), "QoSensor (KV-BOW-1234) line reader full, dropped 160 bytes");
  EXPECT_EQ(reader.dropped_total(), 7232u + 160u);

  // The kept bytes are the newest: the line ends with what came last.
  const auto items = feed(bytes("\n"));
  ASSERT_EQ(items.size(), 1u);
  const Bytes& line = std::get<DataLine>(items[0]).bytes;
  // The ring was full when the newline arrived, so one more old byte made room for it and the line
  // is as long as the ring.
  EXPECT_EQ(line.size(), kLineReaderCapacity);
  EXPECT_EQ(std::string(line.end() - 161, line.end()), std::string(160, 'y') + "\n");
}

// The ring has 16 places. The first line takes 12, so "+abcdef" lies at 12 to 15 and 0 to 2, and
// its newline arrives at 5. The front is then at 6, and the 12-byte frame runs from 6 to 15 and on
// through 0 and 1, with newline values on both sides of the wrap.
TEST_F(ReaderTest, NewlineAcrossTheRingsWrapIsFound) {
  SensorDataLineReader small(16, clock);
  EXPECT_EQ(small.read_lines(kReaderSerial, bytes("+0123456789\n")).size(), 1u);  // front moves to 12
  EXPECT_TRUE(small.read_lines(kReaderSerial, bytes("+abcdef")).empty());       // wraps at 16
  EXPECT_EQ(small.read_lines(kReaderSerial, bytes("gh\n")),
            std::vector<ReaderItem>{data(DataLineKind::TextSamples, bytes("+abcdefgh\n"))});
  // A frame across the wrap as well.
  const Bytes f = frame({0x0A0A, 5, 0x0A0A});
  EXPECT_EQ(small.read_lines(kReaderSerial, f), std::vector<ReaderItem>{data(DataLineKind::BinSamples, f)});
}

TEST_F(ReaderTest, FrameThatCanNeverFitIsDroppedAtItsHeaderInsteadOfBlocking) {
  // 6 + 2 * 16382 = 32770 bytes: more than the ring holds.
  Bytes huge{'~', 1, 2, 0, 0xFE, 0x3F};
  // The reply comes right behind the header. A reader waiting for the announced 32770 bytes would
  // hold it back for good; with the header dropped it comes out at once.
  const auto items = feed(join({huge, bytes("<OK\n")}));
  EXPECT_EQ(items, std::vector<ReaderItem>{reply(ResponseKind::Command, "<OK\n")});
  EXPECT_EQ(logs.messages(Level::Warn),
            std::vector<std::string>{
                "QoSensor (KV-BOW-1234) binary frame of 16382 samples cannot fit the line reader, header dropped"});

  // The largest frame that fits still comes out whole.
  const Bytes largest = frame(std::vector<std::uint16_t>(16381, 0x0A0A));
  // 6 + 2 * 16381 = 32768, which fills the ring to the last byte.
  ASSERT_EQ(largest.size(), kLineReaderCapacity);
  EXPECT_EQ(feed(largest), std::vector<ReaderItem>{data(DataLineKind::BinSamples, largest)});
}

TEST_F(ReaderTest, ClearDropsPartialUnits) {
  feed(bytes("+partial"));
  // The number returned is that of the bytes thrown away, here the eight of "+partial"; a second
  // call finds none. Clearing starts no search, so the reply after it is taken at once.
  EXPECT_EQ(reader.clear(), 8u);
  EXPECT_EQ(reader.clear(), 0u);
  EXPECT_EQ(feed(bytes("<OK\n")), std::vector<ReaderItem>{reply(ResponseKind::Command, "<OK\n")});
}

// The units the reader gives for `before`, a lost transfer, then each piece of `after`.
std::vector<ReaderItem> across_a_gap(SensorDataLineReader& reader, const Bytes& before, std::size_t partial,
                                     const std::vector<Bytes>& after) {
  auto items = reader.read_lines(kReaderSerial, before);
  // The loss is reported between two reads and returns how many bytes of an unfinished unit were
  // thrown away with it.
  EXPECT_EQ(reader.lose_transfer(), partial);
  for (const Bytes& piece : after) {
    for (auto& item : reader.read_lines(kReaderSerial, piece)) items.push_back(std::move(item));
  }
  return items;
}

// In the look-alike case the samples 0x017E, 0x0002, 0x0003 lie in memory as 7E 01 02 00 03 00, a
// full header for three samples. Taken as a frame, it would swallow the first six bytes of f2 and
// end inside f2's samples, where no header stands, so it is passed over. The frame f2 is followed
// by the header of f3 and is accepted.
TEST_F(ReaderTest, AfterALostTransferNoUnitIsMadeOfBytesFromBothSidesOfTheGap) {
  const Bytes f0 = frame({0, 1, 2}), f1 = frame({3, 4, 5}), f2 = frame({6, 7, 8}), f3 = frame({9, 10, 11});
  // Samples that look like a frame header of the same size: only the next header confirms.
  const Bytes lookalike = frame({0x017E, 0x0002, 0x0003});
  // Frames of 10 samples: their headers carry a newline.
  const Bytes ten0 = frame({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), ten1 = frame({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}),
              ten2 = frame({20, 21, 22, 23, 24, 25, 26, 27, 28, 29});
  const struct {
    const char* what;
    Bytes before;
    // Bytes of the cut unit held when the transfer is lost: after "+0,30\n+0,31" the first line is
    // already out and 5 remain.
    std::size_t partial;
    // Each element is a read of its own, so a case can split the bytes behind the gap as well.
    std::vector<Bytes> after;
    std::vector<ReaderItem> expected;
  } cases[] = {
      {"text: the line's end after the gap is dropped with it", bytes("+0,30\n+0,31"), 5,
       {bytes("33\n+0,34\n+0,35\n")},
       {data(DataLineKind::TextSamples, bytes("+0,30\n")), data(DataLineKind::TextSamples, bytes("+0,34\n")),
        data(DataLineKind::TextSamples, bytes("+0,35\n"))}},
      {"text: the rest is searched for a newline over several reads", bytes("+0,31"), 5,
       {bytes("3"), bytes("3"), bytes("\n<OK\n")}, {reply(ResponseKind::Command, "<OK\n")}},
      {"text: a gap at a line's end costs the next line", bytes("+0,30\n"), 0, {bytes("+0,32\n+0,33\n")},
       {data(DataLineKind::TextSamples, bytes("+0,30\n")), data(DataLineKind::TextSamples, bytes("+0,33\n"))}},
      {"binary: the first frame confirmed by the next header", join({f0, Bytes(f1.begin(), f1.begin() + 9)}), 9,
       {Bytes(f2.begin() + 4, f2.end()), f3, Bytes(f0.begin(), f0.begin() + 2)},
       {data(DataLineKind::BinSamples, f0), data(DataLineKind::BinSamples, f3)}},
      {"binary: sample bytes that look like a header are not trusted", join({f0, Bytes(f1.begin(), f1.begin() + 3)}), 3,
       {Bytes(lookalike.begin() + 1, lookalike.end()), join({f2, f3, Bytes(f0.begin(), f0.begin() + 2)})},
       {data(DataLineKind::BinSamples, f0), data(DataLineKind::BinSamples, f2), data(DataLineKind::BinSamples, f3)}},
      // Before a stream's first sample line or frame its kind is not known.
      {"before the first frame: the newline in a 10-sample header ends no line", bytes("<OK\n&tInSt"), 6,
       {bytes("art 5\n"), Bytes(ten0.begin(), ten0.begin() + 4), Bytes(ten0.begin() + 4, ten0.end()), ten1, ten2},
       {reply(ResponseKind::Command, "<OK\n"), data(DataLineKind::BinSamples, ten0), data(DataLineKind::BinSamples, ten1),
        data(DataLineKind::BinSamples, ten2)}},
      {"before the first frame: a gap inside it", join({bytes("&tInStart 5\n"), Bytes(ten0.begin(), ten0.begin() + 9)}),
       9, {Bytes(ten0.begin() + 19, ten0.end()), ten1, ten2},
       {data(DataLineKind::AsyncEvent, bytes("&tInStart 5\n")), data(DataLineKind::BinSamples, ten1),
        data(DataLineKind::BinSamples, ten2)}},
      {"before the first line: a whole line after a newline", bytes("<OK\n&tIn"), 4,
       {bytes("Start 5\n+0,0\n"), bytes("+0,1\n")},
       {reply(ResponseKind::Command, "<OK\n"), data(DataLineKind::TextSamples, bytes("+0,0\n")),
        data(DataLineKind::TextSamples, bytes("+0,1\n"))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh reader for every case, because whether the stream is text or binary is learnt from
    // earlier units and steers the search.
    SensorDataLineReader fresh(kLineReaderCapacity, clock);
    EXPECT_EQ(across_a_gap(fresh, c.before, c.partial, c.after), c.expected);
    EXPECT_FALSE(fresh.take_sync_lost());
  }
}

TEST_F(ReaderTest, ABinaryStreamWithNoConfirmedFrameInReachIsLost) {
  const Bytes f0 = frame({0, 1, 2});
  // A whole frame first, so that the reader knows the stream as binary before the gap.
  feed(f0);
  reader.lose_transfer();
  // Four pieces of a quarter each reach the limit without passing it; the single byte fed after
  // them is the one that goes over.
  const Bytes junk(kBinaryResyncLimit / 4, 'x');
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(feed(junk).empty());
  EXPECT_FALSE(reader.take_sync_lost());
  EXPECT_TRUE(feed(bytes("x")).empty());
  EXPECT_TRUE(reader.take_sync_lost());
  EXPECT_FALSE(reader.take_sync_lost());  // said once
  // The search goes on: text is still not trusted, a confirmed frame is.
  EXPECT_TRUE(feed(bytes("<OK\n")).empty());
  EXPECT_EQ(feed(join({f0, f0})), (std::vector<ReaderItem>{data(DataLineKind::BinSamples, f0),
                                                           data(DataLineKind::BinSamples, f0)}));
  // Clearing ends the search too: the same reply that was refused while searching is now accepted.
  reader.clear();
  EXPECT_EQ(feed(bytes("<OK\n")), std::vector<ReaderItem>{reply(ResponseKind::Command, "<OK\n")});
}

// A sensor sends each unit in one piece: a stream quiet for a while has ended on a unit's
// boundary, where the search after a lost transfer ends, in either kind of stream.
TEST_F(ReaderTest, AStreamThatFallsQuietEndsTheSearchAtItsEnd) {
  using namespace std::chrono_literals;
  const Bytes f0 = frame({0, 1, 2}), f1 = frame({3, 4, 5});
  const struct {
    const char* what;
    Bytes before;
    // Fed after the gap and expected to give nothing, even where it ends in a whole reply: "<OK\n"
    // behind a frame's tail is not trusted in a binary stream.
    Bytes after_gap;  // then quiet
  } cases[] = {
      {"binary: the last frame's tail and a reply", join({f0, f1}), join({Bytes(f1.begin() + 5, f1.end()), bytes("<OK\n")})},
      {"text: a gap at a line's end", bytes("+0,30\n"), {}},
      {"before the first unit: a lost reply", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SensorDataLineReader fresh(kLineReaderCapacity, clock);
    (void)fresh.read_lines(kReaderSerial, c.before);
    fresh.lose_transfer();
    EXPECT_TRUE(fresh.read_lines(kReaderSerial, c.after_gap).empty());
    // Reads that find nothing for less than the quiet time, with bytes in between, are not quiet.
    EXPECT_EQ(fresh.note_nothing_read(), std::nullopt);
    clock.advance(kQuietLink - 1ms);
    // This byte breaks the quiet one millisecond early. The time starts anew, so nearly twice
    // kQuietLink may pass in all without ending the search.
    EXPECT_TRUE(fresh.read_lines(kReaderSerial, bytes("+")).empty());
    EXPECT_EQ(fresh.note_nothing_read(), std::nullopt);
    clock.advance(kQuietLink - 1ms);
    EXPECT_EQ(fresh.note_nothing_read(), std::nullopt);
    EXPECT_TRUE(fresh.resynchronising());
    clock.advance(1ms);
    // The count is that of the bytes given up at the quiet's end. In the binary case that is 7
    // from the frame's tail, 4 from the reply and the "+", so 12; in the other two it is 1.
    EXPECT_EQ(fresh.note_nothing_read(), c.after_gap.size() + 1);
    EXPECT_FALSE(fresh.resynchronising());
    // The "+" is gone, or it would stand in front of this reply and turn it into a sample line.
    EXPECT_EQ(fresh.read_lines(kReaderSerial, bytes("<OK\n")), std::vector<ReaderItem>{reply(ResponseKind::Command, "<OK\n")});
  }
}

// A host that went away leaves a sensor streaming, and its last transfer may have taken
// the front of a unit.
TEST_F(ReaderTest, ALinkOpenedOnARunningStreamIsTakenUpAtItsFirstTrustedUnit) {
  const Bytes ten0 = frame({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), ten1 = frame({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}),
              ten2 = frame({20, 21, 22, 23, 24, 25, 26, 27, 28, 29});
  const struct {
    const char* what;
    // One element per transfer. The case that starts at byte 2 of ten0 begins with 2, 0, 10, which
    // would pass for a short line if the newline value were believed.
    std::vector<Bytes> reads;
    std::vector<ReaderItem> expected;
  } cases[] = {
      {"an idle sensor's first reply, at once", {bytes("=QO-KOR\n")}, {reply(ResponseKind::Inquiry, "=QO-KOR\n")}},
      {"a first reply over two reads", {bytes("=QO-"), bytes("KOR\n")}, {reply(ResponseKind::Inquiry, "=QO-KOR\n")}},
      {"text, inside a line", {bytes("2\n+0,13\n+0,14\n")},
       {data(DataLineKind::TextSamples, bytes("+0,13\n")), data(DataLineKind::TextSamples, bytes("+0,14\n"))}},
      {"binary, inside a frame: no reply is made of its samples",
       {Bytes(ten0.begin() + 13, ten0.end()), ten1, ten2, bytes("=QO-KOR\n")},
       {data(DataLineKind::BinSamples, ten1), data(DataLineKind::BinSamples, ten2),
        reply(ResponseKind::Inquiry, "=QO-KOR\n")}},
      {"binary, inside a header that carries a newline", {Bytes(ten0.begin() + 2, ten0.end()), ten1, ten2},
       {data(DataLineKind::BinSamples, ten1), data(DataLineKind::BinSamples, ten2)}},
      {"binary, at a frame's start", {join({ten0, ten1})},
       {data(DataLineKind::BinSamples, ten0), data(DataLineKind::BinSamples, ten1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SensorDataLineReader fresh(kLineReaderCapacity, clock);
    fresh.take_up_unknown_stream();
    EXPECT_FALSE(fresh.resynchronising());  // requests need not wait
    std::vector<ReaderItem> got;
    // Appends to the same vector over all reads, so the units are compared as one sequence.
    for (const Bytes& read : c.reads) fresh.read_lines_into(kReaderSerial, read, got);
    EXPECT_EQ(got, c.expected);
  }
  // Quiet at the open: the next byte begins a unit, and nothing is told of it.
  SensorDataLineReader fresh(kLineReaderCapacity, clock);
  fresh.take_up_unknown_stream();
  EXPECT_EQ(fresh.note_nothing_read(), std::nullopt);
  clock.advance(kQuietLink);
  // After a lost transfer the quiet's end returns a byte count; here it returns nothing, though
  // the doubt about the first bytes ends in the same way.
  EXPECT_EQ(fresh.note_nothing_read(), std::nullopt);
  EXPECT_EQ(fresh.read_lines(kReaderSerial, bytes("7\n")), std::vector<ReaderItem>{data(DataLineKind::UnknownData, bytes("7\n"))});
}

TEST(LineText, TextLinesAsUtf8AndFramesAsByteValues) {
  // 0xC3 opens a two-byte UTF-8 character that the newline does not continue, so it becomes one
  // replacement character and the newline stays.
  EXPECT_EQ(line_text(ReplyLine{ResponseKind::DeviceError, bytes("^x\xC3\n")}), "^x\xEF\xBF\xBD\n");
  EXPECT_EQ(line_text(DataLine{DataLineKind::BinSamples, frame({0x0A01})}), "[126, 1, 2, 0, 1, 0, 1, 10]");
  // The kind decides the form, not the first byte: this "~" belongs to unknown data and is shown
  // as text.
  EXPECT_EQ(line_text(DataLine{DataLineKind::UnknownData, bytes("~\n")}), "~\n");
}

// The buffers handed back still hold their old lines, longer and shorter than the next
// ones; each new unit is exactly its own bytes, whichever buffer carries it.
TEST_F(ReaderTest, ReusedBuffersCarryExactlyTheirNewUnit) {
  const Bytes first = join({bytes("+0,1234567890123\n"), bytes("+1,2\n"), frame({1, 2, 3}), bytes("<OK\n")});
  const Bytes second = join({bytes("+2,3\n"), frame({0x0A0A}), bytes("+3,98765432109876543210\n"), bytes("&x\n")});
  // From the second feed of the first round on, units can land in used buffers; further rounds
  // pair old and new lengths in other ways.
  for (int round = 0; round < 3; ++round) {
    for (ReaderItem& item : feed(first)) {
      std::visit([&](auto& unit) { reader.recycle(std::move(unit.bytes)); }, item);
    }
    auto items = feed(second);
    EXPECT_EQ(items, (std::vector<ReaderItem>{data(DataLineKind::TextSamples, bytes("+2,3\n")),
                                              data(DataLineKind::BinSamples, frame({0x0A0A})),
                                              data(DataLineKind::TextSamples, bytes("+3,98765432109876543210\n")),
                                              data(DataLineKind::AsyncEvent, bytes("&x\n"))}))
        << "round " << round;
    // Handed back after the comparison, since the bytes are moved out of the items here.
    for (ReaderItem& item : items) std::visit([&](auto& unit) { reader.recycle(std::move(unit.bytes)); }, item);
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
