// The request-and-reply layer between a Qo sensor's thread and its transport: one line
// written at a time, its one reply awaited, data lines kept in arrival order meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/sensor.h"
#include "clocks/real_clock.h"
#include "log/throttled_lines.h"
#include "sensors/qo_sensor/sensor_data_line_reader.h"
#include "util/clock.h"
#include "wire/error.h"

namespace vesk_core::sensors::qo_sensor {

// A reply is given up when more than this has passed since its line was written.
inline constexpr std::chrono::milliseconds kReplyTimeout{1200};
// Pause between two reads while a reply is awaited.
inline constexpr std::chrono::milliseconds kReplyPollInterval{2};
// Attempts of an inquiry that times out.
inline constexpr int kInquiryAttempts = 3;
// The text of a command's reply that is not "<OK": this, then the reply.
inline constexpr std::string_view kInvalidCommandResponse = "Invalid command response: ";
// After a reply timed out, how long the next request waits for that late reply before it
// is written, so that the late one is never taken as its answer.
inline constexpr std::chrono::milliseconds kLateReplyGrace{1200};
// A sensor told to stop a stream has stopped once it sent nothing for this long.
inline constexpr std::chrono::milliseconds kQuietAfterBlindWrite = kQuietLink;
// Replies kept while no request waits for one (the newest; older ones are dropped).
inline constexpr std::size_t kMaxUnsolicitedReplies = 8;
// The sampler-stopped line that does not call for a restart.
inline constexpr std::string_view kHardwareErrorLine = "#Sampler stopped, Hardware error\n";

// Whether a read or write failed because the device has left the bus (unplugged).
inline bool device_gone(const wire::VeskError& error) {
  return error.kind() == wire::VeskErrorKind::SensorHasDisconnected;
}

// Owns a sensor's transport, its line reader and the two queues the reader fills.
// Used by the sensor's own thread only; a caller never has two requests outstanding.
//
// Every request first reads what the transport already holds and discards every
// queued reply (each with a Warn), so that a reply to an earlier, given-up request is
// never taken as the answer to this one; after a time-out it first waits a while for
// that late reply. While a request waits, a "<" reply to a command is never taken as
// the answer to an inquiry nor the other way round. A line the transport accepts only in part is
// completed; a line that could not be completed leaves the sensor's input mid-line, so
// every later request fails without writing (the sensor has to be reopened).
class DeviceComms {
 public:
  explicit DeviceComms(std::unique_ptr<backend::SensorHandle> transport,
                       std::size_t reader_capacity = kLineReaderCapacity,
                       const util::Clock& clock = clocks::real_clock());

  backend::SensorHandle& transport() { return *transport_; }
  const backend::SensorHandle& transport() const { return *transport_; }
  SensorDataLineReader& line_reader() { return reader_; }
  const SensorDataLineReader& line_reader() const { return reader_; }
  // Filled here; emptied by the data-line processing and by clear_leftovers.
  DataLineQueue& data_line_queue() { return data_lines_; }
  // Filled here; emptied by the requests and clear_leftover_response, and kept to
  // kMaxUnsolicitedReplies while no request waits.
  std::deque<ReplyLine>& reply_queue() { return replies_; }
  // The sensor's serial number, as the transport knows it now (sent by the device).
  std::string serial_number() const;
  // The same as shown in log lines: escaped, so that a device cannot forge lines.
  std::string sensor_label() const;
  const util::Clock& clock() const { return clock_; }
  // Run between the reads while a reply is awaited (the sensor's thread answers the
  // backend there); empty: nothing.
  void set_wait_hook(std::function<void()> hook) { wait_hook_ = std::move(hook); }

