/*
 * Cuts a sensor's raw bytes into whole units, binary frames sized by their header or text lines
 * ended by a newline, and sorts them by first byte into data lines and replies. Bytes wait in a
 * ring buffer, where the oldest give way when it is full and an unfinished unit stays until a
 * later call completes it. After a lost transfer, or on joining a running stream, a
 * resynchronising state withholds output until a believable unit start turns up or the link has
 * been quiet long enough. Spent unit buffers can be handed back for reuse.
 */
#include "sensors/qo_sensor/sensor_data_line_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "util/byte_text.h"
#include "util/utf8.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::sensor_data_line_reader";
constexpr std::string_view kSerialOverrunLine = "Serial overrun error\n";
constexpr auto kDropWarnInterval = std::chrono::seconds(1);
constexpr std::size_t kMinUnitCapacity = 64;
// The longest text line taken as proof of a text stream after a lost transfer.
constexpr std::size_t kMaxCleanLine = 4096;

using util::as_text;

// The throttles keep the log lines of unknown lines, device errors and overruns to one a
// second each: a sensor repeating them must not flood the log files and every client.
ReaderItem classify(std::string_view label, std::vector<std::uint8_t> unit, ReaderThrottles& throttles,
                    const util::Clock& clock) {
  // `data` and `reply` move the bytes out of `unit`, so a log line that needs `text` has to be
  // written before either is called.
  const auto data = [&](DataLineKind kind) { return ReaderItem(DataLine{kind, std::move(unit)}); };
  const auto reply = [&](ResponseKind kind) { return ReaderItem(ReplyLine{kind, std::move(unit)}); };
  const auto text = [&] { return util::utf8_lossy(as_text(unit)); };
  // The unit must not be empty; read_lines_into passes at least a newline or a frame header.
  switch (unit.front()) {
    case '+': return data(DataLineKind::TextSamples);
    case '~': return data(DataLineKind::BinSamples);
    case '@': VLOG_DEBUG("QoSensor ({}) {}", label, text()); return data(DataLineKind::OldFormatData);
    case '#': VLOG_DEBUG("QoSensor ({}) {}", label, text()); return data(DataLineKind::SamplerStopped);
    case '&': VLOG_DEBUG("QoSensor ({}) {}", label, text()); return data(DataLineKind::AsyncEvent);
    case '<': VLOG_DEBUG("QoSensor ({}) {}", label, text()); return reply(ResponseKind::Command);
    case '=': VLOG_DEBUG("QoSensor ({}) {}", label, text()); return reply(ResponseKind::Inquiry);
    case '*': VLOG_DEBUG("QoSensor ({}) {}", label, text()); return reply(ResponseKind::BootLoader);
    case '^':
      write_throttled(throttles.device_errors, logger::Level::Error, log_target, clock.now(),
                      [&] { return fmt::format("QoSensor ({}) {}", label, text()); });
      return reply(ResponseKind::DeviceError);
    case 'S':
      // The whole line has to match, newline included; another line starting with 'S' passes as
      // unknown data without a log entry.
      if (as_text(unit) == kSerialOverrunLine) {
        write_throttled(throttles.overruns, logger::Level::Warn, log_target, clock.now(),
                        [&] { return fmt::format("QoSensor ({}) {}", label, text()); });
        return reply(ResponseKind::SerialOverrun);
      }
      return data(DataLineKind::UnknownData);
    default:
      write_throttled(throttles.unknown_lines, logger::Level::Error, log_target, clock.now(),
                      [&] { return fmt::format("QoSensor ({}) Unknown data line {}", label, text()); });
      return data(DataLineKind::UnknownData);
  }
}

}  // namespace

std::string_view kind_name(DataLineKind kind) {
  // Indexed by the enumerator's value, so the names must stay in the order of the enum.
  static constexpr std::string_view names[] = {"TextSamples",    "BinSamples", "OldFormatData",
                                               "SamplerStopped", "AsyncEvent", "UnknownData"};
  return names[static_cast<std::size_t>(kind)];
}

std::string_view kind_name(ResponseKind kind) {
  static constexpr std::string_view names[] = {"Command", "Inquiry", "DeviceError", "BootLoader",
                                               "SerialOverrun"};
  return names[static_cast<std::size_t>(kind)];
}

