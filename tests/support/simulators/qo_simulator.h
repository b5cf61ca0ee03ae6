// A simulated Qo sensor at byte level: its USB face (descriptors, strings, one bulk
// IN and one bulk OUT endpoint), its application firmware and boot loader answering
// the line protocol, a sampler and a stimulator output driven by an injected clock,
// ground truth for tests and seeded fault knobs. No USB library is involved: the
// in-process fake USB adapter and the emulated-USB adapter sit on top of this.
//
// Thread safety: every public member may be called from any thread; each sensor
// serialises its own calls. Connection listeners run outside the sensor's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/simulators/exchange_fault.h"
#include "util/clock.h"
#include "wire/qo/usb_ids.h"

namespace vesk_test::simulators {

inline constexpr std::uint8_t kQoBulkInEndpoint = 0x81;
inline constexpr std::uint8_t kQoBulkOutEndpoint = 0x02;
inline constexpr std::uint16_t kQoMaxPacketSize = 64;
inline constexpr std::uint8_t kQoInterfaceNumber = 0;
inline constexpr std::uint8_t kQoConfigurationValue = 1;
inline constexpr std::uint16_t kUsEnglish = 0x0409;
// String descriptor indexes of the device descriptor.
inline constexpr std::uint8_t kManufacturerStringIndex = 1;
inline constexpr std::uint8_t kProductStringIndex = 2;
inline constexpr std::uint8_t kSerialStringIndex = 3;
inline constexpr const char* kSimulatedProductName = "Vesk simulated Qo sensor";

// A USB string descriptor (length, type 3, UTF-16LE units) for ASCII or UTF-8 text.
std::vector<std::uint8_t> make_string_descriptor(const std::string& utf8_text);

enum class QoMode { Application, BootLoader };
enum class SampleFormat { Text, Binary };

enum class UsbStatus {
  Ok,
  NoDevice,       // unplugged or re-enumerating: the host sees the device gone
  Stall,          // the endpoint is halted until the host clears it (-EPIPE)
  TransferError,  // a transaction error of a flaky link (-EPROTO); the bytes are lost
  Babble,         // the device sent more than asked for (-EOVERFLOW); the bytes are lost
};

struct BulkOutResult {
  UsbStatus status = UsbStatus::Ok;
  std::size_t written = 0;  // bytes the device took; may be fewer than offered, also on a Stall
};

struct BulkInResult {
  UsbStatus status = UsbStatus::Ok;
  // Ready now; empty when nothing is due yet. A Stall may come with the bytes the
  // transfer carried before it.
  std::vector<std::uint8_t> bytes;
  bool zero_length_packet = false;  // completed at once with no bytes, though some are ready
};

// Random faults, drawn from one generator seeded by QoSensorConfig::seed, so a
// failing run is repeated by giving the same seed. Probabilities are 0..1 per reply
// (replies) or per call (writes, reads).
struct QoFaultRates {
  double drop_reply = 0.0;       // the reply is never sent
  double duplicate_reply = 0.0;  // the reply is sent twice
  double late_reply = 0.0;       // the reply comes `late_by` after it was due
  vesk_core::util::Duration late_by = std::chrono::milliseconds(1500);
  double short_write = 0.0;      // bulk OUT takes only a random prefix (at least 1 byte)
  double split_read = 0.0;       // bulk IN returns only a random prefix of what is ready
};

struct QoStimulatorConfig {
  std::uint8_t output_channels = 2;  // channels numbered from 1
  std::uint32_t buffer_size = 4096;  // samples per output channel
  std::uint32_t max_line_len = 1000;  // longest host line (upload) accepted, bytes
  std::uint32_t default_interval_us = 1000;
  std::string interval_list = "100,200,500,1000,2000";
  std::string gain_list = "0:1V,1:2V,2:5V";
};

// How long a real sensor takes to answer a line over full-speed USB.
inline constexpr vesk_core::util::Duration kRealisticReplyDelay = std::chrono::milliseconds(3);

struct QoSensorConfig {
  // USB identity.
  std::string serial = "QO-KOR-000001";
  // Raw bytes answered for the serial string descriptor instead of `serial`
  // (odd-serial cases: 256 zero bytes, short, embedded NUL, invalid UTF-16).
  std::optional<std::vector<std::uint8_t>> raw_serial_descriptor;
  std::string manufacturer = "Vesk test devices";
  std::string product = kSimulatedProductName;
  std::string port_path = "1";  // port numbers from the root hub, "1" or "2.3"

