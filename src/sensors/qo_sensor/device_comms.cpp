/*
 * Sends one text line at a time to a sensor and finds the reply that belongs to it, while data
 * lines arriving in between are queued for others. Bytes reach the two queues through
 * poll_transport, which feeds them to the line reader and sorts its output into data lines and
 * replies. Requests go through exchange, which first gets rid of what an earlier request may have
 * left behind, then writes and polls until a reply or the time-out. State that outlives a request
 * includes the deadline for a late reply and the mark of a line sent only in part, which blocks
 * later exchanges. Nothing here locks, so one thread must make the calls.
 */
#include "sensors/qo_sensor/device_comms.h"

#include <utility>

#include "log/log.h"
#include "util/byte_text.h"
#include "util/debug_text.h"
#include "util/overload.h"
#include "util/trim.h"
#include "util/try.h"
#include "util/utf8.h"

namespace vesk_core::sensors::qo_sensor {

namespace {

constexpr std::string_view log_target = "vesk_core::sensors::qo_sensor::device_comms";
// Reads before a request, to take in whatever the transport already holds; a sampling
// sensor never falls silent, so the drain is bounded.
constexpr int kMaxDrainReads = 4;
// What a drain read waits: bytes already held come at once, and an idle sensor must not
// cost each request the transport's whole read time-out (50 ms through libusb, which
// made a firmware update of 337 packets take 19 s instead of about 1 s).
constexpr std::chrono::milliseconds kDrainReadTimeout{1};
// Leftover data lines logged one by one; a stream found running leaves hundreds, which
// are counted in one line instead.
constexpr std::size_t kLeftoverLinesShown = 3;

using wire::fail;
using wire::Result;
using wire::VeskError;
using wire::VeskErrorKind;

using util::as_bytes;
using util::as_text;

}  // namespace

// The clock is kept by reference, so it must outlive this object.
DeviceComms::DeviceComms(std::unique_ptr<backend::SensorHandle> transport, std::size_t reader_capacity,
                         const util::Clock& clock)
    : transport_(std::move(transport)), reader_(reader_capacity, clock), clock_(clock) {
  // A killed host leaves a sensor streaming, and its last transfer may have taken the
  // front of a line or frame.
  reader_.take_up_unknown_stream();
}

std::string DeviceComms::serial_number() const { return transport_->get_sensor_id().serial_number; }

std::string DeviceComms::sensor_label() const { return util::escape_debug(serial_number()); }

Result<std::size_t> DeviceComms::poll_device() { return poll_transport(std::nullopt); }

// Time-outs, empty reads and lost transfers all come back as a successful 0, so a caller's polling
// loop simply goes on; other failures, such as a device that has gone, are returned. A caller
// cannot tell a lost transfer from silence by the result, only by lost_transfers() or the reader's
// state.
Result<std::size_t> DeviceComms::poll_transport(std::optional<util::Duration> timeout) {
  auto read = transport_->read(timeout);
  if (!read) {
    if (read.error().kind() == VeskErrorKind::SensorReadTimeout) return note_nothing_read();
    if (read.error().kind() == VeskErrorKind::TransferLost) {
      note_lost_transfer();
      return std::size_t{0};
    }
    return fail(std::move(read).error());
  }
  const std::vector<std::uint8_t>& bytes = *read;
  if (bytes.empty()) return note_nothing_read();
  // Set before the bytes are parsed, so that a fragment too short to complete a line still counts
  // as a sign of life.
  last_bytes_at_ = clock_.now();
  items_.clear();
  reader_.read_lines_into(sensor_label(), bytes, items_);
  for (ReaderItem& item : items_) {
    std::visit(util::Overload{
                   [&](DataLine& line) { data_lines_.push_back(std::move(line)); },
                   [&](ReplyLine& line) { replies_.push_back(std::move(line)); },
               },
               item);
  }
  items_.clear();
  // Skipped while a reply is awaited: trimming then could throw away the very reply that
  // await_reply_polling is about to take from the front of the queue.
  if (!awaiting_reply_) bound_unsolicited_replies();
  return bytes.size();
}

void DeviceComms::bound_unsolicited_replies() {
  // While sampling no request empties the queue: a sensor repeating "^" lines would
  // grow it without end. The newest are kept; none of them answers a request.
  if (replies_.size() <= kMaxUnsolicitedReplies) return;
  // With 11 replies queued and a limit of 8, the 3 at the front, the oldest, are erased.
  const std::size_t dropped = replies_.size() - kMaxUnsolicitedReplies;
  replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(dropped));
  dropped_unreported_ += dropped;
  // With Warn disabled the throttle is not asked and the count is not reset, so the drops add up
  // until a line can be written. The same holds for drops the throttle does not admit.
  if (!logger::enabled(logger::Level::Warn, log_target)) return;
  if (dropped_replies_.admit(clock_.now())) {
    VLOG_WARN("QoSensor ({}) dropped {} replies that no request was waiting for", sensor_label(), dropped_unreported_);
    dropped_unreported_ = 0;
  }
}

