// ZRDevice: one open Ze Rezedi device. It owns the transport, remembers what the
// device reported about itself and its sensors, which sensors are enabled and at
// what period, and drives the device with command packets.
//
// Replies are not tagged by the device, so a sensor still streaming from an earlier
// run mixes measurement packets into them: while a reply is awaited those are
// skipped, and a measurement packet arriving where no reply is awaited is kept for
// the sample reader (handle()) rather than lost.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backend/sensor.h"
#include "clocks/real_clock.h"
#include "sensors/zerezedi/measurement_packet.h"
#include "sensors/zerezedi/zr_device_records.h"
#include "wire/error.h"
#include "wire/zerezedi/modes_info.h"
#include "wire/zerezedi/zr_sensor.h"

namespace vesk_core::sensors::zerezedi {

inline constexpr std::size_t kSensorSlotCount = 32;
inline constexpr std::uint32_t kDefaultMeasurementPeriodUs = 20000;
// Empty reads a command that awaits a reply makes before it gives up; the reply is
// awaited for as many of the transport's time-outs in all, however many measurement
// packets queued before it stand in its way.
inline constexpr int kReplyReads = 3;
// A drain after STOP or before START reads until no packet comes within
// kDrainReadTimeout, for at most kDrainTimeBudget (a sensor that does not stop).
inline constexpr util::Duration kDrainReadTimeout = std::chrono::milliseconds(20);
inline constexpr util::Duration kDrainTimeBudget = std::chrono::milliseconds(500);
// Packets of another length that GET_DEVICE_INFO passes over before it gives up.
inline constexpr int kDeviceInfoStrayPackets = 8;
// Measurement packets kept for the sample reader; older ones are dropped beyond this.
inline constexpr std::size_t kKeptMeasurementPackets = 16;

// The periods the enabled sensors allow, in µs.
struct PeriodLimits {
  std::uint32_t lower = 0;
  std::uint32_t upper = 0;
  bool operator==(const PeriodLimits&) const = default;
};

// The sensors a device samples and its period.
struct ModeSetting {
  std::uint32_t sensor_mask = 0;
  std::uint32_t period_us = 0;
  bool operator==(const ModeSetting&) const = default;
};

// A configuration judged before anything is sent: the setting it leaves the device
// with, whether a period is to be sent, and why it was refused. A refused period keeps
// the period set; a mode taken with it still holds.
struct ModeJudgement {
  ModeSetting setting;
  bool send_period = false;
  std::optional<wire::VeskError> refusal;
};

class ZRDevice {
 public:
  // Opens the device on `handle`: INIT, status, device information and identity,
  // sensor mask and the information of every present sensor; a sensor found still
  // sampling (packets waiting or arriving) is stopped. A failed open sends DISCONNECT
  // once and closes the handle.
  // `clock` (which must outlive the record) times replies and drains.
  static wire::Result<ZRDevice> open(std::unique_ptr<backend::SensorHandle> handle,
                                     const util::Clock& clock = clocks::real_clock());
  // As open, but a failed open (DISCONNECT sent) hands the transport back in `handle`,
  // for another try.
  static wire::Result<ZRDevice> open_or_return(std::unique_ptr<backend::SensorHandle>& handle,
                                               const util::Clock& clock = clocks::real_clock());
  // A record not yet opened, as open starts from it: no sensors, nothing read.
  explicit ZRDevice(std::unique_ptr<backend::SensorHandle> handle, const util::Clock& clock = clocks::real_clock());

  ZRDevice(ZRDevice&& other) noexcept;
  ZRDevice& operator=(ZRDevice&& other) noexcept;
  ZRDevice(const ZRDevice&) = delete;
  ZRDevice& operator=(const ZRDevice&) = delete;
  // Sends DISCONNECT (whatever `connected` says), then closes the handle. A moved-from
  // record sends nothing.
  ~ZRDevice();

  // Frames and writes one command and collects its reply: up to kReplyReads empty reads
  // within kReplyReads time-outs of the transport when one is expected, measurement
  // packets passed over; one read otherwise. Empty when no reply came and none was
  // needed.
  wire::Result<std::vector<std::uint8_t>> send_command(std::span<const std::uint8_t> payload, bool reply_expected);

  // GET_DEVICE_INFO; the record is not stored.
  wire::Result<ZRDeviceInfoData> get_device_info();
  // GET_DEFAULT_SENSOR_MASK, then enables those sensors.
  wire::Result<void> get_default_sensor_mask();
  // InvalidParameters for a sensor not present (nothing enabled) or excluded by an
  // earlier one (the earlier ones stay enabled).
  wire::Result<void> enable_sensors(std::uint32_t mask);
  // Whether enable_sensors would take `mask`; its refusal is logged the same way.
  wire::Result<void> check_sensors(std::uint32_t mask) const;
  // The largest typical period of the enabled sensors.
  std::optional<std::uint32_t> typical_period() const;
  // Nothing while no enabled sensor has a slot.
  std::optional<PeriodLimits> period_limits() const { return period_limits(enabled_sensor_mask_); }
  // The limits were the sensors of `mask` enabled.
  std::optional<PeriodLimits> period_limits(std::uint32_t mask) const;
  // The smallest period any present sensor allows; 0 without sensors.
  std::uint32_t minimum_period() const;
  // SET_MEASUREMENT_PERIOD with the period brought into the limits; stored once sent.
  // Without limits it is sent as asked, but InvalidParameters for one below
  // minimum_period(). 0 is always refused with InvalidParameters.
  wire::Result<void> set_sample_period(std::uint32_t period_us);
  // START, after the packets still queued from before are read and dropped.
  wire::Result<void> start_measurements();
  // STOP, then the packets of the run still queued or in flight are read and dropped.
  wire::Result<void> stop_measurements();
  // DISCONNECT; errors are logged. Leaves `connected` false.
  void disconnect();