  // Firmware.
  QoMode mode = QoMode::Application;
  std::string device_type = "QO-KOR";  // answer to "?dev/type" and "*t"
  // Application version text; absent: the boot loader holds no application image
  // (it answers "*v" with "^No application image" and cannot jump to it).
  std::optional<std::string> firmware_version = std::string("1.4.0");
  std::optional<std::string> pack_time = std::string("2024-01-02T03:04:05");  // absent: no answer
  std::string bootloader_version = "1.0.0";
  std::optional<std::uint8_t> hardware_variant = std::uint8_t{1};  // absent: no answer
  std::uint32_t flash_start_address = 0x0800C800;  // first address the boot loader accepts
  // Version text taken from a received image's payload; the default reads the first
  // "maj.min.release" token of its leading text.
  std::function<std::optional<std::string>(std::span<const std::uint8_t> payload)> version_from_image;

  // Application answers.
  std::optional<std::uint32_t> offset_wait;        // "?in/sampler/offsetwait"; absent: "^" error
  // Text of the prepare reply; absent: "<OK". The sampler needs this long between its
  // start command and its start frame: a frame that comes sooner (or has passed) is
  // taken at its next turn of the counter, a whole 2048 frames on.
  std::optional<std::uint32_t> prepare_time_us = 160000u;
  // ">in/sampler/start" is answered with this error line (without its "^" and newline)
  // and no sampler runs.
  std::optional<std::string> start_refusal;
  std::uint32_t max_line_len = 1000;  // "?dev/maxlinelen"

  // Sampler.
  std::uint8_t input_channels = 1;   // channels 0..n-1, text lines name them '0'+n
  SampleFormat format = SampleFormat::Text;
  std::uint16_t samples_per_frame = 10;  // binary mode: samples in one "~" frame
  std::uint32_t initial_interval_us = 1000;
  // Arrives with its sampler running, as a host that went away (a killed service) left it.
  bool sampling_at_plug = false;
  // The up-time the "&tInStart" line reports in place of the true one (an absurd answer).
  std::optional<std::uint64_t> reported_start_uptime_us;
  // The "&tInStart" line goes out only with the first sample, a sample period after the
  // start frame, as a firmware that tells its start once it has a sample.
  bool tells_start_with_first_sample = false;

  // Stimulator outputs ("?out/…", ">out/…"); absent: the sensor has none.
  std::optional<QoStimulatorConfig> stimulator;

  // Time.
  vesk_core::util::Duration uptime_at_plug{0};  // up-time the sensor has when it arrives
  vesk_core::util::Duration reenumeration_time = std::chrono::milliseconds(100);  // off the bus
  // Every reply becomes ready this long after its line: a few frames, as a real sensor's
  // on full-speed USB. Zero for a test whose clock moves only when it says so.
  vesk_core::util::Duration reply_delay = kRealisticReplyDelay;
  // The sensor's crystal against the host's: its up-time runs this many ppm fast (< 0: slow).
  double uptime_ppm = 0.0;
  // "*b" re-enumerates into the application instead of switching in place.
  bool reenumerate_on_boot = false;
  // The boot loader ignores lines that are not its own ("?dev/type" included) instead of
  // refusing them.
  bool boot_loader_ignores_other_lines = false;
  // Its flash fails: every image is refused at "*f" and the application stays erased.
  bool refuses_images = false;
  // The boot loader answers "*b" with this refusal (without its "*" and newline) and
  // stays; absent: it starts its application when it has one.
  std::optional<std::string> boot_refusal;
  // An image accepted at "*f" does not take: the application "*b" starts reports this
  // version, whatever the image holds.
  std::optional<std::string> version_after_update;

