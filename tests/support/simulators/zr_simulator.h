// A simulated Ze Rezedi sensor at HID report level: it takes 65-byte output reports
// ([0, L, packet…]), checks framing, checksum and the falling sequence number,
// records every command, answers with 6-byte-header replies cut into 64-byte input
// reports ([K, up to 63 bytes]), and after START streams measurement packets at the
// set period, timed by an injected clock, with known values. Seeded fault knobs make
// it misbehave the ways a real sensor can. No HID library is involved: the in-process
// peer below and the emulated-hidraw adapter sit on top of this.
//
// Thread safety: every public member may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sensors/zerezedi/response_type.h"
#include "sensors/zerezedi/zr_device_records.h"
#include "support/fake_clock.h"
#include "support/fake_hid_library.h"
#include "support/simulators/exchange_fault.h"
#include "util/clock.h"

namespace vesk_test::simulators {

// Byte 0 of every reply packet.
inline constexpr std::uint8_t kZrReplyMark = 0xB8;
inline constexpr std::size_t kZrReportSize = 64;
inline constexpr std::size_t kZrMaxChunk = kZrReportSize - 1;
// Input reports the host's queue holds, as the kernel's per-handle hidraw queue; a report
// that finds it full is lost.
inline constexpr std::size_t kZrHostQueueReports = 64;

// Probabilities 0..1, drawn from one generator seeded by ZrSimulatorConfig::seed.
struct ZrFaultRates {
  double drop_reply = 0.0;        // a reply is never sent
  double late_reply = 0.0;        // a reply comes `late_by` after it was due
  vesk_core::util::Duration late_by = std::chrono::milliseconds(1000);
  double short_report = 0.0;      // an input report delivers only 3 bytes
  double oversize_chunk = 0.0;    // an input report's chunk length says 200
  double missing_chunk = 0.0;     // a continuation report of a packet is lost
  double odd_packet_type = 0.0;   // a measurement packet carries type 13 or 99
  double nan_value = 0.0;         // a measured value is NaN
  double out_of_range_value = 0.0;  // a measured value is 1e30
  double wrong_packet_mask = 0.0;   // a packet carries the sensors of another mask
};

struct ZrSimulatorConfig {
  std::string device_name = "ZRX-FOR 012345";  // as the device-info record holds it
  std::string order_code = "ZRX-FOR";
  // Sensor n of the list is sensor number info.sensor_number; present sensors form
  // the available mask.
  std::vector<vesk_core::sensors::zerezedi::ZRSensorInfo> sensors = default_sensors();
  std::uint8_t default_mask = 0x01;
  // Overrides the available mask the device reports (a wrong mask).
  std::optional<std::uint8_t> reported_mask;
  vesk_core::sensors::zerezedi::StatusInfo status = default_status();
  bool answers_init = true;
  // The packet type streamed after START: 6, 7, 8 or 9.
  vesk_core::sensors::zerezedi::ZRResponseType stream_type =
      vesk_core::sensors::zerezedi::ZRResponseType::NormalReal32;
  // Samples a measurement packet carries; absent: as the device type does
  // (samples_per_packet_of).
  std::optional<std::uint8_t> samples_per_packet;
  // Still streaming from an earlier run when plugged in (default mask, 20 ms).
  bool streaming_at_start = false;
  // Measurement packets of an earlier run (default mask) already waiting in the host's
  // queue when the sensor is opened, as after the service was killed mid-run.
  std::size_t queued_at_start = 0;
  // Measurement packets still in flight at STOP: they arrive behind it.
  std::size_t packets_after_stop = 0;
  // Measurement packets of the layout before a STOP that arrive behind the next START
  // when it names other sensors, as after a mode switch: the device takes the new
  // layout at a report boundary.
  std::size_t old_layout_packets_after_restart = 0;
  // Those old-layout packets leave one a packet period apart, as from the device's own
  // buffer, instead of all at once.
  bool old_layout_at_packet_rate = false;
  // Byte 0 of every reply; a firmware may begin its replies with another.
  std::uint8_t reply_start = kZrReplyMark;
  // The values the sensor measures, in the order its packets carry them, over and over
  // (sample data is arbitrary: its bytes may look like anything); empty: known_value.
  std::vector<float> measured_values;
  std::uint64_t seed = 1;
  ZrFaultRates faults;

  static std::vector<vesk_core::sensors::zerezedi::ZRSensorInfo> default_sensors();
  static vesk_core::sensors::zerezedi::StatusInfo default_status();
  // A sensor of `order_code` with the given sensor numbers, all enabled by default;
  // the sensors allow periods from `min_period_us`.
  static ZrSimulatorConfig of_type(std::string order_code, std::vector<std::uint8_t> sensors,
                                   std::uint32_t min_period_us = 1000);
  // A drop counter (one sensor, number 1) streaming `counts_per_packet` integer counts a
  // packet, as a fast one does.
  static ZrSimulatorConfig drop_counter(std::uint8_t counts_per_packet, std::uint32_t min_period_us = 1000);
};

// Samples a measurement packet of this device type carries: the fast temperature types
// gather 8, every other type 4.
std::uint8_t samples_per_packet_of(std::string_view order_code);

// One command as the sensor received it.
struct ZrCommand {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> packet;  // the framed packet
  bool well_framed = false;          // start byte, length and checksum right
  bool sequence_falls = false;       // one below the previous command's number
  vesk_core::util::Instant at{};     // when it was taken, on the simulator's clock
};

// What became of an output report.
enum class ZrWrite {
  Taken,
  Unplugged,  // the sensor is gone: the host's write fails with ENODEV
  LinkError,  // lost on the link: the host's write fails with EIO
};

class ZrSimulator {
 public:
  ZrSimulator(const vesk_core::util::Clock& clock, ZrSimulatorConfig config = {});