void fmt_debug(util::DebugWriter& w, DataLineKind kind) { w.raw(kind_name(kind)); }
void fmt_debug(util::DebugWriter& w, ResponseKind kind) { w.raw(kind_name(kind)); }

std::string line_text(std::span<const std::uint8_t> bytes) { return util::utf8_lossy(as_text(bytes)); }

std::string line_text(const DataLine& line) {
  // Frame bytes are not text, so they are written as decimal numbers: the bytes 126 and 1 give
  // "[126, 1]".
  if (line.kind != DataLineKind::BinSamples) return line_text(line.bytes);
  std::string out = "[";
  for (std::size_t i = 0; i < line.bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format_int(line.bytes[i]).c_str();
  }
  out += ']';
  return out;
}

std::string line_text(const ReplyLine& line) { return line_text(line.bytes); }

// At least one byte of ring, since positions are taken modulo its size.
SensorDataLineReader::SensorDataLineReader(std::size_t capacity, const util::Clock& clock)
    : ring_(std::max<std::size_t>(capacity, 1)), clock_(clock) {}

std::vector<ReaderItem> SensorDataLineReader::read_lines(std::string_view label,
                                                         std::span<const std::uint8_t> bytes) {
  std::vector<ReaderItem> out;
  read_lines_into(label, bytes, out);
  return out;
}

// Adds finished units to the end of `out` without emptying it first. It returns as soon as the
// front unit is incomplete, leaving its bytes for the next call.
void SensorDataLineReader::read_lines_into(std::string_view label,
                                           std::span<const std::uint8_t> bytes,
                                           std::vector<ReaderItem>& out) {
  write_closed_throttles();  // a period's count before any line of the next
  if (!bytes.empty()) quiet_since_.reset();
  append(label, bytes);
  // Until a unit start is found, nothing may be cut: the front byte could lie in the middle of a
  // frame or line.
  if (resync_ != Resync::None && !resynchronise(label)) return;
  while (size_ > 0) {
    std::size_t unit_size = 0;
    if (at(0) == '~') {
      if (size_ < kBinFrameHeaderSize) return;
      // The sample count is little-endian, two bytes per sample: 10 in byte 4 and 1 in byte 5 mean
      // 266 samples, so 532 bytes follow the header.
      const std::size_t samples = static_cast<std::size_t>(at(4)) | static_cast<std::size_t>(at(5)) << 8;
      const std::size_t frame_size = kBinFrameHeaderSize + 2 * samples;
      if (frame_size > ring_.size()) {
        // It could only complete after its own header was pushed out: drop the header
        // now and read on from the byte after it.
        VLOG_WARN("QoSensor ({}) binary frame of {} samples cannot fit the line reader, header dropped",
                  label, samples);
        discard_front(kBinFrameHeaderSize);
        continue;
      }
      if (size_ < frame_size) return;
      unit_size = frame_size;
      // Kept for lose_transfer: after a loss, the search looks for frames of this same sample
      // count.
      last_frame_samples_ = samples;
    } else {
      const std::size_t newline = find_newline(scanned_);
      if (newline == size_) {
        // Remembers that these bytes hold no newline, so a long line arriving in pieces is not
        // searched from its start each time.
        scanned_ = size_;
        return;
      }
      unit_size = newline + 1;
    }
    out.push_back(classify(label, take_front(unit_size), throttles_, clock_));
    // Replies do not count as a stream; only data lines mark it as begun.
    if (const auto* line = std::get_if<DataLine>(&out.back())) {
      stream_begun_ = true;
      if (line->kind == DataLineKind::TextSamples) text_samples_read_ = true;
    }
  }
}

// Forgets the buffered bytes and what was learnt of the stream, and returns how many bytes were
// held. The log throttles and drop counts carry on.
std::size_t SensorDataLineReader::clear() {
  const std::size_t count = size_;
  head_ = 0;
  size_ = 0;
  scanned_ = 0;
  resync_ = Resync::None;
  last_frame_samples_.reset();
  text_samples_read_ = false;
  stream_begun_ = false;
  quiet_since_.reset();
  return count;
}

void SensorDataLineReader::write_closed_throttles() {
  const util::Instant now = clock_.now();
  write_closed(throttles_.device_errors, logger::Level::Error, log_target, now);
  write_closed(throttles_.overruns, logger::Level::Warn, log_target, now);
  write_closed(throttles_.unknown_lines, logger::Level::Error, log_target, now);
}