  // Copies of the present sensors, in sensor-number order.
  std::vector<wire::zerezedi::ZRSensor> sensors() const;
  std::vector<std::uint8_t> enabled_sensor_numbers() const;
  // "Default", current and default, with the enabled sensors.
  wire::zerezedi::ZRMode default_mode() const;
  std::string instance_id() const;
  backend::SensorId sensor_id() const { return handle_->get_sensor_id(); }

  std::span<const std::optional<wire::zerezedi::ZRSensor>> sensor_slots() const { return sensor_slots_; }
  // For the device types that adjust their slots.
  std::span<std::optional<wire::zerezedi::ZRSensor>> sensor_slots() { return sensor_slots_; }
  const std::optional<ZRDeviceInfoData>& device_info() const { return device_info_; }
  std::uint32_t available_sensor_mask() const { return available_sensor_mask_; }
  std::uint32_t enabled_sensor_mask() const { return enabled_sensor_mask_; }
  const StatusInfo& status() const { return status_; }
  std::uint32_t measurement_period_us() const { return measurement_period_us_; }
  bool connected() const { return connected_; }
  std::uint8_t sequence() const { return sequence_; }
  // What measurement decoding needs; valid while the record lives unchanged.
  MeasurementLayout measurement_layout() const;

  // The transport for the sample reader: measurement packets kept by commands come
  // first, then the device's own reads.
  backend::SensorHandle& handle();

 private:
  // The owned transport with the kept measurement packets in front of its reads.
  class KeptPacketHandle final : public backend::SensorHandle {
   public:
    explicit KeptPacketHandle(std::unique_ptr<backend::SensorHandle> inner) : inner_(std::move(inner)) {}
    wire::Result<std::vector<std::uint8_t>> read(std::optional<util::Duration> timeout) override;
    wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override;
    backend::SensorId get_sensor_id() const override;
    wire::Result<void> refresh_sensor_info(backend::SensorId id) override;
    bool is_connected() override;
    util::Duration io_timeout() const override;

    backend::SensorHandle& inner() { return *inner_; }
    std::unique_ptr<backend::SensorHandle> release() { return std::move(inner_); }
    void keep(std::vector<std::uint8_t> packet);
    void drop_kept();
    bool has_kept() const { return !kept_.empty(); }

   private:
    std::unique_ptr<backend::SensorHandle> inner_;
    std::deque<std::vector<std::uint8_t>> kept_;
  };

  // The steps of open, in order (zr_device.cpp).
  class OpenSteps;
  // The next packet that is not a measurement packet; kReplyReads empty reads, or the
  // time a reply is given since `written`, give an empty packet.
  wire::Result<std::vector<std::uint8_t>> read_reply(util::Instant written);
  // Whether a reply awaited since `written` has had its time.
  bool reply_time_over(util::Instant written) const;
  // Reads and drops what waits, until a read finds nothing or kDrainTimeBudget has
  // passed; how many it dropped.
  wire::Result<int> drain_stale_packets();
  // The sensors of `mask` accepted in ascending order up to the first refused, and the
  // refusal (logged).
  std::pair<std::uint32_t, wire::Result<void>> accepted_sensors(std::uint32_t mask) const;
  wire::Result<void> read_identity();
  wire::Result<std::uint8_t> read_mask_reply(std::span<const std::uint8_t> payload, const char* what);
  backend::SensorHandle& transport() { return handle_->inner(); }
  const backend::SensorHandle& transport() const { return *handle_; }

  std::vector<std::optional<wire::zerezedi::ZRSensor>> sensor_slots_;
  std::unique_ptr<KeptPacketHandle> handle_;
  const util::Clock* clock_;
  std::optional<ZRDeviceInfoData> device_info_;
  std::uint32_t available_sensor_mask_ = 0;
  std::uint32_t enabled_sensor_mask_ = 0;
  StatusInfo status_{};
  std::uint32_t measurement_period_us_ = kDefaultMeasurementPeriodUs;
  bool connected_ = false;
  std::uint8_t sequence_ = 0xFF;
};

// The set_mode of device types without modes of their own: only "Default" (exactly)
// is known; a period within 10 µs of the limits is brought to them, one further off
// is refused with InvalidParameters. Without a period nothing is sent.
wire::Result<void> default_set_mode(ZRDevice& device, std::optional<std::uint32_t> period_us,
                                    std::optional<std::string> mode);
// What default_set_mode would do, with nothing sent.
ModeJudgement default_judge_mode(const ZRDevice& device, std::optional<std::uint32_t> period_us,
                                 const std::optional<std::string>& mode);
// Enables the judged sensors where they differ, and sets the judged period when
// `send_period`.
wire::Result<void> apply_mode_setting(ZRDevice& device, const ModeJudgement& judged, bool send_period);

}  // namespace vesk_core::sensors::zerezedi
