// Everything the service tells its clients, and its encoding: compact JSON for every
// event but binary sample blocks, which go out as a BinarySampleFrame.
//
// Producers build an event and move it onto server_events, for example
//   tx.send(ServerEvent::ok(event::Log{timestamp, level, file, line, message}));
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/expected.h"
#include "util/field_table.h"
#include "wire/records.h"
#include "wire/sample_events.h"
#include "wire/zerezedi/modes_info.h"

namespace vesk_core::wire {

namespace event {

// The sample events' fields: which sensor, and its blocks.
template <class R>
constexpr auto sample_block_table(std::string_view name) {
  return util::record_table(name, util::field("serial_number", &R::serial_number),
                            util::field("device_name", &R::device_name), util::field("samples", &R::samples));
}

// The error events of one sensor: its id and the error's text.
template <class R>
constexpr auto sensor_error_table(std::string_view name) {
  return util::record_table(name, util::field("sensor_id", &R::sensor_id), util::field("error", &R::error));
}

struct DevicesInfo {
  std::vector<std::string> device_instance_id;  // one per active sensor
  bool operator==(const DevicesInfo&) const = default;
};

constexpr auto field_table(std::type_identity<DevicesInfo>) {
  return util::record_table("DevicesInfo", util::field("device_instance_id", &DevicesInfo::device_instance_id));
}

struct VeskVersion {
  std::string version;
  bool operator==(const VeskVersion&) const = default;
};

constexpr auto field_table(std::type_identity<VeskVersion>) {
  return util::record_table("VeskVersion", util::field("version", &VeskVersion::version));
}

struct TimeSeriesData {
  std::string serial_number;
  std::string device_name;
  std::vector<Samples> samples;
  bool operator==(const TimeSeriesData&) const = default;
};

constexpr auto field_table(std::type_identity<TimeSeriesData>) {
  return sample_block_table<TimeSeriesData>("TimeSeriesData");
}

struct BinTimeSeriesData {
  std::string serial_number;
  std::string device_name;
  std::vector<I16Samples> samples;
  bool operator==(const BinTimeSeriesData&) const = default;
};

constexpr auto field_table(std::type_identity<BinTimeSeriesData>) {
  return sample_block_table<BinTimeSeriesData>("BinTimeSeriesData");
}

// One binary sample block of a Qo sensor; goes out as a BinarySampleFrame.
struct BinTimeSeriesDataInternal {
  std::string serial_number;
  std::string device_name;
  I16Samples samples;
  bool operator==(const BinTimeSeriesDataInternal&) const = default;
};

// Its table gives only its debug text.
constexpr auto field_table(std::type_identity<BinTimeSeriesDataInternal>) {
  return sample_block_table<BinTimeSeriesDataInternal>("BinTimeSeriesDataInternal");
}

struct StartTimeOffsets {
  std::vector<TimeOffset> offsets;
  bool operator==(const StartTimeOffsets&) const = default;
};

constexpr auto field_table(std::type_identity<StartTimeOffsets>) {
  return util::record_table("StartTimeOffsets", util::field("offsets", &StartTimeOffsets::offsets));
}

// A copy of one log record; the line number is already text.
struct Log {
  std::string timestamp;
  std::string level;
  std::string file;
  std::string line;
  std::string message;
  bool operator==(const Log&) const = default;
};

constexpr auto field_table(std::type_identity<Log>) {
  return util::record_table("Log", util::field("timestamp", &Log::timestamp), util::field("level", &Log::level),
                            util::field("file", &Log::file), util::field("line", &Log::line),
                            util::field("message", &Log::message));
}

struct DriverStatus {
  DriverInstallState tindrake_driver = DriverInstallState::NotChecked;
  std::uint32_t windows_version = 0;
  bool operator==(const DriverStatus&) const = default;
};

constexpr auto field_table(std::type_identity<DriverStatus>) {
  return util::record_table("DriverStatus", util::field("tindrake_driver", &DriverStatus::tindrake_driver),
                            util::field("windows_version", &DriverStatus::windows_version));
}

struct FillAnalogOutSamples {
  std::string serial_number;
  std::uint8_t channel = 0;
  std::uint32_t num_samples = 0;
  bool operator==(const FillAnalogOutSamples&) const = default;
};

constexpr auto field_table(std::type_identity<FillAnalogOutSamples>) {
  using R = FillAnalogOutSamples;
  return util::record_table("FillAnalogOutSamples", util::field("serial_number", &R::serial_number),
                            util::field("channel", &R::channel), util::field("num_samples", &R::num_samples));
}

struct HidError {
  std::string sensor_id;
  std::string error;
  bool operator==(const HidError&) const = default;
};

constexpr auto field_table(std::type_identity<HidError>) { return sensor_error_table<HidError>("HidError"); }

struct LibusbError {
  std::string sensor_id;
  std::string error;
  bool operator==(const LibusbError&) const = default;
};

constexpr auto field_table(std::type_identity<LibusbError>) {
  return sensor_error_table<LibusbError>("LibusbError");
}

struct BleError {
  std::string sensor_id;
  std::string error;
  bool operator==(const BleError&) const = default;
};

constexpr auto field_table(std::type_identity<BleError>) { return sensor_error_table<BleError>("BleError"); }

// The plain-text error variant.
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

// Error("text"); in JSON the bare text.
void fmt_debug(util::DebugWriter& w, const Error& v);

}  // namespace event

// The alternatives' positions are the variants' indices.
using OkEvent = std::variant<event::DevicesInfo,                // 0
                             DeviceInfo,                        // 1
                             VeskStatus,                        // 2
                             event::VeskVersion,                // 3
                             event::TimeSeriesData,             // 4
                             event::BinTimeSeriesData,          // 5
                             event::BinTimeSeriesDataInternal,  // 6
                             event::StartTimeOffsets,           // 7
                             event::Log,                        // 8
                             event::DriverStatus,               // 9
                             event::FillAnalogOutSamples,       // 10
                             wire::zerezedi::ZeRezediModesInfo,   // 11
                             event::EncodedTimeSeriesData>;          // 12

using ErrorEvent = std::variant<event::HidError, event::LibusbError, event::BleError, event::Error>;

namespace event {
// Its alternatives all live here, so argument-dependent lookup looks here.
void fmt_debug(util::DebugWriter& w, const ErrorEvent& v);
}  // namespace event

// The element of server_events: Ok or Error.
struct ServerEvent {
  std::variant<OkEvent, ErrorEvent> inner;

