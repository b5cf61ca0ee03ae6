/*
 * Reads measurement packets from a sensor and turns them into float or integer values.
 * read_samples_packet puts one packet together from the chunks the transport gives, and
 * read_packet_values sorts out reports of lost samples and has the rest decoded.
 * read_float_samples and read_int_samples return the result for one packet, while read_samples
 * gathers packets until none comes or its time is up. A packet that does not decode is logged and
 * passed over, whereas a failed or incomplete read is an error. The byte helpers do not check
 * bounds, so has_header and fits have to pass before they are used.
 */
#include "sensors/zerezedi/measurement_packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "log/log.h"
#include "sensors/zerezedi/response_type.h"
#include "util/debug_text.h"
#include "util/try.h"

namespace vesk_core::sensors::zerezedi {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::zr_device";

using util::dbg;
using wire::Result;
using wire::VeskError;

std::string instance_id_of(const backend::SensorHandle& handle) { return handle.get_sensor_id().instance_id; }

// Put together byte by byte, so the host's byte order and alignment do not matter; p has to hold 4
// bytes from `at`.
std::uint32_t le_u32(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
         static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}
// The bytes 0x34 0x12 give 0x1234.
std::uint16_t le_u16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | p[at + 1] << 8);
}
float le_f32(std::span<const std::uint8_t> p, std::size_t at) { return std::bit_cast<float>(le_u32(p, at)); }

// Where the values of a packet lie.
struct ValueLayout {
  std::vector<std::uint8_t> sensors;
  std::size_t start = 0;
  std::size_t count = 0;
  // Bytes from one sample of a sensor to its next, as the sensors' values are interleaved.
  std::size_t stride = 0;
};

// The bytes a layout's values need, header included.
std::size_t needed_bytes(const ValueLayout& l) {
  // Also keeps count - 1 from wrapping at zero.
  if (l.count == 0 || l.sensors.empty()) return l.start;
  // Three sensors with two samples from byte 9 need 9 + 1 * 12 + 4 * 3 = 33 bytes.
  return l.start + (l.count - 1) * l.stride + 4 * l.sensors.size();
}

bool fits(std::span<const std::uint8_t> packet, const ValueLayout& l, std::string_view instance_id) {
  if (packet.size() >= needed_bytes(l)) return true;
  VLOG_WARN("ZeRezedi device ({}) measurement packet of {} bytes too short for {} samples of {} sensors",
            instance_id, packet.size(), l.count, l.sensors.size());
  return false;
}

bool has_header(std::span<const std::uint8_t> packet, std::size_t header, std::string_view instance_id) {
  if (packet.size() >= header) return true;
  VLOG_WARN("ZeRezedi device ({}) measurement packet of {} bytes too short for its header: {}", instance_id,
            packet.size(), dbg(std::vector<std::uint8_t>(packet.begin(), packet.end())));
  return false;
}

std::vector<std::uint8_t> sensor_numbers(std::uint32_t mask) {
  std::vector<std::uint8_t> out;
  // Ascending order matters, since a sensor's place in the list fixes where its values are looked
  // for; 0x26 gives 1, 2, 5.
  for (std::uint8_t n = 0; n < 32; ++n) {
    if ((mask >> n) & 1U) out.push_back(n);
  }
  return out;
}

}  // namespace

