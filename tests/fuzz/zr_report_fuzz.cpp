// Fuzz target: arbitrary bytes from a Ze Rezedi sensor. The input is cut into input
// reports that the HID transport gathers into packets, which are then decoded as
// replies, records and measurement packets; the same reports also drive a whole open
// of the device. Nothing may read out of bounds, hang or crash.
//
// The same input also describes a sampling sensor's stream: measurement packets of one
// layout whose values come from the input (so a continuation report may begin with any
// bytes), cut into reports as a device cuts them, with reports lost, repeated or cut
// short on the way. Read through the transport and decoded as sampling does, every
// value out is one the sensor sent for that sensor. What no framing can tell is left
// out: two faults in one packet or in neighbouring ones (the head of one packet and the
// tail of the next, both lost, make a packet of the right length and header); a report
// repeated in a packet of full reports before its last (the repeat takes the place of
// the next one, and the packet ends where it should); and sample bytes at the head of a
// report that read as a whole measurement header (a packet start to anyone).
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "sensors/zerezedi/command_framing.h"
#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/measurement_packet.h"
#include "sensors/zerezedi/usbhid/usb_hid_sensor_handle.h"
#include "sensors/zerezedi/zr_device.h"
#include "sensors/zerezedi/zr_device_records.h"

namespace {

namespace zz = vesk_core::sensors::zerezedi;
using vesk_core::util::Duration;
using vesk_core::util::Instant;

// Moves 20 ms each time it is asked, so every time-out runs out.
class TickingClock final : public vesk_core::util::Clock {
 public:
  Instant now() const override { return at_ += std::chrono::milliseconds(20); }
  vesk_core::util::WallTime wall_now() const override { return {}; }
  void sleep(Duration d) const override { at_ += d; }

 private:
  mutable Instant at_{};
};

// Reports from the input: a length byte (0..65, taken modulo 66), then that many bytes.
class InputReports final : public vesk_core::sensors::zerezedi::usbhid::HidDevice {
 public:
  explicit InputReports(std::span<const std::uint8_t> data) : data_(data) {}
  vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> write(std::span<const std::uint8_t> report) override {
    return report.size();
  }
  vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int) override {
    if (data_.empty()) return vesk_core::util::unexpected(vesk_core::sensors::zerezedi::usbhid::HidError{"unplugged"});
    std::size_t n = std::min<std::size_t>(data_[0] % 66, buffer.size());
    data_ = data_.subspan(1);
    n = std::min(n, data_.size());
    std::copy_n(data_.begin(), n, buffer.begin());
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
};

std::unique_ptr<vesk_core::sensors::zerezedi::usbhid::UsbHidSensorHandle> handle_over(std::span<const std::uint8_t> data,
                                                                         const TickingClock& clock) {
  auto id = vesk_core::backend::SensorId::pending("fuzz", vesk_core::wire::SensorTransport::UsbHidApi, 0x08F7, 0x0010);
  auto handle =
      vesk_core::sensors::zerezedi::usbhid::UsbHidSensorHandle::create(std::move(id), std::make_unique<InputReports>(data), clock);
  return handle ? std::move(*handle) : nullptr;
}

// A clock that moves only when waited on: reports that are there arrive at once.
class WaitingClock final : public vesk_core::util::Clock {
 public:
  Instant now() const override { return at_; }
  vesk_core::util::WallTime wall_now() const override { return {}; }
  void sleep(Duration d) const override { at_ += d; }

 private:
  mutable Instant at_{};
};

// Input reports handed out in order; once they are gone, every read waits its time out.
class QueuedReports final : public vesk_core::sensors::zerezedi::usbhid::HidDevice {
 public:
  QueuedReports(std::deque<std::vector<std::uint8_t>> reports, const WaitingClock& clock)
      : reports_(std::move(reports)), clock_(clock) {}
  vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> write(std::span<const std::uint8_t> report) override {
    return report.size();
  }
  vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int ms) override {
    if (reports_.empty()) {
      clock_.sleep(std::chrono::milliseconds(std::max(ms, 1)));
      return std::size_t{0};
    }
    const std::vector<std::uint8_t> report = std::move(reports_.front());
    reports_.pop_front();
    const std::size_t n = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), n, buffer.begin());
    return n;
  }
  bool drained() const { return reports_.empty(); }

 private:
  std::deque<std::vector<std::uint8_t>> reports_;
  const WaitingClock& clock_;
};

