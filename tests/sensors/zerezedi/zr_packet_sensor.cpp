/*
 * Plays the sensor's side of the packet exchange from one mutex-guarded State, which the test's
 * object and its handles share through a shared_ptr, so a handle stays usable after the object is
 * gone. A write drops the command header, looks for a scripted error, records the payload and
 * queues the answer; a read pops the front of that same queue. Test methods fill the queue
 * directly or through the byte builders, and the query methods return copies taken under the lock.
 */
#include "zr_packet_sensor.h"

#include <mutex>

#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/response_type.h"
#include "support/simulators/zr_record_bytes.h"

namespace vesk_test {

namespace {
using namespace vesk_core::sensors::zerezedi;
using namespace vesk_core::wire::zerezedi;
using vesk_core::wire::Result;
using vesk_core::wire::VeskError;
using Bytes = ZrPacketSensor::Bytes;

Bytes reply(const Bytes& record) {
  // The second byte counts header and record together in 8 bits, so the two must not exceed 255
  // bytes.
  Bytes out{0xA0, static_cast<std::uint8_t>(kReplyHeaderSize + record.size()), 0, 0, 0, 0};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

Bytes measurement(ZRResponseType type, std::uint8_t sensor, std::size_t count, const Bytes& values) {
  // The length covers these 8 header bytes and the values: two floats give 16. As it is one byte,
  // at most 61 four-byte values fit.
  Bytes out{kMeasurementPacketStart, static_cast<std::uint8_t>(8 + values.size()), 0, 0,
            static_cast<std::uint8_t>(type), 0, sensor, static_cast<std::uint8_t>(count)};
  out.insert(out.end(), values.begin(), values.end());
  return out;
}
}  // namespace

struct ZrPacketSensor::State {
  // Taken by the callers, not by answer(), which write() calls with the lock already held; locking
  // again there would deadlock.
  mutable std::mutex mutex;
  Config config;
  vesk_core::backend::SensorId id;
  // Not owned: when given, the clock must outlive every handle that reads.
  const vesk_core::util::Clock* clock = nullptr;
  vesk_core::util::Duration empty_read_cost{};
  std::deque<Result<Bytes>> reads;
  std::vector<std::pair<std::uint8_t, VeskError>> write_errors;
  std::vector<Bytes> commands;
  std::vector<Bytes> after_stop;

  // The reply of one command payload, or nothing.
  std::optional<Bytes> answer(const Bytes& payload) const {
    ZRDeviceInfoData info;
    std::uint32_t available = 0;
    switch (payload.at(0)) {
      case static_cast<std::uint8_t>(CommandCode::Init):
        return Bytes{kInitReplyStart, 6, 0, 0, 0, 0};
      case static_cast<std::uint8_t>(CommandCode::GetStatus):
        return reply(zr::status_info_bytes(StatusInfo{}));
      case static_cast<std::uint8_t>(CommandCode::GetDeviceInfo):
        info.device_name = zr::text_field<32>(config.device_name);
        return reply(zr::device_info_bytes(info));
      case static_cast<std::uint8_t>(CommandCode::GetAvailableSensorMask):
        // One bit per sensor number: sensors 0 and 2 give 5. The reply carries a single byte, so
        // numbers must lie in 0 to 7 to show up.
        for (const auto& s : config.sensors) available |= 1U << s.sensor_number;
        return reply({static_cast<std::uint8_t>(available)});
      case static_cast<std::uint8_t>(CommandCode::GetDefaultSensorMask):
        return reply({config.default_mask});
      case static_cast<std::uint8_t>(CommandCode::GetSensorInfo):
        for (const auto& s : config.sensors) {
          if (s.sensor_number == payload.at(1)) return reply(zr::sensor_info_bytes(s));
        }
        // An unknown sensor number still gets a reply, made of the header alone, so the reader
        // finds a packet rather than an empty queue.
        return reply({});
      default:
        // Other commands are recorded and their write succeeds, but nothing is queued for them.
        return std::nullopt;
    }
  }
};

class ZrPacketSensor::Handle final : public vesk_core::backend::SensorHandle {
 public:
  explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The timeout is ignored. An empty queue yields an empty packet as a success; an error comes
  // only from a queued one.
  Result<Bytes> read(std::optional<vesk_core::util::Duration>) override {
    std::unique_lock lock(state_->mutex);
    if (state_->reads.empty()) {
      // Released before sleeping, so that other threads, or test code run by the clock's sleep,
      // can queue packets meanwhile.
      lock.unlock();
      if (state_->clock != nullptr && state_->empty_read_cost > vesk_core::util::Duration::zero()) {
        state_->clock->sleep(state_->empty_read_cost);
      }
      return Bytes{};
    }
    auto next = std::move(state_->reads.front());
    state_->reads.pop_front();
    return next;
  }

  Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(state_->mutex);
    // The input must hold the header and at least one payload byte: the iterator arithmetic is
    // unchecked, and at(0) throws on an empty payload.
    const Bytes payload(bytes.begin() + kCommandHeaderSize, bytes.end());
    for (auto it = state_->write_errors.begin(); it != state_->write_errors.end(); ++it) {
      if (it->first == payload.at(0)) {
        // Copied out before erase destroys the entry. Each entry fails one write, and that command
        // is neither recorded nor answered.
        VeskError error = it->second;
        state_->write_errors.erase(it);
        return vesk_core::wire::fail(std::move(error));
      }
    }
    state_->commands.push_back(payload);
    // In arrival order: a reply waits behind the measurement packets already queued.
    if (auto answer = state_->answer(payload)) state_->reads.emplace_back(std::move(*answer));
    if (payload.at(0) == static_cast<std::uint8_t>(CommandCode::StopMeasurements)) {
      // STOP has no reply of its own, so these packets follow whatever already waits. Clearing the
      // list keeps a second STOP from queueing the moved-from packets again.
      for (auto& packet : state_->after_stop) state_->reads.emplace_back(std::move(packet));
      state_->after_stop.clear();
    }
    return bytes.size();
  }

