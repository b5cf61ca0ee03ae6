// Sample events encoded where they are made: a Qo sensor's text sample line becomes
// its client message on the sensor's thread, in one allocation, so that the event hub
// only counts and queues it. Also the BinarySampleFrame of a binary sample block.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/byte_text.h"
#include "util/debug_text.h"
#include "util/expected.h"
#include "util/shared_bytes.h"
#include "wire/records.h"

namespace vesk_core::wire::event {

struct TimeSeriesData;
struct BinTimeSeriesDataInternal;

// A TimeSeriesData of one block, already encoded: its JSON message, then the serial
// number, the device name and the values it was made from (for its debug text), all in
// one block.
class EncodedTimeSeriesData {
 public:
  EncodedTimeSeriesData() = default;
  EncodedTimeSeriesData(std::string_view serial_number, std::string_view device_name, std::int8_t channel,
                        std::span<const std::uint8_t> values);

  // The JSON text, byte for byte that of decoded().
  util::SharedBytes message() const { return block_.slice(0, message_size_); }
  std::string_view serial_number() const { return text_at(message_size_, serial_size_); }
  std::string_view device_name() const { return text_at(message_size_ + serial_size_, device_size_); }
  std::int8_t channel() const { return channel_; }
  std::span<const std::uint8_t> values() const { return block_.span().subspan(values_offset()); }

  // The event it stands for.
  TimeSeriesData decoded() const;

  friend bool operator==(const EncodedTimeSeriesData& a, const EncodedTimeSeriesData& b) {
    return a.block_ == b.block_ && a.message_size_ == b.message_size_ && a.serial_size_ == b.serial_size_;
  }

 private:
  std::size_t values_offset() const { return message_size_ + serial_size_ + device_size_; }
  std::string_view text_at(std::size_t offset, std::size_t size) const {
    return util::as_text(block_.span()).substr(offset, size);
  }

  util::SharedBytes block_;
  std::size_t message_size_ = 0;
  std::size_t serial_size_ = 0;
  std::size_t device_size_ = 0;
  std::int8_t channel_ = 0;
};

// Shows as the TimeSeriesData it stands for.
void fmt_debug(util::DebugWriter& w, const EncodedTimeSeriesData& v);

// The BinarySampleFrame of a binary sample block, or why it cannot be one.
util::Expected<util::SharedBytes, std::string> encode_binary_frame(const BinTimeSeriesDataInternal& e);

}  // namespace vesk_core::wire::event
