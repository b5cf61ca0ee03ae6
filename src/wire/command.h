// Client commands: what a client can ask of the service, read from one JSON text per
// message, with the display and debug texts that log records carry.
//
// JSON: an object with the key "type" (the variant's name, anywhere, exactly once) and
// one key per field, or an array of the variant's name followed by its fields in order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/field_table.h"
#include "util/expected.h"
#include "wire/command_fwd.h"

namespace vesk_core::wire {

// The input setting of one channel.
struct ChannelMode {
  std::uint8_t channel = 0;
  std::string gain_id;
  std::optional<std::string> ac_coupling;
  bool operator==(const ChannelMode&) const = default;
};

// An analog output started together with the sampling.
struct StartAnalogOutChannel {
  std::uint8_t channel = 0;
  std::uint32_t sampler_interval = 0;
  std::vector<std::int16_t> samples;
  std::uint8_t gain_id = 0;
  std::uint32_t samples_generation = 0;
  bool operator==(const StartAnalogOutChannel&) const = default;
};

// One sensor of a StartSampling command, with its own settings.
struct SensorStartCommand {
  std::string serial_number;
  std::uint32_t sample_period_us = 0;
  std::optional<std::vector<ChannelMode>> device_mode;
  std::optional<StartAnalogOutChannel> analog_out_channel;
  bool operator==(const SensorStartCommand&) const = default;
};

// A request about the USB driver.
enum class DriverCommand : std::uint8_t { DriverStatus, DetectInstalled, OpenWindowsUpdate };

namespace command {

struct CloseDevices {
  bool operator==(const CloseDevices&) const = default;
};
struct CloseDevice {
  std::string serial_number;
  bool operator==(const CloseDevice&) const = default;
};
struct Connect {
  std::string serial_number;
  bool operator==(const Connect&) const = default;
};
struct StartSampling {
  std::vector<SensorStartCommand> sensors;
  // The command handler's number for this start (backend::StartId), carried to the sensors
  // and back in their answers; never read from a client, never shown (not in its table).
  std::uint64_t start_id = 0;
  bool operator==(const StartSampling&) const = default;
};
struct StopSampling {
  bool operator==(const StopSampling&) const = default;
};
struct DevicesInfo {
  bool operator==(const DevicesInfo&) const = default;
};
struct CheckStatus {
  bool operator==(const CheckStatus&) const = default;
};
struct ConfigureDevice {
  std::string serial_number;
  std::uint32_t sample_period_us = 0;
  std::optional<std::string> device_mode;
  bool operator==(const ConfigureDevice&) const = default;
};
struct RestartDevice {
  std::string serial_number;
  bool operator==(const RestartDevice&) const = default;
};
struct VeskExit {
  bool operator==(const VeskExit&) const = default;
};
struct UpdateFirmware {
  bool operator==(const UpdateFirmware&) const = default;
};
struct Drivers {
  DriverCommand command = DriverCommand::DriverStatus;
  bool operator==(const Drivers&) const = default;
};
struct ZeroInputs {
  std::string serial_number;
  bool operator==(const ZeroInputs&) const = default;
};
struct VeskVersion {
  bool operator==(const VeskVersion&) const = default;
};
struct AnalogOutSamples {
  std::string serial_number;
  std::uint8_t channel = 0;
  std::vector<std::int16_t> samples;
  std::uint32_t samples_generation = 0;
  bool operator==(const AnalogOutSamples&) const = default;
};
struct Stimulate {
  std::string serial_number;
  std::uint8_t channel = 0;
  std::vector<std::int16_t> samples;
  std::uint32_t samples_generation = 0;
  bool operator==(const Stimulate&) const = default;
};
struct ZeRezediModesInfo {
  std::string serial_number;
  bool operator==(const ZeRezediModesInfo&) const = default;
};
struct SpecCalibrate {
  std::optional<std::string> serial_number;
  bool operator==(const SpecCalibrate&) const = default;
};
struct SpecWarmupStatus {
  std::optional<std::string> serial_number;
  bool operator==(const SpecWarmupStatus&) const = default;
};
struct TakeDarkSample {
  std::optional<std::string> serial_number;
  bool operator==(const TakeDarkSample&) const = default;
};

}  // namespace command

// The variant's index is the command's number (its place in CommandTypes); a copy owns
// its own strings and lists. A class of its own (not an alias), so that headers can
// name it (wire/command_fwd.h) without reading this one.
template <class List>
struct VariantOfCommands;
template <class... C>
struct VariantOfCommands<CommandList<C...>> {
  using type = std::variant<C...>;
};

struct Command : VariantOfCommands<CommandTypes>::type {
  using variant::variant;
  using variant::operator=;
};

}  // namespace vesk_core::wire

// Command counts and names its alternatives as its variant does.
template <>
struct std::variant_size<vesk_core::wire::Command> : std::variant_size<vesk_core::wire::Command::variant> {};
template <std::size_t I>
struct std::variant_alternative<I, vesk_core::wire::Command>
    : std::variant_alternative<I, vesk_core::wire::Command::variant> {};