  static ServerEvent ok(OkEvent event) {
    return ServerEvent{decltype(inner)(std::in_place_index<0>, std::move(event))};
  }
  static ServerEvent error(ErrorEvent event) {
    return ServerEvent{decltype(inner)(std::in_place_index<1>, std::move(event))};
  }

  bool is_ok() const { return inner.index() == 0; }
  // The Ok event, or null for an Error event.
  OkEvent* ok_event() { return std::get_if<0>(&inner); }
  const OkEvent* ok_event() const { return std::get_if<0>(&inner); }
  const ErrorEvent* error_event() const { return std::get_if<1>(&inner); }

  bool operator==(const ServerEvent&) const = default;
};

// The bytes of one event (JSON text, or a BinarySampleFrame for a binary sample block),
// or the text of why it cannot be encoded; never partial output.
util::Expected<std::vector<std::uint8_t>, std::string> encode_event(const ServerEvent& event);
// The same bytes in one shared block, as the clients' queues take them (an encoded
// event's own message, not copied).
util::Expected<util::SharedBytes, std::string> encode_event_shared(const ServerEvent& event);

// Variant names, as the "type" key and debug texts show them.
std::string_view variant_name(const OkEvent& event);
std::string_view variant_name(const ErrorEvent& event);

// A variant carrying a whole record prints as DeviceInfo(DeviceInfo { .. }).
void fmt_debug(util::DebugWriter& w, const OkEvent& v);
// Ok(..) or Error(..).
void fmt_debug(util::DebugWriter& w, const ServerEvent& v);

}  // namespace vesk_core::wire