// Chooses how to find the next unit from what the stream has shown so far: a known frame size is
// the strongest hint, then text samples, else either form must prove itself. The returned count is
// not included in `resync_dropped_`.
std::size_t SensorDataLineReader::lose_transfer() {
  // Whatever is buffered is the front of a unit whose rest may have been lost.
  const std::size_t partial = size_;
  discard_front(size_);
  if (last_frame_samples_) {
    resync_ = Resync::AtConfirmedFrame;
  } else {
    // Before a stream's first frame a newline proves nothing: a frame's header carries one
    // when it announces 10 samples.
    resync_ = text_samples_read_ ? Resync::AfterNewline : Resync::AtFirstTrusted;
  }
  resync_dropped_ = 0;
  stream_begun_ = true;
  quiet_since_.reset();
  return partial;
}

// Unlike after a lost transfer, the first byte to arrive may itself begin a line, which AtOpen
// lets first_trusted consider.
void SensorDataLineReader::take_up_unknown_stream() {
  discard_front(size_);
  resync_ = Resync::AtOpen;
  resync_dropped_ = 0;
  quiet_since_.reset();
}

// To be called when a read brought nothing. The first such call only starts the quiet period; once
// it has lasted kQuietLink, a pending resynchronisation is given up and the next byte counts as a
// unit start. Returns the bytes lost to the search, which may be 0 after a lost transfer, or
// nothing if no search ended.
std::optional<std::size_t> SensorDataLineReader::note_nothing_read() {
  const util::Instant now = clock_.now();
  if (!quiet_since_) {
    quiet_since_ = now;
    return std::nullopt;
  }
  if (resync_ == Resync::None || util::saturating_elapsed(*quiet_since_, now) < kQuietLink) return std::nullopt;
  const std::size_t held = size_;
  discard_front(size_);
  // A sensor idle at the open is no stream taken up.
  const bool at_open = std::exchange(resync_, Resync::None) == Resync::AtOpen;
  if (at_open && resync_dropped_ + held == 0) return std::nullopt;
  return resync_dropped_ + held;
}

// Reading the flag clears it, so one failed search is told of once.
bool SensorDataLineReader::take_sync_lost() { return std::exchange(sync_lost_, false); }

bool SensorDataLineReader::frame_header_at(std::size_t offset, std::size_t samples) const {
  return at(offset) == '~' && at(offset + 1) == 1 && frame_samples_at(offset) == samples;
}

// True or false once decided, empty while more bytes are needed. `offset` must lie inside the
// buffered bytes, or the subtraction wraps.
std::optional<bool> SensorDataLineReader::confirmed_frame_at(std::size_t offset) const {
  const std::size_t held = size_ - offset;
  if (held < 2) return std::nullopt;
  if (at(offset + 1) != 1) return false;
  if (held < kBinFrameHeaderSize) return std::nullopt;
  const std::size_t samples = frame_samples_at(offset);
  const std::size_t frame_size = kBinFrameHeaderSize + 2 * samples;
  // Frame and following header must be in the ring together, or the proof could never be
  // completed.
  if (frame_size + kBinFrameHeaderSize > ring_.size()) return false;
  if (held < frame_size + kBinFrameHeaderSize) return std::nullopt;
  return frame_header_at(offset + frame_size, samples);
}

// Empty means the line has no newline yet but nothing speaks against it. '~' is not among the
// accepted first bytes, as frames are judged by confirmed_frame_at.
std::optional<bool> SensorDataLineReader::clean_line_at(std::size_t offset) const {
  if (offset >= size_) return std::nullopt;
  switch (at(offset)) {
    case '+': case '@': case '#': case '&': case '<': case '=': case '*': case '^': case 'S': break;
    default: return false;
  }
  // Text lines are printable; sample bytes seldom are for long.
  const std::size_t end = std::min(size_, offset + kMaxCleanLine);
  for (std::size_t i = offset + 1; i < end; ++i) {
    const std::uint8_t b = at(i);
    if (b == '\n') return true;
    // Tab and carriage return pass; '~' (0x7E) and all above it do not, so a line with non-ASCII
    // text is not taken as proof.
    if ((b < 0x20 && b != '\t' && b != '\r') || b >= 0x7E) return false;
  }
  // The limit was reached with more bytes behind it: 4096 bytes without a newline are still
  // undecided, and one further byte settles it as no line.
  if (end < size_) return false;
  return std::nullopt;
}