namespace vesk_core::wire {

// The variants' names in index order, as a client writes them in "type".
inline constexpr std::array<std::string_view, std::variant_size_v<Command>> kCommandNames = {
    "CloseDevices",      "CloseDevice",    "Connect",          "StartSampling",
    "StopSampling",      "DevicesInfo",    "CheckStatus",      "ConfigureDevice",
    "RestartDevice",     "VeskExit",       "UpdateFirmware",   "Drivers",
    "ZeroInputs",        "VeskVersion",    "AnalogOutSamples", "Stimulate",
    "ZeRezediModesInfo", "SpecCalibrate",  "SpecWarmupStatus", "TakeDarkSample",
};
inline constexpr std::array<std::string_view, 3> kDriverCommandNames = {
    "DriverStatus", "DetectInstalled", "OpenWindowsUpdate"};

std::string_view command_name(const Command& command);
std::string_view driver_command_name(DriverCommand command);

// The serial numbers of the sensors a command is for, as the client wrote them, in its
// order (a StartSampling's repeats kept). Empty when it names none: a command for every
// sensor (CloseDevices, StopSampling, ...), one for the service, or a SpecCalibrate,
// SpecWarmupStatus or TakeDarkSample without one.
std::vector<std::string_view> addressed_serials(const Command& command);
// Whether the command names this serial number, matched as exact text.
bool addresses(const Command& command, std::string_view serial_number);
// A StartSampling's settings for this sensor: its first entry naming it; null when none does.
const SensorStartCommand* start_settings_for(const command::StartSampling& start, std::string_view serial_number);

// ---- The records' fields: what the parser reads (in this order in the array form)
// and what debug texts show. Serial numbers come from clients: cut in debug texts.

// The position of R among Command's types; their count when R is none of them.
template <class R>
constexpr std::size_t command_index() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    ((std::is_same_v<R, std::variant_alternative_t<I, Command>> ? (found = I, 0) : 0), ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<Command>>{});
}

template <class R>
inline constexpr bool kIsCommand = command_index<R>() < std::variant_size_v<Command>;

// A command's table, under its name in kCommandNames.
template <class R, class... T, unsigned... M>
  requires kIsCommand<R>
constexpr auto command_table(util::Field<R, T, M>... fields) {
  return util::record_table<R>(kCommandNames[command_index<R>()], fields...);
}

constexpr auto field_table(std::type_identity<ChannelMode>) {
  using R = ChannelMode;
  return util::record_table("ChannelMode", util::field("channel", &R::channel), util::field("gain_id", &R::gain_id),
                            util::field("ac_coupling", &R::ac_coupling));
}

constexpr auto field_table(std::type_identity<StartAnalogOutChannel>) {
  using R = StartAnalogOutChannel;
  return util::record_table("StartAnalogOutChannel", util::field("channel", &R::channel),
                            util::field("sampler_interval", &R::sampler_interval),
                            util::field("samples", &R::samples), util::field("gain_id", &R::gain_id),
                            util::field("samples_generation", &R::samples_generation));
}

constexpr auto field_table(std::type_identity<SensorStartCommand>) {
  using R = SensorStartCommand;
  return util::record_table("SensorStartCommand",
                            util::field<util::kCappedText>("serial_number", &R::serial_number),
                            util::field("sample_period_us", &R::sample_period_us),
                            util::field("device_mode", &R::device_mode),
                            util::field("analog_out_channel", &R::analog_out_channel));
}

namespace command {

template <class R>
  requires(kIsCommand<R> && std::is_empty_v<R>)
constexpr auto field_table(std::type_identity<R>) {
  return command_table<R>();
}

template <class R>
concept SerialNumberOnly =
    std::is_same_v<R, CloseDevice> || std::is_same_v<R, Connect> || std::is_same_v<R, RestartDevice> ||
    std::is_same_v<R, ZeroInputs> || std::is_same_v<R, ZeRezediModesInfo> || std::is_same_v<R, SpecCalibrate> ||
    std::is_same_v<R, SpecWarmupStatus> || std::is_same_v<R, TakeDarkSample>;

template <SerialNumberOnly R>
constexpr auto field_table(std::type_identity<R>) {
  return command_table<R>(util::field<util::kCappedText>("serial_number", &R::serial_number));
}

// Samples for an analog output.
template <class R>
  requires(std::is_same_v<R, AnalogOutSamples> || std::is_same_v<R, Stimulate>)
constexpr auto field_table(std::type_identity<R>) {
  return command_table<R>(util::field<util::kCappedText>("serial_number", &R::serial_number),
                          util::field("channel", &R::channel), util::field("samples", &R::samples),
                          util::field("samples_generation", &R::samples_generation));
}

constexpr auto field_table(std::type_identity<StartSampling>) {
  return command_table<StartSampling>(util::field("sensors", &StartSampling::sensors));
}

constexpr auto field_table(std::type_identity<ConfigureDevice>) {
  using R = ConfigureDevice;
  return command_table<R>(util::field<util::kCappedText>("serial_number", &R::serial_number),
                          util::field("sample_period_us", &R::sample_period_us),
                          util::field("device_mode", &R::device_mode));
}

constexpr auto field_table(std::type_identity<Drivers>) {
  return command_table<Drivers>(util::field("command", &Drivers::command));
}

}  // namespace command

// Why a text is not a command: the fault's text followed by " at line {} column {}".
struct CommandParseError {
  std::string text;
  bool operator==(const CommandParseError&) const = default;
};

util::Expected<Command, CommandParseError> parse_command(std::string_view text);

// The display text of log records. Large sample lists appear only as their count, and
// serial numbers unquoted with control characters escaped.
std::string fmt_command(const Command& command);

// Debug texts of what a table cannot say.
void fmt_debug(util::DebugWriter& w, DriverCommand v);

// The whole command.
void fmt_debug(util::DebugWriter& w, const Command& v);

}  // namespace vesk_core::wire

template <>
struct fmt::formatter<vesk_core::wire::CommandParseError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_core::wire::CommandParseError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};

// "{}" of a Command is its display text.
template <>
struct fmt::formatter<vesk_core::wire::Command> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_core::wire::Command& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk_core::wire::fmt_command(c), ctx);
  }
};