  vesk_core::backend::SensorId get_sensor_id() const override {
    std::lock_guard lock(state_->mutex);
    return state_->id;
  }
  Result<void> refresh_sensor_info(vesk_core::backend::SensorId id) override {
    std::lock_guard lock(state_->mutex);
    state_->id.set_sensor_info(id);
    return {};
  }
  bool is_connected() override { return true; }
  vesk_core::util::Duration io_timeout() const override { return std::chrono::milliseconds(250); }

 private:
  std::shared_ptr<State> state_;
};

ZRSensorInfo ZrPacketSensor::sensor(std::uint8_t number, double uncertainty, double min, double max,
                                    std::uint32_t min_period_us, std::uint32_t typ_period_us) {
  ZRSensorInfo s;
  s.sensor_number = number;
  s.sensor_id = 100U + number;
  s.sensor_description = zr::text_field<60>("Sensor " + std::to_string(number));
  s.sensor_unit = zr::text_field<32>("V");
  s.measurement_uncertainty = uncertainty;
  s.min_measurement = min;
  s.max_measurement = max;
  s.min_measurement_period = min_period_us;
  // Fixed at 10 s, in the same microseconds as the two period arguments.
  s.max_measurement_period = 10'000'000;
  s.typ_measurement_period = typ_period_us;
  return s;
}

ZrPacketSensor::ZrPacketSensor(Config config, const vesk_core::util::Clock* clock,
                               vesk_core::util::Duration empty_read_cost)
    : state_(std::make_shared<State>()) {
  // Built before config is moved from below, because it reads config.instance_id.
  state_->id = vesk_core::backend::SensorId::pending(config.instance_id, vesk_core::wire::SensorTransport::UsbHidApi,
                                                  kZeRezediVendorId, kZeRezediProductId);
  state_->id.product_name = "unknown";
  state_->id.serial_number = "unknown";
  state_->config = std::move(config);
  state_->clock = clock;
  state_->empty_read_cost = empty_read_cost;
}

std::unique_ptr<vesk_core::backend::SensorHandle> ZrPacketSensor::handle() { return std::make_unique<Handle>(state_); }

void ZrPacketSensor::push_packet(Bytes packet) {
  std::lock_guard lock(state_->mutex);
  state_->reads.emplace_back(std::move(packet));
}

Bytes ZrPacketSensor::single_real32(std::uint8_t sensor, const std::vector<float>& values) {
  Bytes bytes;
  for (float v : values) zr::put_f32(bytes, v);
  return measurement(ZRResponseType::SingleChannelReal32, sensor, values.size(), bytes);
}

void ZrPacketSensor::push_single_real32(std::uint8_t sensor, const std::vector<float>& values) {
  push_packet(single_real32(sensor, values));
}

void ZrPacketSensor::push_single_int32(std::uint8_t sensor, const std::vector<std::int32_t>& values) {
  Bytes bytes;
  // The cast keeps the bit pattern, so -1 is written as 0xFFFFFFFF.
  for (std::int32_t v : values) zr::put_u32(bytes, static_cast<std::uint32_t>(v));
  push_packet(measurement(ZRResponseType::SingleChannelInt32, sensor, values.size(), bytes));
}

Bytes ZrPacketSensor::dropped(std::uint8_t sensor, std::uint8_t lost) {
  // The count byte carries the number of lost samples and no values follow, so the length is 8.
  return measurement(ZRResponseType::Dropped, sensor, lost, {});
}

// The header takes 9 bytes here. Each inner vector needs one value per bit set in the mask, which
// is not checked: mask 5 with two samples means four floats and a length of 25.
Bytes ZrPacketSensor::normal_real32(std::uint16_t mask, const std::vector<std::vector<float>>& samples) {
  Bytes out{kMeasurementPacketStart, 0, 0, 0, static_cast<std::uint8_t>(ZRResponseType::NormalReal32)};
  zr::put_u16(out, mask);
  out.push_back(static_cast<std::uint8_t>(samples.size()));
  out.push_back(0);
  for (const auto& sample : samples) {
    for (float v : sample) zr::put_f32(out, v);
  }
  // Filled in last, once the size is known; the whole packet must fit in 255 bytes.
  out[1] = static_cast<std::uint8_t>(out.size());
  return out;
}

void ZrPacketSensor::in_flight_after_stop(std::vector<Bytes> packets) {
  std::lock_guard lock(state_->mutex);
  // Repeated calls add up until a STOP arrives.
  for (auto& p : packets) state_->after_stop.push_back(std::move(p));
}

void ZrPacketSensor::push_read_error(VeskError error) {
  std::lock_guard lock(state_->mutex);
  // The error takes its place in the queue, so packets and replies already waiting are read first.
  state_->reads.emplace_back(vesk_core::wire::fail(std::move(error)));
}

void ZrPacketSensor::fail_writes_of(std::uint8_t code, VeskError error) {
  std::lock_guard lock(state_->mutex);
  // Entries for the same code are used up in the order added, one per write.
  state_->write_errors.emplace_back(code, std::move(error));
}

std::size_t ZrPacketSensor::waiting_packets() const {
  std::lock_guard lock(state_->mutex);
  // Counts replies and queued errors as well as measurement packets.
  return state_->reads.size();
}

std::vector<Bytes> ZrPacketSensor::commands() const {
  std::lock_guard lock(state_->mutex);
  return state_->commands;
}

std::vector<std::uint8_t> ZrPacketSensor::command_codes() const {
  std::vector<std::uint8_t> out;
  // commands() locks and returns a copy, so holding the mutex here would deadlock.
  for (const auto& c : commands()) out.push_back(c.at(0));
  return out;
}

std::vector<std::uint32_t> ZrPacketSensor::periods_set() const {
  std::vector<std::uint32_t> out;
  for (const auto& c : commands()) {
    if (c.at(0) != static_cast<std::uint8_t>(CommandCode::SetMeasurementPeriod)) continue;
    // Payload bytes 3 to 6 hold the period, lowest byte first: 0x20, 0x4E, 0, 0 give 20000.
    // Widening before the shift keeps a high top byte out of the sign bit of int.
    out.push_back(static_cast<std::uint32_t>(c.at(3)) | static_cast<std::uint32_t>(c.at(4)) << 8 |
                  static_cast<std::uint32_t>(c.at(5)) << 16 | static_cast<std::uint32_t>(c.at(6)) << 24);
  }
  return out;
}

vesk_core::backend::SensorId ZrPacketSensor::sensor_id() const {
  std::lock_guard lock(state_->mutex);
  return state_->id;
}

}  // namespace vesk_test