// Returns where the first trusted unit starts. Otherwise `undecided` is the offset from which
// bytes must be kept, everything before it being ruled out. With "xx\n+12" held it is 2: the
// newline stays, so that once the line's own newline arrives the next call finds the line at
// offset 1.
std::optional<std::size_t> SensorDataLineReader::first_trusted(std::size_t& undecided, bool line_at_front) const {
  for (std::size_t i = 0; i < size_; ++i) {
    std::optional<bool> trusted = false;
    std::size_t unit_at = i;
    if (i == 0 && line_at_front && at(0) != '~' && at(0) != '\n') {
      trusted = clean_line_at(0);
    } else if (at(i) == '~') {
      trusted = confirmed_frame_at(i);
    } else if (at(i) == '\n') {
      unit_at = i + 1;
      trusted = clean_line_at(unit_at);
    }
    // A later candidate is not tried while an earlier one is open, or a good unit could be
    // skipped.
    if (!trusted) {
      undecided = i;
      return std::nullopt;
    }
    if (*trusted) return unit_at;
  }
  undecided = size_;
  return std::nullopt;
}

// True means the front of the buffer now counts as a unit start and cutting may resume; false
// means more bytes are needed. Dropped bytes add up in `resync_dropped_` across calls.
bool SensorDataLineReader::resynchronise(std::string_view label) {
  const auto drop = [&](std::size_t count) {
    discard_front(count);
    resync_dropped_ += count;
  };
  if (resync_ == Resync::AfterNewline) {
    // The bytes up to the next newline may be the end of a line whose start was lost.
    const std::size_t newline = find_newline(0);
    if (newline == size_) {
      drop(size_);
      return false;
    }
    drop(newline + 1);
  } else if (resync_ == Resync::AtFirstTrusted || resync_ == Resync::AtOpen) {
    // A frame confirmed by the header after it, or a whole line after a newline.
    std::size_t undecided = 0;
    const auto trusted = first_trusted(undecided, resync_ == Resync::AtOpen);
    if (!trusted) {
      drop(undecided);
      return false;
    }
    drop(*trusted);
  } else {
    // Sample bytes can look like anything; a frame is trusted once the next one's header
    // follows it: same version, same number of samples.
    const std::size_t samples = *last_frame_samples_;
    const std::size_t frame_size = kBinFrameHeaderSize + 2 * samples;
    std::size_t candidate = 0;
    for (; candidate < size_; ++candidate) {
      if (at(candidate) != '~') continue;
      // The proof needs the whole frame plus the first two bytes of the next header. Stopping here
      // keeps the candidate at the front for the next call.
      if (size_ - candidate < frame_size + 2) break;  // cannot be told yet
      if (frame_header_at(candidate, samples) && at(candidate + frame_size) == '~' &&
          at(candidate + frame_size + 1) == 1) {
        break;
      }
    }
    drop(candidate);
    // A confirmed candidate has at least this many bytes behind it, so a shorter rest means the
    // loop ended without proof.
    if (size_ < frame_size + 2) {  // none found yet, or not yet confirmed
      // Starting just after a frame's first byte, a search drops up to one frame less a byte and
      // then holds a frame plus 2 bytes, so three frame sizes leave room even when frames are
      // large.
      if (resync_dropped_ + size_ <= std::max(kBinaryResyncLimit, 3 * frame_size)) return false;
      VLOG_WARN("QoSensor ({}) found no frame to resynchronise at in {} bytes after a lost transfer", label,
                resync_dropped_ + size_);
      // The search goes on; the sensor is told to stop the stream.
      discard_front(size_);
      resync_dropped_ = 0;
      sync_lost_ = true;
      return false;
    }
  }
  if (resync_ != Resync::AtOpen) {
    VLOG_DEBUG("QoSensor ({}) resynchronised after a lost transfer, {} bytes dropped", label, resync_dropped_);
  } else if (resync_dropped_ > 0) {
    VLOG_DEBUG("QoSensor ({}) took up a stream found running at the open, {} bytes dropped", label, resync_dropped_);
  }
  resync_ = Resync::None;
  return true;
}

