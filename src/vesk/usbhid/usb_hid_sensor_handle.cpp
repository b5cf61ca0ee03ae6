#include "vesk/usbhid/usb_hid_sensor_handle.h"

#include <algorithm>
#include <array>

#include "log/log.h"
#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/response_type.h"
#include "util/debug_text.h"

namespace vesk_core::vesk::usbhid {

namespace {
constexpr std::string_view log_target = "vesk_core::vesk::usbhid";

using util::dbg;
using Bytes = std::vector<std::uint8_t>;
using Report = std::array<std::uint8_t, kHidReportSize>;

Bytes first_bytes(const Report& buffer, std::size_t n) { return Bytes(buffer.begin(), buffer.begin() + n); }

// The packet bytes of a report that delivered `n` bytes: its chunk length, never more
// than was read, so bytes of an earlier report in the buffer are never taken. A chunk
// length beyond one report cannot be honoured; the error names what a report holds.
wire::Result<std::size_t> chunk_length(const Report& buffer, std::size_t n) {
  const std::size_t k = buffer[0];
  if (k > kHidMaxChunk) return wire::fail(wire::VeskError::IncompleteRead(static_cast<std::uint16_t>(kHidMaxChunk)));
  return std::min(k, n - 1);
}

// Whether a report is the first of a packet: a reply, or a measurement packet of a
// known type, whose chunk holds the whole packet or fills the report. Any other report
// is the rest of a packet whose start was lost, and a length byte read from it would
// mis-frame every packet behind it.
bool begins_packet(const Report& buffer) {
  namespace zz = sensors::zerezedi;
  const std::size_t k = buffer[0];
  const std::size_t length = buffer[2];
  if (k < length && k < kHidMaxChunk - 1) return false;
  if (buffer[1] == zz::kReplyPacketStart) return length >= zz::kReplyHeaderSize;
  return buffer[1] == zz::kMeasurementPacketStart && length >= kMinReportRead && zz::is_known_response_type(buffer[5]);
}

}  // namespace

wire::Result<std::unique_ptr<UsbHidSensorHandle>> UsbHidSensorHandle::create(SensorId sensor_id, HidDevicePtr device,
                                                                       const util::Clock& clock) {
  if (sensor_id.transport != wire::SensorTransport::UsbHidApi) {
    VLOG_ERROR("Invalid transport for USB HID sensor-handle: {}", dbg(sensor_id.transport));
    device.reset();
    return wire::fail(wire::VeskError::InvalidSensorBackend());
  }
  return std::unique_ptr<UsbHidSensorHandle>(new UsbHidSensorHandle(std::move(sensor_id), std::move(device), clock));
}

wire::Result<std::uint64_t> UsbHidSensorHandle::write(std::span<const std::uint8_t> bytes) {
  VLOG_TRACE("HID WRITE (to: {}): {}", sensor_id_.instance_id, dbg(Bytes(bytes.begin(), bytes.end())));
  // A longer packet would not fit the report; refused rather than cut or overrun.
  if (bytes.size() > kHidMaxPacket) {
    VLOG_ERROR("HID id ({}) packet of {} bytes does not fit one report", sensor_id_.instance_id, bytes.size());
    return wire::fail(wire::VeskError::InvalidParameters());
  }
  Report report{};
  report[1] = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), report.begin() + 2);
  auto written = device_->write(report);
  if (!written) return wire::fail(wire::from_hid_error(written.error().text));
  return static_cast<std::uint64_t>(*written);
}