void DeviceComms::note_lost_transfer() {
  // The sensor goes on: what was lost is gone, and nothing after it may be joined to
  // what came before.
  const std::size_t partial = reader_.lose_transfer();
  // Raised for each lost transfer, also for those whose Warn line the throttle holds back.
  ++lost_transfers_;
  write_throttled(lost_transfer_warns_, logger::Level::Warn, log_target, clock_.now(), [&] {
    return fmt::format(
        "QoSensor ({}) lost the bytes of a failed transfer; {} bytes before the gap dropped, the stream is taken up "
        "again at the next whole unit",
        sensor_label(), partial);
  });
}

std::size_t DeviceComms::note_nothing_read() {
  if (const auto dropped = reader_.note_nothing_read()) {
    VLOG_DEBUG("QoSensor ({}) fell quiet after a lost transfer: the stream is taken up at its next byte, {} bytes "
               "dropped",
               sensor_label(), *dropped);
  }
  return 0;
}

// Polls until the reader trusts the stream again. When kReplyTimeout passes first this still
// succeeds, and the request is written all the same; only a failed poll stops it.
Result<void> DeviceComms::await_resynchronised() {
  // A request written meanwhile would have its reply dropped with the untrusted bytes.
  const util::Instant from = clock_.now();
  while (reader_.resynchronising() && util::saturating_elapsed(from, clock_.now()) <= kReplyTimeout) {
    if (wait_hook_) wait_hook_();
    clock_.sleep(kReplyPollInterval);
    VESK_TRY(poll_device());
  }
  return {};
}

void DeviceComms::write_closed_throttles() {
  reader_.write_closed_throttles();
  write_closed(lost_transfer_warns_, logger::Level::Warn, log_target, clock_.now());
}

void DeviceComms::clear_leftover_response() {
  if (!replies_.empty()) reply_owed_ = false;  // the owed one, or one standing for it
  while (!replies_.empty()) {
    VLOG_WARN("Clearing leftover response for QoSensor ({}) {}", sensor_label(), line_text(replies_.front()));
    replies_.pop_front();
  }
}

// The first read that yields 0 ends the drain, so an idle sensor costs a single short read. A
// stream that always has bytes costs kMaxDrainReads reads, and what it sends stays in the queues.
Result<void> DeviceComms::drain_transport() {
  for (int i = 0; i < kMaxDrainReads; ++i) {
    VESK_TRY_BIND(auto read, poll_transport(kDrainReadTimeout));
    if (read == 0) break;
  }
  return {};
}

// Repeats the write with the rest of the line: if the transport takes 6 of 10 bytes, the next call
// offers the last 4. A failure before the first byte leaves the sensor's input untouched and the
// next request may go ahead; a failure after it sets line_broken_, since a new line would be
// joined to the fragment.
Result<std::size_t> DeviceComms::write_line(std::span<const std::uint8_t> line) {
  std::size_t written = 0;
  while (written < line.size()) {
    auto result = transport_->write(line.subspan(written));
    if (!result) {
      if (written > 0) line_broken_ = true;
      return fail(std::move(result).error());
    }
    // Treated as a failure because a transport that accepts nothing would otherwise keep this loop
    // turning for ever.
    if (*result == 0) {
      if (written > 0) line_broken_ = true;
      return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::NoBytes()));
    }
    // Clamped so that a transport reporting more than it was offered cannot push the offset past
    // the end of the line, where subspan would be invalid.
    written += static_cast<std::size_t>(std::min<std::uint64_t>(*result, line.size() - written));
  }
  return written;
}