// Takes bytes from the front of the input; zeros once it is used up.
class InputBytes {
 public:
  explicit InputBytes(std::span<const std::uint8_t> data) : data_(data) {}
  std::uint8_t next() {
    if (data_.empty()) return 0;
    const std::uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

constexpr std::size_t kReportBytes = 64;  // what hidraw delivers of every input report
constexpr std::size_t kChunk = kReportBytes - 1;
constexpr std::size_t kStreamPackets = 24;

// The values each sensor was sent, and the reports that carried them to the host.
struct SentStream {
  std::map<std::uint8_t, std::set<float>> values;  // by sensor number
  std::deque<std::vector<std::uint8_t>> reports;
  std::uint32_t mask = 0;
};

// A finite float from four input bytes: any bit pattern but the infinities and NaNs.
float finite_value(InputBytes& in) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= std::uint32_t{in.next()} << (8 * i);
  if ((bits & 0x7F800000U) == 0x7F800000U) bits &= ~0x00800000U;
  return std::bit_cast<float>(bits);
}

// What the link may do to a report.
enum class Faults : std::uint8_t { None, NoRepeat, Any };

// What the link did to one report: delivered, or as `faults` allow, lost, delivered
// twice or cut short. Whether it met a fault.
bool deliver(std::vector<std::uint8_t> report, Faults faults, InputBytes& in,
             std::deque<std::vector<std::uint8_t>>& out) {
  std::uint8_t fault = faults == Faults::None ? 0xFF : in.next();
  if (fault % 16 == 1 && faults == Faults::NoRepeat) fault = 0xFF;
  switch (fault % 16) {
    case 0: return true;  // lost
    case 1:
      out.push_back(report);
      out.push_back(std::move(report));
      return true;
    case 2:
      report.resize(1 + in.next() % (report.size() - 1));
      out.push_back(std::move(report));
      return true;
    default:
      out.push_back(std::move(report));
      return false;
  }
}

// Whether a chunk that continues a packet could be taken for the start of a float
// measurement packet: it begins 0x20, and its header either gives its length byte by
// its type's layout or is not whole in the chunk (the next report would finish it).
bool reads_as_a_start(std::span<const std::uint8_t> c) {
  if (c.empty() || c[0] != 0x20) return false;
  if (c.size() < 5) return true;
  const auto bits = [&](std::size_t from, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{c[from + i]} << (8 * i);
    return static_cast<std::size_t>(std::popcount(v));
  };
  switch (c[4]) {
    case 6: return c.size() < 8 || 9 + 4 * std::size_t{c[7]} * bits(5, 2) == c[1];
    case 7: return c.size() < 10 || 11 + 4 * std::size_t{c[9]} * bits(5, 4) == c[1];
    case 8:
    case 10: return c.size() < 8 || 8 + 4 * std::size_t{c[7]} == c[1];
    default: return false;  // carries no float values
  }
}

// NormalReal32 packets: [0x20, length, 0, 0, 6, mask (16 bits), count, 0, then for each
// sample the value of each sensor of the mask, in sensor order], each cut into reports
// [chunk length, chunk, padding] of 64 bytes: a first chunk of the device's choosing,
// then full chunks and the rest. At most one report of a packet meets a fault, and none
// of the packet after it; a packet of full reports repeats only its last. Nothing when
// the sample bytes hold a packet start.
SentStream sensor_stream(InputBytes& in) {
  SentStream sent;
  sent.mask = (std::uint32_t{in.next()} | std::uint32_t{in.next()} << 8) & 0xFFFFU;
  if (sent.mask == 0) sent.mask = 1;
  const std::size_t sensors = static_cast<std::size_t>(std::popcount(sent.mask));
  const std::size_t most = (255 - 9) / (4 * sensors);
  if (most == 0) return sent;
  const std::size_t count = 1 + in.next() % most;
  const std::size_t length = 9 + 4 * count * sensors;
  const std::uint8_t first_choice = in.next();
  const std::size_t first_chunk = first_choice < 192 ? kChunk : 4 + first_choice % (kChunk - 4);
  const bool full_reports = length > first_chunk && (length - first_chunk) % kChunk == 0;
  bool faulted = false;  // the packet before
  for (std::size_t k = 0; k < kStreamPackets && !in.empty(); ++k) {
    std::vector<std::uint8_t> packet = {0x20, static_cast<std::uint8_t>(length), 0, 0, 6,
                                        static_cast<std::uint8_t>(sent.mask), static_cast<std::uint8_t>(sent.mask >> 8),
                                        static_cast<std::uint8_t>(count), 0};
    for (std::size_t j = 0; j < count; ++j) {
      for (std::uint8_t s = 0; s < 16; ++s) {
        if (((sent.mask >> s) & 1U) == 0) continue;
        const float v = finite_value(in);
        sent.values[s].insert(v);
        const auto bits = std::bit_cast<std::uint32_t>(v);
        for (int b = 0; b < 4; ++b) packet.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
      }
    }
    const bool may_fault = !faulted;
    faulted = false;
    for (std::size_t at = 0; at < packet.size();) {
      const std::size_t n = std::min(at == 0 ? first_chunk : kChunk, packet.size() - at);
      std::vector<std::uint8_t> report(kReportBytes, 0);
      report[0] = static_cast<std::uint8_t>(n);
      std::copy_n(packet.begin() + static_cast<std::ptrdiff_t>(at), n, report.begin() + 1);
      if (at > 0 && reads_as_a_start(std::span(report).subspan(1, n))) return {};
      at += n;
      Faults faults = Faults::Any;
      if (!may_fault || faulted) {
        faults = Faults::None;
      } else if (full_reports && at < length) {
        faults = Faults::NoRepeat;
      }
      faulted = deliver(std::move(report), faults, in, sent.reports) || faulted;
    }
  }
  return sent;
}

// The stream read as sampling reads it; a value the sensor never sent aborts.
void read_stream(std::span<const std::uint8_t> input) {
  InputBytes in(input);
  SentStream sent = sensor_stream(in);
  if (sent.reports.empty()) return;
  std::vector<std::optional<vesk_core::wire::zerezedi::ZRSensor>> slots(zz::kSensorSlotCount);
  for (std::uint8_t n = 0; n < 16; ++n) {
    slots[n] = vesk_core::wire::zerezedi::ZRSensor{.sensor_number = n, .min_measurement = -FLT_MAX,
                                                   .max_measurement = FLT_MAX};
  }
  const zz::MeasurementLayout layout{.enabled_sensor_mask = sent.mask, .sensor_slots = slots};
  WaitingClock clock;
  auto reports = std::make_unique<QueuedReports>(std::move(sent.reports), clock);
  const QueuedReports* device = reports.get();
  auto id = vesk_core::backend::SensorId::pending("fuzz", vesk_core::wire::SensorTransport::UsbHidApi, 0x08F7, 0x0010);
  auto handle = vesk_core::sensors::zerezedi::usbhid::UsbHidSensorHandle::create(std::move(id), std::move(reports), clock);
  if (!handle) std::abort();
  // While reports are left, each read takes at least one; once they are gone, a read
  // that gives nothing ends the stream.
  for (std::size_t reads = 0; reads <= 2 * kStreamPackets * 5; ++reads) {
    const bool drained = device->drained();
    auto read = zz::read_float_samples(**handle, layout);
    if (read && *read) {
      for (const auto& block : **read) {
        const auto sent_for = sent.values.find(block.sensor_number);
        for (const float v : block.values) {
          if (sent_for != sent.values.end() && sent_for->second.contains(v)) continue;
          std::fprintf(stderr, "sensor %u was never sent the value %a\n", unsigned{block.sensor_number}, double{v});
          std::abort();
        }
      }
    }
    if (drained && read && !*read) return;
  }
}

void decode(std::span<const std::uint8_t> packet, const zz::MeasurementLayout& layout) {
  (void)zz::calc_checksum(packet);
  if (packet.size() >= zz::kReplyHeaderSize) {
    auto body = packet.subspan(zz::kReplyHeaderSize);
    if (auto info = zz::read_device_info(body)) (void)zz::device_name_text(*info);
    (void)zz::read_status_info(body);
    if (auto sensor = zz::read_sensor_info(body)) (void)zz::sensor_from_info(*sensor);
  }
  (void)zz::decode_float_packet(packet, layout, "fuzz");
  (void)zz::decode_int_packet(packet, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // Slots for the sensors a mask taken from the input names; some left out.
  std::vector<std::optional<vesk_core::wire::zerezedi::ZRSensor>> slots(zz::kSensorSlotCount);
  const std::uint32_t mask = size >= 4 ? (data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t{data[3]} << 24) : 0;
  for (std::uint8_t n = 0; n < zz::kSensorSlotCount; n += 2) {
    slots[n] = vesk_core::wire::zerezedi::ZRSensor{.sensor_number = n, .min_measurement = -10.0, .max_measurement = 10.0};
  }
  const zz::MeasurementLayout layout{.enabled_sensor_mask = mask, .sensor_slots = slots};

  decode(input, layout);

  TickingClock clock;
  if (auto handle = handle_over(input, clock)) {
    for (int i = 0; i < 64; ++i) {
      auto packet = handle->read(std::nullopt);
      if (!packet) {
        if (packet.error().kind() == vesk_core::wire::VeskErrorKind::HidApiErrorString) break;
        continue;
      }
      decode(*packet, layout);
    }
  }
  read_stream(input);
  if (auto handle = handle_over(input, clock)) {
    if (auto device = zz::ZRDevice::open(std::move(handle))) {
      (void)device->get_default_sensor_mask();
      (void)zz::read_samples_packet(device->handle());
    }
  }
  return 0;
}