  std::uint64_t seed = 1;
  QoFaultRates faults;
};

enum class ConnectionChange { Left, Arrived };

// One sampler run, from its start frame to its stop.
struct SamplerRun {
  vesk_core::util::Instant requested_at{};  // the start command was taken in
  std::uint16_t target_frame = 0;  // frame the start command asked for
  std::uint16_t start_frame = 0;   // frame on which sampling began (equals the target)
  // The target came too soon after the start command for the sampler's prepare time:
  // it started on the counter's next turn to it.
  bool waited_a_wrap = false;
  std::uint64_t start_uptime_us = 0;
  vesk_core::util::Instant started_at{};
  std::uint32_t interval_us = 0;
  bool started = false;            // the start frame has come
  std::optional<vesk_core::util::Instant> stopped_at;
  std::uint64_t samples_per_channel = 0;  // samples emitted on each input channel
};

// What the boot loader received since it last started an image.
struct FirmwareTransfer {
  std::vector<std::uint8_t> bytes;  // accepted packet data, in address order
  std::uint32_t packets_accepted = 0;
  std::uint32_t packets_rejected = 0;  // bad CRC, address or form
  std::optional<std::uint64_t> finish_total;  // numbers of the last "*f"
  std::optional<std::uint32_t> finish_crc;
  bool finished_ok = false;  // "*f" matched the received bytes
};

struct AnalogOutTruth {
  bool enabled = false;
  std::uint32_t interval_us = 0;
  std::optional<std::int32_t> gain_id;
  std::vector<std::int16_t> played;  // samples played, in order
  std::uint64_t written = 0;         // samples written since the last position-0 upload
  std::uint32_t underflows = 0;      // underflow lines sent
  std::uint32_t uploads = 0;         // upload lines accepted
  std::uint32_t oversize_lines = 0;  // uploads refused for exceeding max_line_len
  std::uint64_t overflowed = 0;      // samples beyond the free space, thrown away
};

class SimulatedUsbBus;

class SimulatedQoSensor {
 public:
  using Listener = std::function<void(SimulatedQoSensor&, ConnectionChange)>;

  SimulatedQoSensor(SimulatedUsbBus& bus, QoSensorConfig config);
  ~SimulatedQoSensor();
  SimulatedQoSensor(const SimulatedQoSensor&) = delete;
  SimulatedQoSensor& operator=(const SimulatedQoSensor&) = delete;

  // --- USB face ---
  std::vector<std::uint8_t> device_descriptor() const;         // 18 bytes
  std::vector<std::uint8_t> configuration_descriptor() const;  // config, interface, 2 endpoints
  // Index 0 gives the language list; an unknown index or language gives nothing (a stall).
  std::vector<std::uint8_t> string_descriptor(std::uint8_t index, std::uint16_t lang) const;
  SimulatedUsbBus& bus() const;
  std::uint8_t bus_number() const;
  const std::string& port_path() const;
  std::uint8_t device_address() const;  // new address at every arrival
  const QoSensorConfig& config() const;

  bool connected();
  std::uint32_t arrivals() const;  // times it arrived on the bus (1 after construction)
  void set_listener(Listener listener);

  // Host line bytes in; lines may be split over calls in any way.
  BulkOutResult bulk_out(std::span<const std::uint8_t> bytes);
  // Bytes ready now, at most `max`.
  BulkInResult bulk_in(std::size_t max);
  // Brings time-driven state up to the clock's now (re-enumeration, sampler output);
  // fires listeners. Every other call does this too.
  void poll();
  // Earliest instant at which something new becomes ready or the connection changes.
  std::optional<vesk_core::util::Instant> next_event_at();

