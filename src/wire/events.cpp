/*
 * Turns a ServerEvent into the bytes clients receive, and into debug text. encode_event_shared
 * first picks out the two alternatives that encode_json cannot write: a binary block goes to the
 * frame encoder, and an already encoded event gives its own message. Everything else passes
 * through encode_json as {"Ok":{"type":name,...}} or {"Error":{name:...}}, with names looked up by
 * variant position. encode_event yields the same bytes in a vector of the caller's own.
 */
#include "wire/events.h"

#include <fmt/format.h>

#include "util/json_writer.h"
#include "util/overload.h"
#include "util/try.h"

namespace vesk_core::wire {

using util::JsonWriter;

namespace {

using util::Overload;

// Entry i names alternative i of OkEvent. The assertion below compares only the counts, so
// reordering the variant alone would still compile and give wrong names. Position 12,
// EncodedTimeSeriesData, deliberately shares its name with position 4.
constexpr std::string_view kOkNames[] = {
    "DevicesInfo",   "DeviceInfo", "VeskStatus",   "VeskVersion",          "TimeSeriesData",
    "BinTimeSeriesData", "BinTimeSeriesDataInternal", "StartTimeOffsets", "Log",
    "DriverStatus",  "FillAnalogOutSamples", "ZeRezediModesInfo", "TimeSeriesData"};
static_assert(std::size(kOkNames) == std::variant_size_v<OkEvent>);

constexpr std::string_view kErrorNames[] = {"HidError", "LibusbError", "BleError", "Error"};
static_assert(std::size(kErrorNames) == std::variant_size_v<ErrorEvent>);

// ---- JSON -------------------------------------------------------------------------

// The payload's keys follow "type" in the event's object.
template <class Event>
void write_payload(JsonWriter& json, const Event& e) {
  util::write_json_fields(json, e);
}
void write_payload(JsonWriter&, const event::BinTimeSeriesDataInternal&) {
  // Has no JSON form: encoded as a BinarySampleFrame.
}
void write_payload(JsonWriter&, const event::EncodedTimeSeriesData&) {
  // Carries its JSON already.
}

// A first guess of the text's size, so that the buffer seldom grows.
std::size_t json_size_hint(const OkEvent& e) {
  // Counts four characters per element and 32 per block: one TimeSeriesData block of 100 values
  // gives 256 + 400 + 32 = 688. A low guess costs only a reallocation.
  std::size_t hint = 256;
  if (const auto* t = std::get_if<event::TimeSeriesData>(&e)) {
    for (const Samples& s : t->samples) hint += 4 * s.values.size() + 32;
  } else if (const auto* b = std::get_if<event::BinTimeSeriesData>(&e)) {
    for (const I16Samples& s : b->samples) hint += 4 * s.bytes.size() + 32;
  } else if (std::holds_alternative<DeviceInfo>(e) ||
             std::holds_alternative<wire::zerezedi::ZeRezediModesInfo>(e)) {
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
    // The pointer cannot be null here, as an event that is not Ok holds an ErrorEvent.
    const ErrorEvent& error = *event.error_event();
    json.key(variant_name(error));
    // The plain-text variant has no fields, so its value is a bare string:
    // {"Error":{"Error":"text"}}.
    std::visit(Overload{
                   [&](const event::Error& e) { json.string(e.text); },
                   [&](const auto& e) { write_json(json, e); },
               },
               error);
    json.end_object();
  }
  json.end_object();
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
  // The copy must come before the clear, since the buffer is reused by this thread's next event.
  util::SharedBytes bytes = util::SharedBytes::copy_of(text);
  text.clear();
  // clear() keeps the capacity, so one very large event would pin its memory for the thread's
  // life. Swapping with an empty vector releases it.
  if (text.capacity() > kKeptJsonBytes) std::vector<std::uint8_t>().swap(text);
  return bytes;
}

util::Expected<std::vector<std::uint8_t>, std::string> encode_event(const ServerEvent& event) {
  if (const OkEvent* ok = event.ok_event()) {
    if (std::holds_alternative<event::BinTimeSeriesDataInternal>(*ok) ||
        std::holds_alternative<event::EncodedTimeSeriesData>(*ok)) {
      VESK_TRY_BIND(auto bytes, encode_event_shared(event));
      return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
  }
  // The caller gets this vector itself, so the thread's buffer and its extra copy are not used
  // here.
  std::vector<std::uint8_t> out;
  encode_json(event, out);
  return out;
}

namespace event {

void fmt_debug(util::DebugWriter& w, const Error& v) { w.tuple("Error").field(v.text).finish(); }

// Adds no wrapper of its own, so a plain error inside a ServerEvent reads Error(Error("text")).
void fmt_debug(util::DebugWriter& w, const ErrorEvent& v) {
  std::visit([&](const auto& e) { w.value(e); }, v);
}

}  // namespace event

void fmt_debug(util::DebugWriter& w, const OkEvent& v) {
  // The named overloads win over the generic one for the same type. A new alternative that is a
  // whole record needs its own line here, or it prints without the variant's name around it.
  std::visit(Overload{
                 [&](const DeviceInfo& e) { w.tuple("DeviceInfo").field(e).finish(); },
                 [&](const VeskStatus& e) { w.tuple("VeskStatus").field(e).finish(); },
                 [&](const wire::zerezedi::ZeRezediModesInfo& e) {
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

}  // namespace vesk_core::wire
