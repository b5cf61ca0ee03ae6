#include "wire/events.h"

#include <fmt/format.h>

#include "util/json_writer.h"
#include "util/overload.h"

namespace vesk_core::server {

using util::JsonWriter;

namespace {

using util::Overload;

constexpr std::string_view kOkNames[] = {
    "DevicesInfo",   "DeviceInfo", "VeskStatus",   "VeskVersion",          "TimeSeriesData",
    "BinTimeSeriesData", "BinTimeSeriesDataInternal", "StartTimeOffsets", "Log",
    "DriverStatus",  "FillAnalogOutSamples", "ZeRezediModesInfo", "TimeSeriesData"};
static_assert(std::size(kOkNames) == std::variant_size_v<OkEvent>);

constexpr std::string_view kErrorNames[] = {"HidError", "LibusbError", "BleError", "Error"};
static_assert(std::size(kErrorNames) == std::variant_size_v<ErrorEvent>);

// ---- JSON -------------------------------------------------------------------------

template <class Block>
void write_blocks(JsonWriter& json, const std::vector<Block>& blocks) {
  json.key("samples");
  json.begin_array();
  for (const Block& b : blocks) write_json(json, b);
  json.end_array();
}

void write_payload(JsonWriter& json, const event::DevicesInfo& e) {
  json.key("device_instance_id");
  json.begin_array();
  for (const std::string& id : e.device_instance_id) json.string(id);
  json.end_array();
}
void write_payload(JsonWriter& json, const DeviceInfo& e) { write_json_fields(json, e); }
void write_payload(JsonWriter& json, const VeskStatus& e) { write_json_fields(json, e); }
void write_payload(JsonWriter& json, const event::VeskVersion& e) { json.field("version", e.version); }
void write_payload(JsonWriter& json, const event::TimeSeriesData& e) {
  json.field("serial_number", e.serial_number);
  json.field("device_name", e.device_name);
  write_blocks(json, e.samples);
}
void write_payload(JsonWriter& json, const event::BinTimeSeriesData& e) {
  json.field("serial_number", e.serial_number);
  json.field("device_name", e.device_name);
  write_blocks(json, e.samples);
}
void write_payload(JsonWriter&, const event::BinTimeSeriesDataInternal&) {
  // Has no JSON form: encoded as a BinarySampleFrame.
}
void write_payload(JsonWriter&, const event::EncodedTimeSeriesData&) {
  // Carries its JSON already.
}
void write_payload(JsonWriter& json, const event::StartTimeOffsets& e) {
  json.key("offsets");
  json.begin_array();
  for (const TimeOffset& o : e.offsets) write_json(json, o);
  json.end_array();
}
void write_payload(JsonWriter& json, const event::Log& e) {
  json.field("timestamp", e.timestamp);
  json.field("level", e.level);
  json.field("file", e.file);
  json.field("line", e.line);
  json.field("message", e.message);
}
void write_payload(JsonWriter& json, const event::DriverStatus& e) {
  json.key("tindrake_driver");
  write_json(json, e.tindrake_driver);
  json.field("windows_version", e.windows_version);
}
void write_payload(JsonWriter& json, const event::FillAnalogOutSamples& e) {
  json.field("serial_number", e.serial_number);
  json.field("channel", e.channel);
  json.field("num_samples", e.num_samples);
}
void write_payload(JsonWriter& json, const sensors::zerezedi::ZeRezediModesInfo& e) {
  write_json_fields(json, e);
}

void write_error(JsonWriter& json, std::string_view name, const std::string& sensor_id,
                 const std::string& error) {
  json.key(name);
  json.begin_object();
  json.field("sensor_id", sensor_id);
  json.field("error", error);
  json.end_object();
}

// A first guess of the text's size, so that the buffer seldom grows.
std::size_t json_size_hint(const OkEvent& e) {
  std::size_t hint = 256;
  if (const auto* t = std::get_if<event::TimeSeriesData>(&e)) {
    for (const Samples& s : t->samples) hint += 4 * s.values.size() + 32;
  } else if (const auto* b = std::get_if<event::BinTimeSeriesData>(&e)) {
    for (const I16Samples& s : b->samples) hint += 4 * s.bytes.size() + 32;
  } else if (std::holds_alternative<DeviceInfo>(e) ||
             std::holds_alternative<sensors::zerezedi::ZeRezediModesInfo>(e)) {
    hint = 2048;
  }
  return hint;
}

// A JSON buffer kept between events stays at most this large.
constexpr std::size_t kKeptJsonBytes = 256 * 1024;

void encode_json(const ServerEvent& event, std::vector<std::uint8_t>& out) {
  JsonWriter json(out);
  json.begin_object();
  if (const OkEvent* ok = event.ok_event()) {
    out.reserve(json_size_hint(*ok));
    json.key("Ok");
    json.begin_object();
    json.field("type", variant_name(*ok));
    std::visit([&](const auto& e) { write_payload(json, e); }, *ok);
    json.end_object();
  } else {
    json.key("Error");
    json.begin_object();
    std::visit(Overload{
                   [&](const event::HidError& e) { write_error(json, "HidError", e.sensor_id, e.error); },
                   [&](const event::LibusbError& e) { write_error(json, "LibusbError", e.sensor_id, e.error); },
                   [&](const event::BleError& e) { write_error(json, "BleError", e.sensor_id, e.error); },
                   [&](const event::Error& e) { json.field("Error", e.text); },
               },
               *event.error_event());
    json.end_object();
  }
  json.end_object();
}

// ---- debug texts ------------------------------------------------------------------

template <class Sensor>
void debug_sensor_error(util::DebugWriter& w, std::string_view name, const Sensor& e) {
  w.record(name).field("sensor_id", e.sensor_id).field("error", e.error).finish();
}

}  // namespace

std::string_view variant_name(const OkEvent& event) { return kOkNames[event.index()]; }
std::string_view variant_name(const ErrorEvent& event) { return kErrorNames[event.index()]; }

util::Expected<util::SharedBytes, std::string> encode_event_shared(const ServerEvent& event) {
  if (const OkEvent* ok = event.ok_event()) {
    if (const auto* frame = std::get_if<event::BinTimeSeriesDataInternal>(ok)) return event::encode_binary_frame(*frame);
    if (const auto* text = std::get_if<event::EncodedTimeSeriesData>(ok)) return text->message();
  }
  // Written into a buffer kept by the thread, then copied into a block of its size.
  thread_local std::vector<std::uint8_t> text;
  encode_json(event, text);
  util::SharedBytes bytes = util::SharedBytes::copy_of(text);
  text.clear();
  if (text.capacity() > kKeptJsonBytes) std::vector<std::uint8_t>().swap(text);
  return bytes;
}

util::Expected<std::vector<std::uint8_t>, std::string> encode_event(const ServerEvent& event) {
  if (const OkEvent* ok = event.ok_event()) {
    if (std::holds_alternative<event::BinTimeSeriesDataInternal>(*ok) ||
        std::holds_alternative<event::EncodedTimeSeriesData>(*ok)) {
      auto bytes = encode_event_shared(event);
      if (!bytes) return util::unexpected(std::move(bytes).error());
      return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    }
  }
  std::vector<std::uint8_t> out;
  encode_json(event, out);
  return out;
}

namespace event {

void fmt_debug(util::DebugWriter& w, const DevicesInfo& v) {
  w.record("DevicesInfo").field("device_instance_id", v.device_instance_id).finish();
}

void fmt_debug(util::DebugWriter& w, const VeskVersion& v) {
  w.record("VeskVersion").field("version", v.version).finish();
}

void fmt_debug(util::DebugWriter& w, const TimeSeriesData& v) {
  w.record("TimeSeriesData")
      .field("serial_number", v.serial_number)
      .field("device_name", v.device_name)
      .field("samples", v.samples)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const BinTimeSeriesData& v) {
  w.record("BinTimeSeriesData")
      .field("serial_number", v.serial_number)
      .field("device_name", v.device_name)
      .field("samples", v.samples)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const BinTimeSeriesDataInternal& v) {
  w.record("BinTimeSeriesDataInternal")
      .field("serial_number", v.serial_number)
      .field("device_name", v.device_name)
      .field("samples", v.samples)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const StartTimeOffsets& v) {
  w.record("StartTimeOffsets").field("offsets", v.offsets).finish();
}

void fmt_debug(util::DebugWriter& w, const Log& v) {
  w.record("Log")
      .field("timestamp", v.timestamp)
      .field("level", v.level)
      .field("file", v.file)
      .field("line", v.line)
      .field("message", v.message)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const DriverStatus& v) {
  w.record("DriverStatus")
      .field("tindrake_driver", v.tindrake_driver)
      .field("windows_version", v.windows_version)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const FillAnalogOutSamples& v) {
  w.record("FillAnalogOutSamples")
      .field("serial_number", v.serial_number)
      .field("channel", v.channel)
      .field("num_samples", v.num_samples)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const HidError& v) { debug_sensor_error(w, "HidError", v); }
void fmt_debug(util::DebugWriter& w, const LibusbError& v) { debug_sensor_error(w, "LibusbError", v); }
void fmt_debug(util::DebugWriter& w, const BleError& v) { debug_sensor_error(w, "BleError", v); }
void fmt_debug(util::DebugWriter& w, const Error& v) { w.tuple("Error").field(v.text).finish(); }

void fmt_debug(util::DebugWriter& w, const ErrorEvent& v) {
  std::visit([&](const auto& e) { w.value(e); }, v);
}

}  // namespace event

void fmt_debug(util::DebugWriter& w, const OkEvent& v) {
  std::visit(Overload{
                 [&](const DeviceInfo& e) { w.tuple("DeviceInfo").field(e).finish(); },
                 [&](const VeskStatus& e) { w.tuple("VeskStatus").field(e).finish(); },
                 [&](const sensors::zerezedi::ZeRezediModesInfo& e) {
                   w.tuple("ZeRezediModesInfo").field(e).finish();
                 },
                 [&](const auto& e) { w.value(e); },
             },
             v);
}

void fmt_debug(util::DebugWriter& w, const ServerEvent& v) {
  if (const OkEvent* ok = v.ok_event()) {
    w.tuple("Ok").field(*ok).finish();
  } else {
    w.tuple("Error").field(*v.error_event()).finish();
  }
}

}  // namespace vesk_core::server