  // --- the sensor's state ---
  QoMode mode() const;
  std::optional<std::string> firmware_version() const;
  std::uint64_t uptime_us() const;
  bool sampling() const;
  std::optional<std::uint32_t> sample_interval_us() const;  // set by ">in/sampler/setinterval"
  bool prepared() const;
  std::map<std::uint8_t, std::string> gains() const;     // per input channel, as sent
  std::map<std::uint8_t, std::string> couplings() const;

  // --- ground truth ---
  std::vector<std::string> received_lines() const;  // host lines in order, newline included
  // The instants it read its frame counter to answer "?dev/usbsync", in order.
  std::vector<vesk_core::util::Instant> counter_readings() const;
  std::vector<SamplerRun> sampler_runs() const;
  std::optional<std::uint16_t> last_start_frame() const;
  FirmwareTransfer firmware() const;
  std::uint32_t restarts() const;          // ">dev/restart" and "*q" executed
  std::uint32_t boot_loader_jumps() const;  // ">dev/jumptobootloader" executed
  std::uint32_t replies_dropped() const;
  std::optional<AnalogOutTruth> analog_out(std::uint8_t channel) const;

  // --- knobs ---
  void unplug();  // leaves the bus until plug(); pending output is lost
  void plug();    // arrives again (a fresh up-time, application mode unless in boot loader)
  // Bytes read so far plus `after_bytes`: bulk IN delivers them, then the device is gone.
  void unplug_after_read(std::size_t after_bytes);
  // Raw bytes put into the output stream now (any line, frame or garbage).
  void inject_output(std::span<const std::uint8_t> bytes);
  void inject_output(const std::string& text);
  // The sampler stops by itself with this "#" line (e.g. "#Sampler stopped, Hardware error\n").
  void stop_sampler_by_itself(const std::string& line);
  // The next `times` lines beginning with `prefix` get `reply` (raw bytes, newline
  // included) instead of their own; absent: no reply. Times < 0: for ever.
  void override_reply(const std::string& prefix, std::optional<std::string> reply, int times = 1);
  // The next `times` application lines beginning with `prefix` are received but neither
  // carried out nor answered, as by a firmware that misses them.
  void ignore_lines(const std::string& prefix, int times);
  void drop_next_replies(int count);
  void duplicate_next_replies(int count);
  void delay_next_replies(int count, vesk_core::util::Duration delay);
  // The next `times` lines beginning with `prefix` (times < 0: every one) keep the sensor
  // busy for `delay` before it takes them in: the reply is computed when it is sent, and
  // every line written meanwhile waits behind it, answered in order.
  void slow_down_lines(const std::string& prefix, vesk_core::util::Duration delay, int times = 1);
  // The replies to the next `times` lines beginning with `prefix` (times < 0: every one)
  // come `delay` late; the sensor takes the lines after them meanwhile.
  void answer_late(const std::string& prefix, vesk_core::util::Duration delay, int times = 1);
  // ">in/sampler/start" answered with this error (without "^" and newline); none: taken.
  void refuse_starts(std::optional<std::string> refusal);
  // The sensor leaves the bus (as unplug) when it takes in the next line beginning with
  // `prefix`, before it answers it.
  void unplug_on_line(const std::string& prefix);
  // The next `times` bulk OUT calls take at most `max_bytes` (times < 0: for ever).
  void limit_writes(std::size_t max_bytes, int times = -1);
  // Bulk IN hands out at most this many bytes per call (0: no limit).
  void limit_reads(std::size_t max_bytes);
  void set_reply_delay(vesk_core::util::Duration delay);
  void set_firmware_version(std::optional<std::string> version);