  // The known value of sample j of a sensor (j counts from START).
  static float known_value(std::uint8_t sensor_number, std::uint64_t sample_index);
  static std::int32_t known_int_value(std::uint8_t sensor_number, std::uint64_t sample_index);

  // One output report from the host.
  ZrWrite write_report(std::span<const std::uint8_t> report);
  // The next input report due by now, if any.
  std::optional<std::vector<std::uint8_t>> next_report();
  // When the next report falls due; nothing when none is scheduled.
  std::optional<vesk_core::util::Instant> next_due();

  void unplug();
  bool unplugged() const;
  // The next `count` replies to commands with this code are never sent.
  void lose_replies_to(std::uint8_t code, std::size_t count);
  // A firmware that hangs: commands are taken but nothing is answered or streamed,
  // until it is let go again.
  void set_hung(bool hung);
  // The host's `n`th output report from now (1: the next) fails with `fault`, once.
  void fail_exchange(std::size_t n, ExchangeFault fault);
  // Whether the report fail_exchange picked has come.
  bool exchange_failed() const;

  std::vector<ZrCommand> commands() const;
  std::vector<std::uint8_t> command_codes() const;
  bool streaming() const;
  std::uint32_t period_us() const;
  std::uint32_t streaming_mask() const;
  std::uint8_t samples_per_packet() const { return samples_per_packet_; }
  // When the current stream began (its START), and when its packet k (from 0) leaves
  // the device: once its last sample has been measured.
  vesk_core::util::Instant stream_started_at() const;
  vesk_core::util::Instant packet_leaves_at(std::uint64_t k) const;
  // Input reports lost because the host's queue was full.
  std::uint64_t reports_dropped() const;
  // Continuation reports the missing_chunk fault took, and the packets they belonged to.
  std::uint64_t chunks_lost() const;
  std::uint64_t packets_cut() const;
  // Reports the host side holds beyond this simulator's queue (an emulated node's
  // buffer): they count against the host's 64.
  void set_reports_held_by_host(std::size_t n);
  const ZrSimulatorConfig& config() const { return config_; }
  // Whole packets queued so far (replies and measurements), for tests of the record bytes.
  std::vector<std::vector<std::uint8_t>> sent_packets() const;

 private:
  struct Due {
    vesk_core::util::Instant at;
    std::vector<std::uint8_t> report;
  };
  void handle_command(std::span<const std::uint8_t> packet);
  void reply(std::uint8_t code, std::span<const std::uint8_t> body);
  void queue_packet(std::vector<std::uint8_t> packet, vesk_core::util::Instant at);
  void stream_until(vesk_core::util::Instant now);
  std::vector<std::vector<std::uint8_t>> measurement_packets();
  float measured(std::uint8_t sensor, std::uint64_t j);
  bool chance(double p);
  std::uint8_t available_mask() const;

  const vesk_core::util::Clock& clock_;
  ZrSimulatorConfig config_;
  mutable std::mutex mutex_;
  std::mt19937_64 random_;
  std::deque<Due> queue_;
  std::vector<ZrCommand> commands_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::optional<std::uint8_t> last_sequence_;
  bool unplugged_ = false;
  ExchangeFailer exchanges_;
  bool mute_replies_ = false;  // the command taken now is the one the knob fails
  std::map<std::uint8_t, std::size_t> replies_to_lose_;
  bool hung_ = false;
  bool streaming_ = false;
  std::uint32_t mask_ = 0;
  std::uint32_t period_us_ = 20000;
  std::uint8_t samples_per_packet_ = 4;
  // The layout of the stream a STOP ended, for late packets behind the next START.
  std::optional<std::uint32_t> stopped_mask_;
  vesk_core::util::Instant started_at_{};
  vesk_core::util::Instant next_packet_at_{};
  std::uint64_t sample_index_ = 0;
  std::uint64_t values_measured_ = 0;  // into config_.measured_values
  std::uint64_t reports_dropped_ = 0;
  std::uint64_t chunks_lost_ = 0;
  std::uint64_t packets_cut_ = 0;
  std::size_t held_by_host_ = 0;
};

// The simulator behind a fake HID device path. A read that finds nothing due moves
// the fake clock to the next due report when it falls within the time-out, else by
// the whole time-out, so nothing really waits.
class ZrSimulatorPeer final : public HidPeer {
 public:
  ZrSimulatorPeer(ZrSimulator& simulator, FakeClock& clock) : simulator_(simulator), clock_(clock) {}
  vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> write_report(std::span<const std::uint8_t> report) override;
  vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> read_report(std::span<std::uint8_t> buffer,
                                                               int timeout_ms) override;

 private:
  ZrSimulator& simulator_;
  FakeClock& clock_;
};

}  // namespace vesk_test::simulators