wire::Result<Bytes> UsbHidSensorHandle::read(std::optional<util::Duration> timeout) {
  // The time-out is how long to wait for a packet to begin; the rest of one that began
  // is waited for at least the transport's own time-out, however short the first wait.
  const util::Duration limit = std::max(timeout.value_or(kHidIoTimeout), kHidIoTimeout);
  const std::uint32_t limit_ms = util::whole_millis_u32(limit);
  const auto millis = [](util::Duration d) {
    return static_cast<int>(std::min<std::uint32_t>(util::whole_millis_u32(d), INT32_MAX));
  };
  const int first_wait_ms = millis(timeout.value_or(kHidIoTimeout));
  const int wait_ms = millis(limit);
  util::Instant t0 = clock_->now();
  const auto elapsed_ms = [&] { return util::whole_millis_u32(util::saturating_elapsed(t0, clock_->now())); };
  Report buffer{};

  auto read_report = [&](int wait) -> wire::Result<std::size_t> {
    auto n = device_->read_timeout(buffer, wait);
    if (!n) return wire::fail(wire::from_hid_error(n.error().text));
    VLOG_TRACE("HID read {} bytes (response: {})", *n, dbg(first_bytes(buffer, *n)));
    return *n;
  };

  Bytes packet;
  std::size_t expected = 0;
  bool assembling = false;
  // A lost report is told once: the packet it cut short, or the reports of a packet
  // whose start was lost, whichever is met first.
  bool loss_told = false;
  const auto tell_loss = [&](const std::string& what) {
    if (loss_told) return;
    loss_told = true;
    VLOG_WARN("HID id ({}) lost a report: {}", sensor_id_.instance_id, what);
  };
  while (true) {
    auto n = read_report(assembling ? wait_ms : first_wait_ms);
    if (!n) return wire::fail(std::move(n).error());
    if (*n == 0) {
      if (!assembling) return Bytes{};
    } else if (!assembling && *n < kMinReportRead) {
      return wire::fail(wire::VeskError::IncompleteRead(kMinReportRead));
    } else if (*n >= kMinReportRead && begins_packet(buffer)) {
      if (assembling) {
        // The rest of the packet was lost: this report begins the next one, which
        // gets a time-out of its own.
        tell_loss(fmt::format("{} of {} packet bytes dropped", packet.size(), expected));
        t0 = clock_->now();
      }
      expected = buffer[2];
      VLOG_TRACE("HID Report ID: '{}', chunk length: {} bytes, packet length: {} bytes", buffer[1], buffer[0],
                 expected);
      auto k = chunk_length(buffer, *n);
      if (!k) return wire::fail(std::move(k).error());
      packet.assign(buffer.begin() + 1, buffer.begin() + 1 + *k);
      assembling = true;
    } else if (assembling) {
      auto chunk = chunk_length(buffer, *n);
      if (!chunk) return wire::fail(std::move(chunk).error());
      packet.insert(packet.end(), buffer.begin() + 1, buffer.begin() + 1 + *chunk);
    } else {
      // The rest of a packet whose first report was lost: it begins nothing.
      tell_loss(fmt::format("a report of {} bytes begins no packet", *n));
      if (elapsed_ms() >= util::whole_millis_u32(timeout.value_or(kHidIoTimeout))) return Bytes{};
      continue;
    }
    if (assembling && (packet.size() >= expected || elapsed_ms() >= limit_ms)) break;
  }

  if (packet.size() > expected) {
    VLOG_WARN("HID id ({}) received more bytes ({}) than requested: {}", sensor_id_.instance_id, packet.size(),
              expected);
    packet.resize(expected);
  } else if (packet.size() < expected) {
    VLOG_ERROR("HID id ({}) packet length expected: {}, received: {}", sensor_id_.instance_id, expected,
               packet.size());
    return wire::fail(wire::VeskError::SensorReadTimeout(limit));
  }
  return packet;
}

wire::Result<void> UsbHidSensorHandle::refresh_sensor_info(SensorId id) {
  VLOG_INFO("Updating USB HID sensor info: {}", dbg(id));
  sensor_id_.set_sensor_info(id);
  if (sensor_id_.is_incomplete()) {
    VLOG_ERROR("HID failed to update sensor info ('{}') for existing sensor: {}", dbg(id), dbg(sensor_id_));
    return wire::fail(wire::VeskError::InvalidParameters());
  }
  return {};
}

}  // namespace vesk_core::vesk::usbhid
