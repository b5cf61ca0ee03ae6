// The messages between the command handler, the backend and the sensor threads. They
// are moved through channels, never serialised; only their debug texts are written.
//
//   backend_commands  BackendCommand   command handler -> run_backend
//   backend_responses BackendResponse  run_backend     -> command handler
//   sensor_commands   SensorMessage    run_backend     -> one sensor thread
//   sensor_responses  SensorResponse   one sensor thread -> run_backend
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/sensor.h"
#include "backend/start_time.h"
#include "util/clock.h"
#include "util/debug_text.h"
#include "wire/command_box.h"
#include "wire/records.h"

namespace vesk_core::backend {

// The command handler's number for one StartSampling (from 1), which the command carries
// to each sensor and each answer to it carries back: an answer counts only for the start
// it names. 0: a start no handler numbered.
using StartId = std::uint64_t;

namespace backend_command {
// Give this command to every active sensor.
struct ForwardToSensors {
  wire::CommandBox command;
  bool operator==(const ForwardToSensors&) const = default;
};
// Give this command to the active sensor with this instance id.
struct ForwardToSensor {
  std::string instance_id;
  wire::CommandBox command;
  bool operator==(const ForwardToSensor&) const = default;
};
struct ScanningEnable {
  bool on = false;
  bool operator==(const ScanningEnable&) const = default;
};
struct GetDevicesInfo {
  bool operator==(const GetDevicesInfo&) const = default;
};
struct GetInstanceIds {
  bool operator==(const GetInstanceIds&) const = default;
};
struct ConnectNewSensors {
  bool operator==(const ConnectNewSensors&) const = default;
};
// Matched against the instance ids of the visible sensors.
struct ConnectBySerial {
  std::string instance_id;
  bool operator==(const ConnectBySerial&) const = default;
};
// Not acted on by the backend.
struct ConnectSensor {
  SensorId sensor_id;
  // The same identity facts (the pending cells are not compared).
  bool operator==(const ConnectSensor& other) const;
};
struct CloseAllDevices {
  bool operator==(const CloseAllDevices&) const = default;
};
// Answered with SensorThreads.
struct GetSensorThreads {
  bool operator==(const GetSensorThreads&) const = default;
};
struct ClientConnected {
  bool operator==(const ClientConnected&) const = default;
};
struct ClientDisconnected {
  bool operator==(const ClientDisconnected&) const = default;
};
struct DetectDriverStatus {
  bool operator==(const DetectDriverStatus&) const = default;
};
// Opens a new barrier generation for the sensors (serial numbers) of one start request.
struct StartNewSofBarrier {
  std::vector<std::string> serial_numbers;
  bool operator==(const StartNewSofBarrier&) const = default;
};
}  // namespace backend_command

using BackendCommand =
    std::variant<backend_command::ForwardToSensors, backend_command::ForwardToSensor,
                 backend_command::ScanningEnable, backend_command::GetDevicesInfo,
                 backend_command::GetInstanceIds, backend_command::ConnectNewSensors,
                 backend_command::ConnectBySerial, backend_command::ConnectSensor,
                 backend_command::CloseAllDevices, backend_command::ClientConnected,
                 backend_command::ClientDisconnected, backend_command::DetectDriverStatus,
                 backend_command::StartNewSofBarrier, backend_command::GetSensorThreads>;

namespace backend_response {
// The active sensors' instance ids, in registration order.
struct SensorInstances {
  std::vector<std::string> instance_ids;
  bool operator==(const SensorInstances&) const = default;
};
// Not sent by the backend.
struct RestartedSensor {
  std::string sensor;
  bool operator==(const RestartedSensor&) const = default;
};
// Not sent by the backend.
struct Ack {
  std::uint32_t num_sensors = 0;
  bool operator==(const Ack&) const = default;
};
struct SensorStarted {
  StartTime start;
  StartId start_id = 0;
  bool operator==(const SensorStarted&) const = default;
};
struct DriverStatus {
  wire::DriverInstallState state = wire::DriverInstallState::NotChecked;
  bool operator==(const DriverStatus&) const = default;
};
// A sensor named by a start will not start for it: the reason says why.
struct SensorNotStarted {
  std::string sensor_id;  // the serial number the start named
  std::string reason;
  StartId start_id = 0;
  bool operator==(const SensorNotStarted&) const = default;
};
// The sensor threads that have not ended, by name (serial number, or instance id while
// it is not known), in the order they started.
struct SensorThreads {
  std::vector<std::string> running;
  bool operator==(const SensorThreads&) const = default;
};
// A sensor samples for the start, but its start record was lost: its start time is unknown.
struct SensorStartTimeLost {
  std::string sensor_id;
  StartId start_id = 0;
  bool operator==(const SensorStartTimeLost&) const = default;
};
}  // namespace backend_response

using BackendResponse =
    std::variant<backend_response::SensorInstances, backend_response::RestartedSensor,
                 backend_response::Ack, backend_response::SensorStarted,
                 backend_response::DriverStatus, backend_response::SensorNotStarted,
                 backend_response::SensorThreads, backend_response::SensorStartTimeLost>;

namespace sensor_message {
// Liveness request of the status pass; answered on sensor_responses.
struct StatusCheck {
  bool operator==(const StatusCheck&) const = default;
};
// The sensor failed the status pass and is being removed.
struct FailedStatusCheck {
  bool operator==(const FailedStatusCheck&) const = default;
};
}  // namespace sensor_message

// A client command for this sensor, or one of the backend's own two requests.
using SensorMessage =
    std::variant<wire::CommandBox, sensor_message::StatusCheck, sensor_message::FailedStatusCheck>;

// Number in one flat list: the command's own index (0 to 19), then StatusCheck and
// FailedStatusCheck.
std::size_t flat_index(const SensorMessage& message);

namespace sensor_response {
// A Qo sensor started sampling.
struct StartedQo {
  std::uint32_t sample_period_us = 0;
  std::uint8_t usb_root_hub = 0;
  wire::qo::QoSync qo_sync_info;
  std::optional<std::uint16_t> sof_start_frame;  // 0 to 2047, when known
  StartId start_id = 0;  // the start it answers
  bool operator==(const StartedQo&) const = default;
};
// A sensor started sampling at this host instant.
struct StartedAt {
  std::uint32_t sample_period_us = 0;
  util::Instant start_time{};
  StartId start_id = 0;  // the start it answers
  bool operator==(const StartedAt&) const = default;
};
// A delay the device reports with its start; only logged.
struct StartDelay {
  util::Duration delay{};
  bool operator==(const StartDelay&) const = default;
};
// The sensor took a StartSampling naming it but will not start for it (refused, held
// with an error): the reason says why. Sent in place of a start record.
struct SensorNotStarted {
  std::string sensor_id;  // the sensor's serial number
  std::string reason;
  StartId start_id = 0;  // the start it refuses
  bool operator==(const SensorNotStarted&) const = default;
};
// The sensor samples for this start, but its start record was lost on the way: its
// samples come with no start time to place them by. Sent in place of a start record.
struct StartTimeLost {
  StartId start_id = 0;
  bool operator==(const StartTimeLost&) const = default;
};
struct Ack {
  bool operator==(const Ack&) const = default;
};
struct Nil {
  bool operator==(const Nil&) const = default;
};
}  // namespace sensor_response

using SensorResponse =
    std::variant<sensor_response::StartedQo, sensor_response::StartedAt,
                 sensor_response::StartDelay, sensor_response::SensorNotStarted,
                 sensor_response::StartTimeLost, sensor_response::Ack, sensor_response::Nil>;

// Debug texts (found by argument-dependent lookup through the variants' types).
namespace backend_command {
void fmt_debug(util::DebugWriter& w, const BackendCommand& v);
}
namespace backend_response {
void fmt_debug(util::DebugWriter& w, const BackendResponse& v);
}
namespace sensor_response {
void fmt_debug(util::DebugWriter& w, const SensorResponse& v);
}

}  // namespace vesk_core::backend