  // --- link faults (qo_link_faults.cpp) ---
  // The endpoint (kQoBulkInEndpoint or kQoBulkOutEndpoint) halts: every transfer on it
  // fails with Stall until the host clears the halt.
  void stall_endpoint(std::uint8_t endpoint);
  // A stall in mid-transfer: the bulk IN transfer that reaches output offset `at`
  // (counted as for lose_transfer_at) carries the bytes up to there, then fails with
  // Stall, the endpoint halted until the host clears it; the bytes from `at` on come
  // after that.
  void stall_in_at(std::uint64_t at);
  // The next bulk OUT transfer: the device takes the first `taken` bytes, then the
  // endpoint halts and the transfer fails with Stall having moved those.
  void stall_out_after(std::size_t taken);
  // The host's CLEAR_FEATURE(ENDPOINT_HALT).
  void clear_halt(std::uint8_t endpoint);
  std::uint32_t halts_cleared() const;
  // The bulk IN transfer that would carry the output bytes from offset `at` (counted
  // from the sensor's arrival) fails with `status` and the `length` bytes it carried
  // are lost; the transfer before it ends at `at`.
  void lose_transfer_at(std::uint64_t at, std::size_t length, UsbStatus status = UsbStatus::TransferError);
  // Bytes read since the sensor arrived (the offsets of lose_transfer_at).
  std::uint64_t bytes_read() const;
  // In the sampler's next run, the bulk IN transfer that carries byte `byte` of its
  // `unit`th unit (0: its "&tInStart" line, then its lines or frames in order) fails, and
  // `length` bytes from there on are lost; the transfer before it ends at that byte.
  void lose_transfer_in_next_run(std::size_t unit, std::size_t byte, std::size_t length);
  // The bulk IN transfer that carries the reply to the next line beginning with `prefix`
  // fails, and the reply's bytes are lost on the link (the firmware sent it, unlike
  // drop_next_replies).
  void lose_reply_transfer(const std::string& prefix);
  // The next `count` bulk IN transfers complete with no bytes although some are ready.
  void zero_length_reads(int count);
  // After the next lost transfer the sampler's binary frames come without their "~"
  // (none can be verified) until the sampler is started again.
  void garble_frames_after_lost_transfer();
  // The firmware hangs: USB still answers, but no byte comes and lines are ignored.
  void hang_firmware();
  // The next `starts` start commands are answered "<OK", but the sampler never runs.
  void sampler_never_runs_after_next_start(int starts = 1);
  // The host's `n`th bulk OUT transfer from now (1: the next) fails with `fault`, once.
  void fail_exchange(std::size_t n, ExchangeFault fault);
  // Whether the transfer fail_exchange picked has come.
  bool exchange_failed() const;

 private:
  struct State;
  SimulatedUsbBus& bus_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
  Listener listener_;
};

// One USB bus: a start-of-frame counter advancing 1 per ms and wrapping at 2048,
// shared by every sensor on it. Owns its sensors.
class SimulatedUsbBus {
 public:
  // `first_frame` is the counter's value at construction.
  SimulatedUsbBus(const vesk_core::util::Clock& clock, std::uint8_t bus_number, std::uint16_t first_frame = 0);
  ~SimulatedUsbBus();

  const vesk_core::util::Clock& clock() const { return clock_; }
  std::uint8_t bus_number() const { return bus_number_; }
  std::uint16_t frame_number() const;
  std::uint16_t frame_number_at(vesk_core::util::Instant at) const;
  // First instant not before `after` at which the counter turns to `frame`.
  vesk_core::util::Instant frame_start(std::uint16_t frame, vesk_core::util::Instant after) const;

  SimulatedQoSensor& add_sensor(QoSensorConfig config);
  std::vector<SimulatedQoSensor*> sensors() const;
  void poll();  // polls every sensor
  std::uint8_t next_device_address();

 private:
  const vesk_core::util::Clock& clock_;
  std::uint8_t bus_number_;
  vesk_core::util::Instant epoch_;  // instant at which the counter was 0
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<SimulatedQoSensor>> sensors_;
  std::uint8_t next_address_ = 1;
};

}  // namespace vesk_test::simulators