// Room is made by dropping the oldest bytes, never the new ones.
void SensorDataLineReader::append(std::string_view label, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t capacity = ring_.size();
  // The chunk alone fills the ring, so only its end is kept: with a capacity of 8, 3 bytes held
  // and 10 arriving, 3 + 2 are dropped and the last 8 stay.
  if (bytes.size() >= capacity) {
    note_dropped(label, size_ + (bytes.size() - capacity));
    std::memcpy(ring_.data(), bytes.data() + (bytes.size() - capacity), capacity);
    head_ = 0;
    size_ = capacity;
    scanned_ = 0;
    return;
  }
  if (size_ + bytes.size() > capacity) {
    const std::size_t overflow = size_ + bytes.size() - capacity;
    note_dropped(label, overflow);
    discard_front(overflow);
  }
  const std::size_t tail = (head_ + size_) % capacity;
  // The copy may wrap: with a capacity of 8, `head_` 6 and 1 byte held, 3 new bytes go to index 7,
  // then 0 and 1. Without a wrap the second copy has length 0.
  const std::size_t first = std::min(bytes.size(), capacity - tail);
  std::memcpy(ring_.data() + tail, bytes.data(), first);
  std::memcpy(ring_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
}

// Warns at most once a second, and drops in between are added to the next warning: 100 bytes at 0
// s are reported at once, 50 at 0.4 s wait, and 30 at 1.2 s bring a warning of 80.
void SensorDataLineReader::note_dropped(std::string_view label, std::size_t count) {
  if (count == 0) return;
  dropped_total_ += count;
  dropped_unreported_ += count;
  const util::Instant now = clock_.now();
  if (warned_ && now - last_drop_warn_ < kDropWarnInterval) return;
  VLOG_WARN("QoSensor ({}) line reader full, dropped {} bytes", label, dropped_unreported_);
  warned_ = true;
  last_drop_warn_ = now;
  dropped_unreported_ = 0;
}

void SensorDataLineReader::discard_front(std::size_t count) {
  count = std::min(count, size_);
  head_ = (head_ + count) % ring_.size();
  size_ -= count;
  // `scanned_` counts from the front, so it moves along: 10 searched bytes less 4 dropped leave 6.
  scanned_ = scanned_ > count ? scanned_ - count : 0;
}

// Returns an offset from the front of the buffer, or `size_`, which no buffered byte has, when
// there is no newline.
std::size_t SensorDataLineReader::find_newline(std::size_t from) const {
  // The buffered bytes lie in at most two contiguous stretches of the ring.
  const std::size_t capacity = ring_.size();
  while (from < size_) {
    const std::size_t pos = (head_ + from) % capacity;
    const std::size_t run = std::min(size_ - from, capacity - pos);
    const void* hit = std::memchr(ring_.data() + pos, '\n', run);
    if (hit) return from + static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - (ring_.data() + pos));
    from += run;
  }
  return size_;
}

void SensorDataLineReader::recycle(std::vector<std::uint8_t>&& bytes) {
  // Oversized buffers are let go, so that one long unit does not keep its memory held among the
  // spares.
  if (bytes.capacity() == 0 || bytes.capacity() > kSpareUnitBufferCapacity) return;
  if (spare_buffers_.size() >= kSpareUnitBuffers) return;
  if (spare_buffers_.capacity() == 0) spare_buffers_.reserve(kSpareUnitBuffers);
  spare_buffers_.push_back(std::move(bytes));
}

// `count` must not exceed `size_`. Only the last spare is tried; if it is too small it stays and a
// new buffer is allocated.
std::vector<std::uint8_t> SensorDataLineReader::take_front(std::size_t count) {
  std::vector<std::uint8_t> unit;
  if (!spare_buffers_.empty() && spare_buffers_.back().capacity() >= count) {
    unit = std::move(spare_buffers_.back());
    spare_buffers_.pop_back();
  } else {
    unit.reserve(std::max(count, kMinUnitCapacity));  // any short line fits it again
  }
  unit.resize(count);
  const std::size_t first = std::min(count, ring_.size() - head_);
  std::memcpy(unit.data(), ring_.data() + head_, first);
  std::memcpy(unit.data() + first, ring_.data(), count - first);
  head_ = (head_ + count) % ring_.size();
  size_ -= count;
  // The search stopped at the newline that ended this unit, so the bytes behind it are still
  // unsearched.
  scanned_ = 0;
  return unit;
}

}  // namespace vesk_core::sensors::qo_sensor