  // One transport read through the line reader into the queues; the bytes read.
  // A read time-out or an empty read gives 0.
  wire::Result<std::size_t> poll_device();
  // Drops every queued reply with a Warn.
  void clear_leftover_response();
  // When bytes last came from the sensor; none before the first.
  std::optional<util::Instant> last_bytes_at() const { return last_bytes_at_; }
  // Writes the counts of repeated lines held back in periods that have closed.
  void write_closed_throttles();
  // Transfers whose bytes were lost on the link, since the record was made.
  std::uint64_t lost_transfers() const { return lost_transfers_; }
  // Whether the last request was written while the reply to an earlier one, given up,
  // could still come: the answer it got may be that earlier one's.
  bool written_while_reply_owed() const { return written_while_owed_; }
  // Waits up to kLateReplyGrace for one more reply and drops it: after an answer that may
  // have been an earlier request's, the request's own may follow.
  wire::Result<void> absorb_owed_reply();
  // Writes `line` (complete, with its newline) and returns the next reply; with
  // `expected`, a "<" or "=" reply of the other kind is skipped (a late one).
  // `written_at`, when given, receives the instant just before the line was written.
  wire::Result<ReplyLine> write_and_read_response(std::string_view line, util::Instant* written_at = nullptr,
                                                  std::optional<ResponseKind> expected = std::nullopt);
  // A ">" command: nothing for "<OK\n", the text for "<OK text\n".
  wire::Result<std::optional<std::string>> send_command(std::string_view line);
  // A command that may be sent twice (it does the same either time): once more when its
  // reply does not come in time. Its time-outs are Warn lines; the second is returned.
  wire::Result<std::optional<std::string>> send_repeatable_command(std::string_view line);
  // A "?" inquiry: the answer without its "=" and newline. Retried on time-outs.
  // `written_at`, when given, receives the write instant of the attempt that was
  // answered (not of the timed-out ones before it).
  wire::Result<std::string> send_inquiry(std::string_view line, util::Instant* written_at = nullptr,
                                         int attempts = kInquiryAttempts);
  // An inquiry a sensor may not know: nothing when it is refused ("^") or not answered
  // in `attempts` attempts.
  wire::Result<std::optional<std::string>> send_optional_inquiry(std::string_view line, int attempts = 1);
  // Writes `line` to a sensor whose reply cannot be told apart from the bytes around it
  // (a stream that lost its framing), then reads until the sensor has sent nothing for
  // kQuietAfterBlindWrite, at most kReplyTimeout: false when it never fell quiet.
  wire::Result<bool> write_until_quiet(std::string_view line);
  // Empties both queues and the reader around delicate steps; true when the last
  // sampler-stopped line drained asks for a restart.
  wire::Result<bool> clear_leftovers();

 private:
  // poll_device with the given read time-out (none: the transport's own).
  wire::Result<std::size_t> poll_transport(std::optional<util::Duration> timeout);
  // Reads, each waiting briefly, until the transport has nothing more (a bounded
  // number of reads).
  wire::Result<void> drain_transport();
  // Writes every byte of `line`; the count written.
  wire::Result<std::size_t> write_line(std::span<const std::uint8_t> line);
  // write_and_read_response, its failure logged at `failure_level`.
  wire::Result<ReplyLine> exchange(std::string_view line, util::Instant* written_at,
                                   std::optional<ResponseKind> expected, logger::Level failure_level);
  // The text of a "<OK" reply, or the failure of any other.
  wire::Result<std::optional<std::string>> command_answer(const ReplyLine& reply) const;
  wire::Result<ReplyLine> await_reply(util::Instant written_at, std::optional<ResponseKind> expected);
  wire::Result<ReplyLine> await_reply_polling(util::Instant written_at, std::optional<ResponseKind> expected);
  // The reply to a request that timed out, waited for up to kLateReplyGrace after the
  // time-out and dropped.
  wire::Result<void> drop_late_reply();
  // Retried on time-outs; the reply is an inquiry's or a refusal.
  wire::Result<ReplyLine> inquire(std::string_view line, util::Instant* written_at, int attempts);
  // Keeps at most kMaxUnsolicitedReplies replies, with a throttled Warn for the rest.
  void bound_unsolicited_replies();
  // A transfer failed on the link and its bytes are lost: the reader resynchronises.
  void note_lost_transfer();
  // A read that found nothing, told to the reader; 0.
  std::size_t note_nothing_read();
  // Reads until the reader trusts the stream again after a lost transfer, at most
  // kReplyTimeout.
  wire::Result<void> await_resynchronised();

  std::unique_ptr<backend::SensorHandle> transport_;
  SensorDataLineReader reader_;
  DataLineQueue data_lines_;
  std::deque<ReplyLine> replies_;
  std::vector<ReaderItem> items_;  // the reader's output, reused between polls
  const util::Clock& clock_;
  bool line_broken_ = false;
  bool awaiting_reply_ = false;  // a request's reply is being awaited
  std::optional<util::Instant> late_reply_until_;  // a timed-out reply may still come
  bool reply_owed_ = false;         // its wait ended without it: it may come later still
  bool written_while_owed_ = false;  // of the last request written
  std::function<void()> wait_hook_;
  util::LogThrottle dropped_replies_;
  std::uint64_t dropped_unreported_ = 0;
  util::LogThrottle lost_transfer_warns_;
  std::uint64_t lost_transfers_ = 0;
  std::optional<util::Instant> last_bytes_at_;
};

}  // namespace vesk_core::sensors::qo_sensor