Result<ReplyLine> DeviceComms::write_and_read_response(std::string_view line, util::Instant* written_at,
                                                      std::optional<ResponseKind> expected) {
  return exchange(line, written_at, expected, logger::Level::Error);
}

Result<ReplyLine> DeviceComms::exchange(std::string_view line, util::Instant* written_at,
                                        std::optional<ResponseKind> expected, logger::Level failure_level) {
  if (line_broken_) {
    return fail(VeskError::QoSensorDeviceError(
        wire::qo::QoSensorError::Other("An earlier command line was sent only in part")));
  }
  // The order matters: each of these three steps may poll and so queue further replies, which is
  // why the queue is cleared only after them, right before the write. A reply found after this
  // point came in after the clearing.
  VESK_TRY(drop_late_reply());
  VESK_TRY(drain_transport());
  VESK_TRY(await_resynchronised());
  clear_leftover_response();

  // Still true here only if the wait for a late reply ended empty and the drain brought none
  // either. The mark moves to written_while_owed_, where the caller can ask about it once this
  // request has its answer.
  written_while_owed_ = std::exchange(reply_owed_, false);
  const util::Instant t0 = clock_.now();
  if (written_at) *written_at = t0;
  VESK_TRY_BIND(auto written, write_line(as_bytes(line)));
  VLOG_DEBUG("For {}, wrote {} bytes, command: {}", sensor_label(), written, util::utf8_lossy(line));

  // The reply time is counted from the end of the write, so a slow write does not eat into it. The
  // earlier t0 serves the caller's written_at and the logged wait.
  auto reply = await_reply(clock_.now(), expected);
  if (!reply && !device_gone(reply.error())) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        util::saturating_elapsed(t0, clock_.now()));
    VESK_LOG_AT(log_target, failure_level, "Read response failed for QoSensor ({}) after {} ms", sensor_label(),
                waited.count());
    // Only a time-out leaves a reply that may still come, so other failures do not make the next
    // request wait.
    if (reply.error().kind() == VeskErrorKind::SensorReadTimeout) late_reply_until_ = clock_.now() + kLateReplyGrace;
  }
  return reply;
}

// Only waits until some reply is queued; both callers discard it through clear_leftover_response.
// The deadline runs from the time-out, not from this call: a request made 500 ms after a time-out
// waits at most 700 ms more, and one made after 1200 ms does not wait at all. If nothing came, the
// reply is marked as owed.
Result<void> DeviceComms::drop_late_reply() {
  if (!late_reply_until_) return {};
  const util::Instant until = *late_reply_until_;
  late_reply_until_.reset();
  while (replies_.empty() && clock_.now() < until) {
    if (wait_hook_) wait_hook_();
    clock_.sleep(kReplyPollInterval);
    VESK_TRY(poll_device());
  }
  reply_owed_ = replies_.empty();
  return {};
}

Result<void> DeviceComms::absorb_owed_reply() {
  // Arms the deadline afresh so that drop_late_reply can do the waiting, here for the full grace
  // period although no request timed out.
  late_reply_until_ = clock_.now() + kLateReplyGrace;
  if (auto dropped = drop_late_reply(); !dropped) return dropped;
  clear_leftover_response();
  // Two requests, and an answer for each or one lost: none is owed now.
  reply_owed_ = false;
  return {};
}

// Wraps the polling so that the flag is reset on each of its return paths, including the early
// returns of a failed poll.
Result<ReplyLine> DeviceComms::await_reply(util::Instant written_at, std::optional<ResponseKind> expected) {
  awaiting_reply_ = true;
  auto reply = await_reply_polling(written_at, expected);
  awaiting_reply_ = false;
  return reply;
}

namespace {

// A "<" and a "=" reply answer different requests: one of the other kind is late.
bool answers_other_request(ResponseKind kind, std::optional<ResponseKind> expected) {
  // An expected inquiry skips "<OK" but accepts a refusal, which may answer either kind of
  // request. Without an expectation nothing is skipped.
  const bool command_or_inquiry = kind == ResponseKind::Command || kind == ResponseKind::Inquiry;
  return expected && kind != *expected && command_or_inquiry;
}

}  // namespace