// Returns no packet when the first read gives an empty chunk or one without the measurement mark;
// such a chunk is not kept.
Result<std::optional<Packet>> read_samples_packet(backend::SensorHandle& handle, std::optional<util::Duration> wait) {
  Packet buffer;
  std::size_t expected = 0;
  bool assembling = false;
  while (true) {
    // The rest of a packet that began is waited for as long as the transport waits.
    VESK_TRY_BIND(auto chunk, handle.read(assembling ? std::nullopt : wait));
    if (!assembling) {
      if (chunk.empty() || chunk[0] != kMeasurementPacketMark) return std::optional<Packet>();
      if (chunk.size() < 5) {
        VLOG_WARN("ZeRezedi device ({}) failed to read complete samples-data packet: {}", instance_id_of(handle),
                  dbg(chunk));
        return wire::fail(VeskError::IncompleteRead(5));
      }
      if (chunk[4] == static_cast<std::uint8_t>(ZRResponseType::StartTime)) {
        VLOG_TRACE("Found 'StartTime' (for: {}) measurement-response: {}", instance_id_of(handle), dbg(chunk));
        buffer.clear();
        expected = 0;
        // A start-time packet is not samples, so reading starts over for the one behind it.
        continue;
      }
      response_type_from_byte(chunk[4]);  // warns about an unknown type
      // The whole packet's length, header included, in one byte and so at most 255. It is read
      // before the chunk is moved away.
      expected = chunk[1];
      buffer = std::move(chunk);
      if (buffer.size() >= expected) {
        // A length below 5 cuts the packet short of its type byte, which the decoders check for.
        buffer.resize(expected);  // bytes past the packet's length are not part of it
        break;
      }
      assembling = true;
      VLOG_TRACE("Fetching rest of sample");
      continue;
    }
    if (chunk.empty()) {
      // The rest of the packet did not come within the transport's time-out.
      VLOG_WARN("ZeRezedi device ({}) samples-data packet incomplete: {} of {} bytes", instance_id_of(handle),
                buffer.size(), expected);
      return wire::fail(VeskError::SensorReadTimeout(handle.io_timeout()));
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    if (buffer.size() == expected) break;
    // Later chunks have to end exactly on the length: with 33 bytes expected and 20 held, 13 more
    // complete the packet and 20 more are an error, unlike a surplus in the first chunk.
    if (buffer.size() > expected) {
      const std::string text = fmt::format("Mis-assembled samples-packet! (ZeRezedi device ({}), len: {} != {})",
                                           instance_id_of(handle), buffer.size(), expected);
      VLOG_ERROR("ZRX read error: {}", text);
      return wire::fail(VeskError::ZeRezediError(wire::zerezedi::ZeRezediErrorKind::DeviceResponseError(text)));
    }
  }
  VLOG_TRACE("SAMPLES (bytes = {}): {}", buffer.size(), dbg(buffer));
  return std::optional<Packet>(std::move(buffer));
}

// No value means the packet could not be read as floats; an empty list means it was understood but
// gave nothing for this stream.
Result<std::optional<std::vector<ZeRezediFloatValues>>> decode_float_packet(std::span<const std::uint8_t> packet,
                                                                           const MeasurementLayout& layout,
                                                                           std::string_view instance_id,
                                                                           PacketTally* tally) {
  using Values = std::optional<std::vector<ZeRezediFloatValues>>;
  // Sent before a switch of the enabled sensors took effect: not this stream's samples.
  const auto foreign = [&](std::uint32_t mask) {
    VLOG_DEBUG("ZeRezedi device ({}) packet of sensors 0x{:08x} dropped, enabled are 0x{:08x}", instance_id, mask,
               layout.enabled_sensor_mask);
    if (tally != nullptr) ++tally->foreign_packets;
    return Values(std::vector<ZeRezediFloatValues>{});
  };
  if (!has_header(packet, 5, instance_id)) return Values();
  const auto type = response_type_from_byte(packet[4]);
  if (!type) {
    VLOG_ERROR("ZeRezedi device ({}) invalid response type -- expected to be reading floats", instance_id);
    return Values();
  }
  ValueLayout l;
  switch (*type) {
    case ZRResponseType::NormalReal32:
    case ZRResponseType::WideReal32: {
      const bool wide = *type == ZRResponseType::WideReal32;
      VLOG_TRACE("{}", wide ? "WideReal32" : "NormalReal32");
      // Reaches as far as the count byte, 7 or 9; fits checks the values later.
      if (!has_header(packet, wide ? 10 : 8, instance_id)) return Values();
      const std::uint32_t mask = wide ? le_u32(packet, 5) : le_u16(packet, 5);
      // The values carry no sensor numbers of their own, so a packet is read only if its mask is
      // exactly the enabled one; otherwise a value of sensor 3 could be taken for one of sensor 1.
      if (mask != layout.enabled_sensor_mask) return foreign(mask);
      l.sensors = sensor_numbers(layout.enabled_sensor_mask);
      l.count = packet[wide ? 9 : 7];
      l.start = wide ? 11 : 9;
      l.stride = 4 * l.sensors.size();
      break;
    }
    case ZRResponseType::SingleChannelReal32:
    case ZRResponseType::AperiodicReal32:
      VLOG_TRACE("SingleChannelReal32 | AperiodicReal32");
      if (!has_header(packet, 8, instance_id)) return Values();
      // The bound keeps the shift defined; a number of 32 or more goes on to the slot lookup,
      // which reports it when there is no such slot.
      if (packet[6] < 32 && ((layout.enabled_sensor_mask >> packet[6]) & 1U) == 0) {
        return foreign(std::uint32_t{1} << packet[6]);
      }
      l.sensors = {packet[6]};
      l.count = packet[7];
      // Here the values follow the count byte directly, while the mask packets above leave one
      // byte between them.
      l.start = 8;
      l.stride = 4;
      break;
    default:
      // Integer, start-time, dropped and period packets carry no float values; the
      // stream goes on past them, so a stray one does not end the device task.
      VLOG_WARN("ZeRezedi ({}) unexpected sample data type: {}", instance_id, dbg(*type));
      return Values();
  }
  VLOG_TRACE("Reading from response: sensors = {}, start = {}, count = {}, stride = {}", dbg(l.sensors), l.start,
             l.count, l.stride);
  if (!fits(packet, l, instance_id)) return Values();

  std::vector<ZeRezediFloatValues> out;
  for (std::size_t i = 0; i < l.sensors.size(); ++i) {
    const std::uint8_t s = l.sensors[i];
    // Values are grouped by sample. For sensors 1, 2 and 5 from byte 9 the stride is 12, so sensor
    // 5 (i = 2) has its samples at bytes 17, 29 and so on.
    const std::size_t first = l.start + 4 * i;
    VLOG_TRACE("sensor ({}: '{}') data start-index: {}", i, s, first);
    const std::optional<wire::zerezedi::ZRSensor>* slot = s < layout.sensor_slots.size() ? &layout.sensor_slots[s] : nullptr;
    if (slot == nullptr || !slot->has_value()) {
      VLOG_ERROR("Attempt to scale sensor-values for missing ZeRezedi ({}) sensor: '{}'", instance_id, s);
      // The other sensors are still read correctly, since offsets follow i and not what was
      // output.
      continue;
    }
    std::vector<float> values;
    values.reserve(l.count);
    for (std::size_t j = 0; j < l.count; ++j) values.push_back(le_f32(packet, first + j * l.stride));
    out.push_back(
        clamp_values(values, s, float_bound((*slot)->min_measurement), float_bound((*slot)->max_measurement)));
  }
  return Values(std::move(out));
}

std::optional<ZeRezediIntValues> decode_int_packet(std::span<const std::uint8_t> packet,
                                                   std::string_view instance_id) {
  const auto type = packet.size() >= 5 ? response_type_from_byte(packet[4]) : std::nullopt;
  if (type != ZRResponseType::SingleChannelInt32 && type != ZRResponseType::AperiodicInt32) {
    VLOG_ERROR("ZeRezedi device ({}) Invalid response type -- expected to be reading ints", instance_id);
    return std::nullopt;
  }
  VLOG_TRACE("SingleChannelInt32 | AperiodicInt32");
  if (!has_header(packet, 8, instance_id)) return std::nullopt;
  // Values follow each other from byte 8: three of them need 8 + 2 * 4 + 4 = 20 bytes.
  ValueLayout l{{packet[6]}, 8, packet[7], 4};
  if (!fits(packet, l, instance_id)) return std::nullopt;
  ZeRezediIntValues out{packet[6], {}};
  out.values.reserve(l.count);
  // Read unsigned and then taken as two's complement, so four bytes of 0xFF give -1.
  for (std::size_t j = 0; j < l.count; ++j) out.values.push_back(static_cast<std::int32_t>(le_u32(packet, 8 + 4 * j)));
  return out;
}

// No value means another type of packet; 0 can also mean a Dropped packet too short to tell its
// count, which still must not be decoded as samples.
std::optional<std::uint32_t> samples_lost_in(std::span<const std::uint8_t> packet, std::string_view instance_id) {
  if (packet.size() < 5 || packet[4] != static_cast<std::uint8_t>(ZRResponseType::Dropped)) return std::nullopt;
  if (!has_header(packet, 8, instance_id)) return 0;
  return packet[7];
}

namespace {

// What one packet gave: float blocks or an integer block, as the read's kind asks.
struct PacketValues {
  std::vector<ZeRezediFloatValues> floats;
  // Set but without values for a Dropped packet in an integer read.
  std::optional<ZeRezediIntValues> ints;
  bool usable = true;  // false: a packet of the other kind, or one that did not decode
};

// One packet read and decoded; nothing when no packet arrived.
Result<std::optional<PacketValues>> read_packet_values(backend::SensorHandle& handle, const MeasurementLayout& layout,
                                                        SampleKind kind, PacketTally& tally,
                                                        std::optional<util::Duration> wait) {
  VESK_TRY_BIND(auto packet, read_samples_packet(handle, wait));
  if (!packet) return std::optional<PacketValues>();
  const std::string id = instance_id_of(handle);
  PacketValues out;
  // Dropped packets are taken out first, for both kinds of read, because the decoders would reject
  // their type.
  if (auto lost = samples_lost_in(*packet, id)) {
    tally.samples_lost += *lost;
    // An empty block, not none, so the caller of read_int_samples can tell lost samples from
    // silence. The sensor number is at byte 6, or 0 if the packet ends before it.
    if (kind == SampleKind::Int) out.ints = ZeRezediIntValues{packet->size() > 6 ? (*packet)[6] : std::uint8_t{0}, {}};
    return std::optional<PacketValues>(std::move(out));
  }
  if (kind == SampleKind::Int) {
    out.ints = decode_int_packet(*packet, id);
    out.usable = out.ints.has_value();
    return std::optional<PacketValues>(std::move(out));
  }
  VESK_TRY_BIND(auto floats, decode_float_packet(*packet, layout, id, &tally));
  out.usable = floats.has_value();
  if (floats) out.floats = std::move(*floats);
  return std::optional<PacketValues>(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<ZeRezediFloatValues>>> read_float_samples(backend::SensorHandle& handle,
                                                                          const MeasurementLayout& layout,
                                                                          PacketTally* tally,
                                                                          std::optional<util::Duration> wait) {
  using Values = std::optional<std::vector<ZeRezediFloatValues>>;
  PacketTally counted;
  auto values = read_packet_values(handle, layout, SampleKind::Float, counted, wait);
  if (tally != nullptr) {
    tally->samples_lost += counted.samples_lost;
    tally->foreign_packets += counted.foreign_packets;
  }
  if (!values) return wire::fail(std::move(values).error());
  // No packet and an unusable one look the same to the caller; a foreign or Dropped packet gives
  // an empty list instead.
  if (!*values || !(*values)->usable) return Values();
  return Values(std::move((*values)->floats));
}

Result<std::optional<ZeRezediIntValues>> read_int_samples(backend::SensorHandle& handle, std::uint32_t* samples_lost,
                                                          std::optional<util::Duration> wait) {
  PacketTally counted;
  // Integer decoding does not use the layout, so an empty one will do.
  auto values = read_packet_values(handle, MeasurementLayout{}, SampleKind::Int, counted, wait);
  if (samples_lost != nullptr) *samples_lost += counted.samples_lost;
  if (!values) return wire::fail(std::move(values).error());
  if (!*values) return std::optional<ZeRezediIntValues>();
  return std::move((*values)->ints);
}

Result<ZeRezediSamples> read_samples(backend::SensorHandle& handle, const MeasurementLayout& layout,
                                     const util::Clock& clock, SampleKind kind) {
  VLOG_TRACE("Reading samples for: {}", instance_id_of(handle));
  const util::Instant start = clock.now();
  std::vector<ZeRezediFloatValues> floats;
  std::vector<ZeRezediIntValues> ints;
  PacketTally tally;
  bool read_any = false;
  while (true) {
    auto values = read_packet_values(handle, layout, kind, tally, kNextPacketWait);
    if (!values) {
      // The packets read before one that was cut short are samples all the same.
      if (read_any && values.error().kind() == wire::VeskErrorKind::SensorReadTimeout) break;
      // With any other error, what was gathered so far is given up.
      return wire::fail(std::move(values).error());
    }
    if (!*values) break;
    read_any = true;
    merge_float_values(floats, std::move((*values)->floats));
    if ((*values)->ints && !(*values)->ints->values.empty()) merge_int_values(ints, std::move(*(*values)->ints));
    // Tested after a packet is merged, so at least one read is tried, and a sensor that sends
    // without pause cannot hold the caller here for ever.
    if (util::saturating_elapsed(start, clock.now()) >= kReadTimeBudget) {
      VLOG_TRACE("Read budget spent");
      break;
    }
  }
  const backend::SensorId id = handle.get_sensor_id();
  ZeRezediSamples samples{id.serial_number, id.product_name, std::nullopt, std::nullopt, tally.samples_lost,
                          tally.foreign_packets};
  // Floats are set even when nothing came, but counts only after some packet, usable or not; by
  // this the drop counter tells a packet without counts from a quiet sensor.
  if (kind == SampleKind::Float) {
    VLOG_TRACE("ZRX samples: {}", dbg(floats));
    samples.float_values = std::move(floats);
  } else if (read_any) {
    VLOG_TRACE("ZRX counts: {}", dbg(ints));
    samples.int_values = std::move(ints);
  }
  return samples;
}

}  // namespace vesk_core::sensors::zerezedi
