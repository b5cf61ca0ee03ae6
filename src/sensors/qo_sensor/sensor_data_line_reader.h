// Cuts a Qo sensor's byte stream into whole text lines and binary sample frames, and
// sorts each into a data line or a reply to a request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "clocks/real_clock.h"
#include "log/throttled_lines.h"
#include "util/block_reusing_allocator.h"
#include "util/clock.h"
#include "util/debug_text.h"

namespace vesk_core::sensors::qo_sensor {

// Ring size of a Qo sensor's reader.
inline constexpr std::size_t kLineReaderCapacity = 32768;
// A binary frame: "~", version, channel, spare, n (u16 LE), then n 16-bit samples.
inline constexpr std::size_t kBinFrameHeaderSize = 6;
// Unit buffers a reader keeps for reuse (more than one 4 KiB read of short lines), and
// the largest it keeps.
inline constexpr std::size_t kSpareUnitBuffers = 1024;
inline constexpr std::size_t kSpareUnitBufferCapacity = 256;
// Bytes searched for a confirmed frame after a gap in a binary stream before giving up.
inline constexpr std::size_t kBinaryResyncLimit = 8192;
// The most samples a frame can announce and still fit a Qo sensor's reader.
inline constexpr std::size_t kMaxFrameSamples = (kLineReaderCapacity - kBinFrameHeaderSize) / 2;
// A sensor sends each line and frame in one piece: a stream that sent nothing for this
// long has ended on a unit's boundary.
inline constexpr std::chrono::milliseconds kQuietLink{20};

enum class DataLineKind : std::uint8_t {
  TextSamples,     // "+"
  BinSamples,      // "~" frame
  OldFormatData,   // "@"
  SamplerStopped,  // "#"
  AsyncEvent,      // "&"
  UnknownData,     // anything else
};

enum class ResponseKind : std::uint8_t {
  Command,        // "<", the answer to a ">" command
  Inquiry,        // "=", the answer to a "?" inquiry
  DeviceError,    // "^"
  BootLoader,     // "*"
  SerialOverrun,  // exactly "Serial overrun error\n"
};

// A line or frame exactly as received, newline or frame header included.
struct DataLine {
  DataLineKind kind;
  std::vector<std::uint8_t> bytes;

  bool operator==(const DataLine&) const = default;
};

struct ReplyLine {
  ResponseKind kind;
  std::vector<std::uint8_t> bytes;

  bool operator==(const ReplyLine&) const = default;
};

using ReaderItem = std::variant<DataLine, ReplyLine>;

// The queue of data lines waiting for the data-line processing; its nodes are reused, so
// that a steady stream of lines needs no allocation for them.
using DataLineQueue = std::deque<DataLine, util::BlockReusingAllocator<DataLine>>;

std::string_view kind_name(DataLineKind kind);
std::string_view kind_name(ResponseKind kind);
void fmt_debug(util::DebugWriter& w, DataLineKind kind);
void fmt_debug(util::DebugWriter& w, ResponseKind kind);

// The text of a line in messages: its bytes as UTF-8 with invalid sequences replaced,
// newline included. A binary frame shows as the list of its byte values instead.
std::string line_text(std::span<const std::uint8_t> bytes);
std::string line_text(const DataLine& line);
std::string line_text(const ReplyLine& line);

// The log lines a sensor could repeat many times a second, one throttle each.
struct ReaderThrottles {
  util::LogThrottle unknown_lines;
  util::LogThrottle device_errors;  // "^" lines
  util::LogThrottle overruns;       // "Serial overrun error"
};

// A fixed-capacity ring of bytes not yet taken out as a line or a frame. Bytes that do
// not fit push the oldest out; the loss is counted and logged at most once a second.
// A frame announcing more than the ring can ever hold is dropped at its header, so it
// never blocks the front. Used by one sensor thread only.
class SensorDataLineReader {
 public:
  explicit SensorDataLineReader(std::size_t capacity = kLineReaderCapacity,
                                const util::Clock& clock = clocks::real_clock());

  // Appends `bytes`, then every complete unit at the front in stream order. The label
  // (the sensor's escaped serial number) is used in log lines only.
  std::vector<ReaderItem> read_lines(std::string_view label,
                                     std::span<const std::uint8_t> bytes);
  // The same, appending to `out` (for callers that keep one output buffer).
  void read_lines_into(std::string_view label, std::span<const std::uint8_t> bytes,
                       std::vector<ReaderItem>& out);

  // Writes the counts of repeated lines held back in periods that have closed.
  void write_closed_throttles();

  // Drops every buffered byte; the number dropped. Ends a resynchronisation.
  std::size_t clear();