Result<ReplyLine> DeviceComms::await_reply_polling(util::Instant written_at, std::optional<ResponseKind> expected) {
  VESK_TRY(poll_device());
  while (true) {
    while (!replies_.empty()) {
      ReplyLine reply = std::move(replies_.front());
      replies_.pop_front();
      if (!answers_other_request(reply.kind, expected)) return reply;
      VLOG_WARN("QoSensor ({}) skipped a late reply to an earlier request: {}", sensor_label(), line_text(reply));
    }
    // Looked at only after the queue has been emptied, so a reply brought by the last poll is
    // still accepted even if the time has run out meanwhile.
    if (util::saturating_elapsed(written_at, clock_.now()) > kReplyTimeout) {
      return fail(VeskError::SensorReadTimeout(std::chrono::duration_cast<util::Duration>(kReplyTimeout)));
    }
    if (wait_hook_) wait_hook_();
    clock_.sleep(kReplyPollInterval);
    VESK_TRY(poll_device());
  }
}

Result<std::optional<std::string>> DeviceComms::send_command(std::string_view line) {
  VESK_TRY_BIND(auto reply, write_and_read_response(line, nullptr, ResponseKind::Command));
  return command_answer(reply);
}

// Both attempts log at Warn, as a missing first reply is expected to be made good by the second.
// Failures other than a time-out are returned without a repeat.
Result<std::optional<std::string>> DeviceComms::send_repeatable_command(std::string_view line) {
  auto reply = exchange(line, nullptr, ResponseKind::Command, logger::Level::Warn);
  if (!reply && reply.error().kind() == VeskErrorKind::SensorReadTimeout) {
    VLOG_WARN("QoSensor ({}) sending {} again, its reply did not come", sensor_label(),
              util::trim_white_space(util::utf8_lossy(line)));
    // Its late reply answers the repeat as well as the repeat's own.
    late_reply_until_.reset();
    reply = exchange(line, nullptr, ResponseKind::Command, logger::Level::Warn);
  }
  if (!reply) return fail(std::move(reply).error());
  return command_answer(*reply);
}

Result<std::optional<std::string>> DeviceComms::command_answer(const ReplyLine& reply) const {
  const std::string_view text = as_text(reply.bytes);
  if (reply.kind == ResponseKind::Command) {
    if (text == "<OK\n") return std::optional<std::string>{};
    // "<OK 12\n" has 7 characters, so 2 are taken from position 4: "12". "<OK \n" gives an empty
    // text, which differs from the absent value for "<OK\n".
    if (text.size() > 4 && text.starts_with("<OK ") && text.ends_with('\n')) {
      return std::optional<std::string>(std::string(text.substr(4, text.size() - 5)));
    }
  }
  return fail(VeskError::QoSensorDeviceError(
      wire::qo::QoSensorError::CommandResponse(std::string(kInvalidCommandResponse) + line_text(reply))));
}

// A retry passes through exchange again, which waits for the late reply of the attempt before and
// discards it. The limit is checked after a time-out, so the line is written at least once; with 3
// attempts the third time-out ends in NoBytes, the error send_optional_inquiry turns into an
// absent answer.
Result<ReplyLine> DeviceComms::inquire(std::string_view line, util::Instant* written_at, int attempts) {
  int remaining = attempts;
  while (true) {
    auto reply = write_and_read_response(line, written_at, ResponseKind::Inquiry);
    if (!reply) {
      if (reply.error().kind() != VeskErrorKind::SensorReadTimeout) return fail(std::move(reply).error());
      --remaining;
      VLOG_WARN("For {}, inquiry timed-out, retrying (attempts remaining: {})", sensor_label(), remaining);
      if (remaining <= 0) return fail(VeskError::QoSensorDeviceError(wire::qo::QoSensorError::NoBytes()));
      continue;
    }
    return reply;
  }
}

namespace {

// The "=" and the newline go; a reply always has both, being cut at a newline.
std::string inquiry_answer_text(const ReplyLine& reply) {
  const std::string_view text = as_text(reply.bytes);
  // "=12\n" gives "12" and "=\n" an empty text. The size check keeps the subtraction from wrapping
  // round on anything shorter.
  return std::string(text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view{});
}

}  // namespace

