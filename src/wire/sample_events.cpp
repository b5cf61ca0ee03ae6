/*
 * Encodes blocks of samples into the bytes sent to clients. A text sample line becomes a finished
 * JSON message, stored in one shared block together with the parts it was made from, so that
 * decoded can rebuild the event for debug text. A binary block becomes a compact frame with
 * length-prefixed names, or an error text when a length does not fit its field.
 */
#include "wire/sample_events.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "util/byte_text.h"
#include "util/json_writer.h"
#include "wire/events.h"

namespace vesk_core::wire::event {

namespace {

// The text is written here first, then copied into its block; kept between lines.
constexpr std::size_t kKeptScratchBytes = 64 * 1024;

// Advances the caller's cursor. The early return matters because an empty span may hold a null
// pointer, which memcpy must not be given.
void put(std::uint8_t*& at, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(at, bytes.data(), bytes.size());
  at += bytes.size();
}

// Lowest byte first: 0x0102 at width 2 gives 02 01. Bits above the width are dropped, so callers
// check the range beforehand.
void put_le(std::uint8_t*& at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) *at++ = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

EncodedTimeSeriesData::EncodedTimeSeriesData(std::string_view serial_number, std::string_view device_name,
                                             std::int8_t channel, std::span<const std::uint8_t> values)
    : serial_size_(serial_number.size()), device_size_(device_name.size()), channel_(channel) {
  // One buffer per thread, reused so that later lines need not grow it again.
  thread_local std::vector<std::uint8_t> text;
  text.clear();
  // As encode_event writes a TimeSeriesData of this one block.
  util::JsonWriter json(text);
  json.begin_object();
  json.key("Ok");
  json.begin_object();
  json.field("type", "TimeSeriesData");
  json.field("serial_number", serial_number);
  json.field("device_name", device_name);
  json.key("samples");
  json.begin_array();
  json.begin_object();
  json.field("channel", channel);
  json.key("values");
  json.byte_array(values);
  json.end_object();
  json.end_array();
  json.end_object();
  json.end_object();
  message_size_ = text.size();
  // The order of these copies is the layout that the accessors compute their offsets from; change
  // both together.
  block_ = util::SharedBytes::make(message_size_ + serial_size_ + device_size_ + values.size(), [&](std::uint8_t* at) {
    put(at, text);
    put(at, util::as_bytes(serial_number));
    put(at, util::as_bytes(device_name));
    put(at, values);
  });
  // clear() would keep the capacity, so after an unusually long line the buffer is swapped with an
  // empty one to release its memory.
  if (text.capacity() > kKeptScratchBytes) std::vector<std::uint8_t>().swap(text);
}

TimeSeriesData EncodedTimeSeriesData::decoded() const {
  const std::span<const std::uint8_t> v = values();
  return TimeSeriesData{std::string(serial_number()), std::string(device_name()),
                        {Samples{channel_, std::vector<std::uint8_t>(v.begin(), v.end())}}};
}

void fmt_debug(util::DebugWriter& w, const EncodedTimeSeriesData& v) { w.value(v.decoded()); }

util::Expected<util::SharedBytes, std::string> encode_binary_frame(const BinTimeSeriesDataInternal& e) {
  constexpr std::uint8_t kBinaryFrameKind = 0x01;
  constexpr std::size_t kU16Max = 0xFFFF;
  constexpr std::uint64_t kU32Max = 0xFFFFFFFF;
  const std::size_t s = e.serial_number.size();
  const std::size_t d = e.device_name.size();
  const std::size_t n = e.samples.bytes.size();
  if (s > kU16Max) return util::unexpected(fmt::format("{} length exceeds u16 max: {}", "serial_number", s));
  if (d > kU16Max) return util::unexpected(fmt::format("{} length exceeds u16 max: {}", "device_name", d));
  if (static_cast<std::uint64_t>(n) > kU32Max) {
    return util::unexpected(fmt::format("{} length exceeds u32 max: {}", "sample_bytes", n));
  }
  // The fixed fields take 10 bytes (1 + 2 + 2 + 1 + 4), so only the names decide: lengths 3 and 4
  // put the samples at 17, and one zero byte moves them to 18.
  const std::size_t pad = (s + d) % 2;  // the samples start at an even offset
  return util::SharedBytes::make(10 + s + d + pad + n, [&](std::uint8_t* at) {
    *at++ = kBinaryFrameKind;
    put_le(at, s, 2);
    put(at, util::as_bytes(e.serial_number));
    put_le(at, d, 2);
    put(at, util::as_bytes(e.device_name));
    *at++ = e.samples.channel;
    put_le(at, n, 4);
    if (pad) *at++ = 0;
    put(at, e.samples.bytes);
  });
}

}  // namespace vesk_core::wire::event