  // The bytes of one transfer were lost on the link: the partial unit before the gap is
  // dropped (its size returned), and the stream is taken up again at the next unit that
  // can be trusted: after the next newline in a text stream, at the next frame whose
  // header is confirmed by the one after it in a binary stream, and, before the stream
  // showed its kind, at whichever comes first of such a frame and a whole text line after
  // a newline. Two pieces are never joined into one unit. A stream that falls quiet (see
  // note_nothing_read) ends the search at its end.
  std::size_t lose_transfer();
  // The link has just opened on a stream that may already run (left so by a host that
  // went away): its first bytes may be the rest of a unit. A whole clean line at the
  // front is trusted at once (the reply to a first request); bytes before it are taken
  // up as after a lost transfer, and a link quiet for kQuietLink begins a unit at its
  // next byte. Requests need not wait for it (resynchronising stays false).
  void take_up_unknown_stream();
  // A read found no bytes. Once reads have found none for kQuietLink, a search after a
  // lost transfer ends: the bytes it holds are dropped and the next byte begins a unit.
  // The bytes dropped since the gap when the search ended here.
  std::optional<std::size_t> note_nothing_read();
  // The samples of the last frame read; none in a text stream.
  std::optional<std::size_t> frame_samples() const { return last_frame_samples_; }
  // Whether a data line (a start line, a sample line or frame) was read, or a transfer
  // lost, since the reader was cleared: the stream of a started sampler has begun.
  bool stream_begun() const { return stream_begun_; }
  // Whether a text sample line was read since the reader was cleared.
  bool text_samples_read() const { return text_samples_read_; }
  // Whether the stream is still being resynchronised.
  bool resynchronising() const { return resync_ != Resync::None && resync_ != Resync::AtOpen; }
  // True once when a binary stream could not be resynchronised within
  // kBinaryResyncLimit bytes (every byte since the gap dropped): the stream must be
  // stopped. The search for a confirmed frame goes on until the reader is cleared.
  bool take_sync_lost();

  // Takes back the buffer of a unit that is done with, for a later unit: a sampling
  // sensor's lines then need no allocation each. Small buffers are kept, a bounded
  // number of them.
  void recycle(std::vector<std::uint8_t>&& bytes);

  std::size_t buffered() const { return size_; }
  std::size_t capacity() const { return ring_.size(); }
  // Bytes pushed out of a full ring since the reader was made.
  std::uint64_t dropped_total() const { return dropped_total_; }

 private:
  // AtFirstTrusted: the stream's kind is not known yet (no sample line or frame read).
  // AtOpen: the same, a clean line at the front trusted too.
  enum class Resync : std::uint8_t { None, AfterNewline, AtConfirmedFrame, AtFirstTrusted, AtOpen };

  void append(std::string_view label, std::span<const std::uint8_t> bytes);
  // Drops bytes until the stream can be trusted again; false while it cannot yet.
  bool resynchronise(std::string_view label);
  bool frame_header_at(std::size_t offset, std::size_t samples) const;
  // Whether the frame at `offset` is followed by a header like its own: true, false, or
  // none while too few bytes are buffered to tell.
  std::optional<bool> confirmed_frame_at(std::size_t offset) const;
  // Whether a whole text line of a known kind begins at `offset`: true, false, or none
  // while its end has not come.
  std::optional<bool> clean_line_at(std::size_t offset) const;
  // The offset at which a stream of unknown kind can be trusted; none while it cannot be
  // told yet (the bytes before `*undecided` are not trusted then).
  // With `line_at_front`, a clean line at offset 0 is trusted too.
  std::optional<std::size_t> first_trusted(std::size_t& undecided, bool line_at_front) const;
  std::size_t frame_samples_at(std::size_t offset) const {
    return static_cast<std::size_t>(at(offset + 4)) | static_cast<std::size_t>(at(offset + 5)) << 8;
  }
  void note_dropped(std::string_view label, std::size_t count);
  void discard_front(std::size_t count);
  std::uint8_t at(std::size_t offset) const { return ring_[(head_ + offset) % ring_.size()]; }
  // Offset of the first newline at or after `from`, or size_ when there is none.
  std::size_t find_newline(std::size_t from) const;
  std::vector<std::uint8_t> take_front(std::size_t count);

  std::vector<std::uint8_t> ring_;
  std::vector<std::vector<std::uint8_t>> spare_buffers_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  // The first `scanned_` buffered bytes hold no newline (saves rescanning a long line).
  std::size_t scanned_ = 0;

  const util::Clock& clock_;
  std::uint64_t dropped_total_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  bool warned_ = false;
  util::Instant last_drop_warn_{};
  ReaderThrottles throttles_;
  // The samples of the last frame since the reader was cleared; none in a text stream.
  std::optional<std::size_t> last_frame_samples_;
  bool text_samples_read_ = false;  // a "+" line since the reader was cleared
  bool stream_begun_ = false;
  Resync resync_ = Resync::None;
  std::size_t resync_dropped_ = 0;  // bytes dropped since the gap
  bool sync_lost_ = false;
  // The first of the reads that found nothing since the last bytes or lost transfer.
  std::optional<util::Instant> quiet_since_;
};

}  // namespace vesk_core::sensors::qo_sensor