Result<std::string> DeviceComms::send_inquiry(std::string_view line, util::Instant* written_at, int attempts) {
  VESK_TRY_BIND(auto reply, inquire(line, written_at, attempts));
  if (reply.kind != ResponseKind::Inquiry) {
    return fail(VeskError::QoSensorDeviceError(
        wire::qo::QoSensorError::InquiryResponse("Invalid inquiry response: " + line_text(reply))));
  }
  return inquiry_answer_text(reply);
}

Result<std::optional<std::string>> DeviceComms::send_optional_inquiry(std::string_view line, int attempts) {
  auto reply = inquire(line, nullptr, attempts);
  if (!reply) {
    const auto* qo = std::get_if<wire::qo::QoSensorError>(&reply.error().payload());
    if (qo && qo->kind() == wire::qo::QoSensorError::Kind::NoBytes) return std::optional<std::string>{};
    return fail(std::move(reply).error());
  }
  if (reply->kind == ResponseKind::DeviceError) {
    VLOG_DEBUG("QoSensor ({}) does not know {}: {}", sensor_label(), util::utf8_lossy(line), line_text(*reply));
    return std::optional<std::string>{};
  }
  if (reply->kind != ResponseKind::Inquiry) {
    return fail(VeskError::QoSensorDeviceError(
        wire::qo::QoSensorError::InquiryResponse("Invalid inquiry response: " + line_text(*reply))));
  }
  return std::optional<std::string>(inquiry_answer_text(*reply));
}

// Bypasses exchange and looks for silence instead of a reply. The silence is measured from the
// write at first and from the latest bytes after that, so true is returned no sooner than
// kQuietAfterBlindWrite after the write. Replies that arrive meanwhile stay queued, within the
// limit for unsolicited ones.
Result<bool> DeviceComms::write_until_quiet(std::string_view line) {
  VESK_TRY(drain_transport());
  VESK_TRY_BIND(auto written, write_line(as_bytes(line)));
  VLOG_DEBUG("For {}, wrote {} bytes, command: {}", sensor_label(), written, util::utf8_lossy(line));
  const util::Instant written_at = clock_.now();
  util::Instant last_bytes = written_at;
  while (util::saturating_elapsed(written_at, clock_.now()) <= kReplyTimeout) {
    VESK_TRY_BIND(auto polled, poll_device());
    const util::Instant now = clock_.now();
    if (polled > 0) {
      last_bytes = now;
    } else if (util::saturating_elapsed(last_bytes, now) >= kQuietAfterBlindWrite) {
      return true;
    }
    if (wait_hook_) wait_hook_();
    clock_.sleep(kReplyPollInterval);
  }
  return false;
}

Result<bool> DeviceComms::clear_leftovers() {
  VESK_TRY(poll_device());
  clear_leftover_response();

  bool restart = false;
  std::size_t leftover_data = 0;
  while (!data_lines_.empty()) {
    const DataLine line = std::move(data_lines_.front());
    data_lines_.pop_front();
    if (line.kind == DataLineKind::SamplerStopped) {
      const std::string text = line_text(line);
      VLOG_WARN("QoSensor ({}) found string-response in the queue: '{}'", sensor_label(), util::trim_white_space(text));
      // Overwritten by each such line, so the last one decides: a hardware error followed by
      // another stop line asks for a restart, the reverse order does not.
      restart = as_text(line.bytes) != kHardwareErrorLine;
    } else if (++leftover_data <= kLeftoverLinesShown) {
      VLOG_WARN("QoSensor ({}) found leftover data in the queue: '{}'", sensor_label(), line_text(line));
    }
  }
  if (leftover_data > kLeftoverLinesShown) {
    VLOG_WARN("QoSensor ({}) found {} more lines of leftover data in the queue", sensor_label(),
              leftover_data - kLeftoverLinesShown);
  }

  // The reader may still hold the front of an unfinished line, which would otherwise be joined to
  // the first bytes that come after this step.
  if (const std::size_t dropped = reader_.clear(); dropped > 0) {
    VLOG_WARN("QoSensor ({}) cleared leftover bytes from line reader {}", sensor_label(), dropped);
  }
  return restart;
}

}  // namespace vesk_core::sensors::qo_sensor
