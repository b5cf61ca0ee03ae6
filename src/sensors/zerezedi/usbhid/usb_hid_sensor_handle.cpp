#include "sensors/zerezedi/usbhid/usb_hid_sensor_handle.h"

#include <algorithm>
#include <array>

#include "log/log.h"
#include "sensors/zerezedi/usbhid/report_framing.h"
#include "util/debug_text.h"

namespace vesk_core::sensors::zerezedi::usbhid {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::usbhid";

using util::dbg;
using Bytes = std::vector<std::uint8_t>;
using Report = std::array<std::uint8_t, kHidReportSize>;

Bytes first_bytes(const Report& buffer, std::size_t n) { return Bytes(buffer.begin(), buffer.begin() + n); }

// A read of a report whose chunk length cannot be honoured; the error names what a
// report holds.
bool over_long(const Report& buffer) { return buffer[0] > kHidMaxChunk; }

}  // namespace

wire::Result<std::unique_ptr<UsbHidSensorHandle>> UsbHidSensorHandle::create(backend::SensorId sensor_id, HidDevicePtr device,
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
  const util::Duration first_wait = timeout.value_or(kHidIoTimeout);
  const util::Duration limit = std::max(first_wait, kHidIoTimeout);
  const std::uint32_t limit_ms = util::whole_millis_u32(limit);
  const auto millis = [](util::Duration d) {
    return static_cast<int>(std::min<std::uint32_t>(util::whole_millis_u32(d), INT32_MAX));
  };
  const int first_wait_ms = millis(first_wait);
  const int wait_ms = millis(limit);
  const util::Instant called = clock_->now();
  util::Instant t0 = called;
  const auto elapsed_ms = [&](util::Instant since) {
    return util::whole_millis_u32(util::saturating_elapsed(since, clock_->now()));
  };
  Report buffer{};

  Bytes packet;
  std::size_t expected = 0;
  std::size_t previous = 0;      // the chunk of the packet's latest report
  std::size_t first_report = 0;  // bytes the packet's first read delivered
  bool assembling = false;
  bool layout_checked = false;
  bool layout_fits = false;  // its measurement header gives its length: a packet's start
  boundaries_.clear();
  // A lost report is told once: the first packet it garbles, or the reports of a
  // packet whose start was lost, whichever is met first. What follows it until a
  // packet's own start is the rest of that loss; a packet that began with its own
  // measurement header and is garbled too is another.
  bool loss_told = false;
  const auto tell_loss = [&](const std::string& what, bool another = false) {
    if (loss_told && !another) return;
    loss_told = true;
    VLOG_WARN("HID id ({}) lost a report: {}", sensor_id_.instance_id, what);
  };
  // A packet shown to be mis-assembled lets nothing out: its reports after the first
  // are framed again from the first of them that can begin a packet.
  const auto reframe = [&](std::optional<ReportChunk> offending) {
    std::vector<ReportChunk> inside;
    for (std::size_t i = 0; i < boundaries_.size(); ++i) {
      const std::size_t from = boundaries_[i].offset;
      const std::size_t to = i + 1 < boundaries_.size() ? boundaries_[i + 1].offset : packet.size();
      inside.push_back(ReportChunk{Bytes(packet.begin() + static_cast<std::ptrdiff_t>(from),
                                         packet.begin() + static_cast<std::ptrdiff_t>(to)),
                                   boundaries_[i].delivered, false});
    }
    if (offending) inside.push_back(std::move(*offending));
    // A start inside a packet is one whose report carries no more than its packet.
    const auto begins = std::find_if(inside.begin(), inside.end(), [](const ReportChunk& r) {
      return can_begin_packet(r) && r.bytes.size() <= r.bytes[1];
    });
    pending_.insert(pending_.begin(), std::make_move_iterator(begins), std::make_move_iterator(inside.end()));
    packet.clear();
    boundaries_.clear();
    assembling = false;
  };

  while (true) {
    ReportChunk report;
    if (!pending_.empty()) {
      report = std::move(pending_.front());
      pending_.pop_front();
    } else {
      // Reports that began no packet end the wait for one once its time is up.
      if (!assembling && loss_told && clock_->now() - called >= first_wait) return Bytes{};
      auto n = device_->read_timeout(buffer, assembling ? wait_ms : first_wait_ms);
      if (!n) return wire::fail(wire::from_hid_error(n.error().text));
      VLOG_TRACE("HID read {} bytes (response: {})", *n, dbg(first_bytes(buffer, *n)));
      if (*n == 0) {
        if (!assembling) return Bytes{};
        if (elapsed_ms(t0) >= limit_ms) break;
        continue;
      }
      if (!assembling && *n < kMinReportRead) return wire::fail(wire::VeskError::IncompleteRead(kMinReportRead));
      if (over_long(buffer)) return wire::fail(wire::VeskError::IncompleteRead(static_cast<std::uint16_t>(kHidMaxChunk)));
      report = chunk_of(std::span(buffer).first(*n));
    }

    if (!assembling) {
      if (!can_begin_packet(report)) {
        // The rest of a packet whose first report was lost.
        tell_loss(fmt::format("a report of {} bytes begins no packet", report.delivered));
        continue;
      }
      expected = report.bytes[1];
      VLOG_TRACE("HID Report ID: '{}', chunk length: {} bytes, packet length: {} bytes", report.bytes[0],
                 report.bytes.size(), expected);
      // A packet begun after a loss gets a time-out of its own.
      if (loss_told) t0 = clock_->now();
      packet = std::move(report.bytes);
      previous = packet.size();
      first_report = report.delivered;
      layout_checked = false;
      layout_fits = false;
      assembling = true;
    } else if (!report.bytes.empty() || report.truncated) {
      if (misfit(packet, expected, previous, report)) {
        tell_loss(fmt::format("{} of {} packet bytes dropped", packet.size(), expected), layout_fits);
        reframe(std::move(report));
        continue;
      }
      boundaries_.push_back(Boundary{packet.size(), report.delivered});
      previous = report.bytes.size();
      packet.insert(packet.end(), report.bytes.begin(), report.bytes.end());
    }
    if (!layout_checked) {
      // A measurement header that does not give the packet's length began no packet.
      if (auto length = layout_length(std::span(packet).first(std::min(packet.size(), expected)))) {
        layout_checked = true;
        layout_fits = *length == expected;
        if (!layout_fits) {
          tell_loss(fmt::format("a report of {} bytes begins no packet", first_report));
          reframe(std::nullopt);
          continue;
        }
      }
    }
    if (packet.size() >= expected || elapsed_ms(t0) >= limit_ms) break;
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

wire::Result<void> UsbHidSensorHandle::refresh_sensor_info(backend::SensorId id) {
  VLOG_INFO("Updating USB HID sensor info: {}", dbg(id));
  sensor_id_.set_sensor_info(id);
  if (sensor_id_.is_incomplete()) {
    VLOG_ERROR("HID failed to update sensor info ('{}') for existing sensor: {}", dbg(id), dbg(sensor_id_));
    return wire::fail(wire::VeskError::InvalidParameters());
  }
  return {};
}

}  // namespace vesk_core::sensors::zerezedi::usbhid
