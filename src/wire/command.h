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
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/debug_text.h"
#include "util/expected.h"

namespace vesk_core::server {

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

// The variant's index is the command's number; a copy owns its own strings and lists.
using Command = std::variant<
    command::CloseDevices, command::CloseDevice, command::Connect, command::StartSampling,
    command::StopSampling, command::DevicesInfo, command::CheckStatus,
    command::ConfigureDevice, command::RestartDevice, command::VeskExit,
    command::UpdateFirmware, command::Drivers, command::ZeroInputs, command::VeskVersion,
    command::AnalogOutSamples, command::Stimulate, command::ZeRezediModesInfo,
    command::SpecCalibrate, command::SpecWarmupStatus, command::TakeDarkSample>;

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

// Why a text is not a command: the fault's text followed by " at line {} column {}".
struct CommandParseError {
  std::string text;
  bool operator==(const CommandParseError&) const = default;
};

util::Expected<Command, CommandParseError> parse_command(std::string_view text);

// The display text of log records. Large sample lists appear only as their count, and
// serial numbers unquoted with control characters escaped.
std::string fmt_command(const Command& command);

// Debug texts.
void fmt_debug(util::DebugWriter& w, const ChannelMode& v);
void fmt_debug(util::DebugWriter& w, const StartAnalogOutChannel& v);
void fmt_debug(util::DebugWriter& w, const SensorStartCommand& v);
void fmt_debug(util::DebugWriter& w, DriverCommand v);

namespace command {
void fmt_debug(util::DebugWriter& w, const CloseDevices& v);
void fmt_debug(util::DebugWriter& w, const CloseDevice& v);
void fmt_debug(util::DebugWriter& w, const Connect& v);
void fmt_debug(util::DebugWriter& w, const StartSampling& v);
void fmt_debug(util::DebugWriter& w, const StopSampling& v);
void fmt_debug(util::DebugWriter& w, const DevicesInfo& v);
void fmt_debug(util::DebugWriter& w, const CheckStatus& v);
void fmt_debug(util::DebugWriter& w, const ConfigureDevice& v);
void fmt_debug(util::DebugWriter& w, const RestartDevice& v);
void fmt_debug(util::DebugWriter& w, const VeskExit& v);
void fmt_debug(util::DebugWriter& w, const UpdateFirmware& v);
void fmt_debug(util::DebugWriter& w, const Drivers& v);
void fmt_debug(util::DebugWriter& w, const ZeroInputs& v);
void fmt_debug(util::DebugWriter& w, const VeskVersion& v);
void fmt_debug(util::DebugWriter& w, const AnalogOutSamples& v);
void fmt_debug(util::DebugWriter& w, const Stimulate& v);
void fmt_debug(util::DebugWriter& w, const ZeRezediModesInfo& v);
void fmt_debug(util::DebugWriter& w, const SpecCalibrate& v);
void fmt_debug(util::DebugWriter& w, const SpecWarmupStatus& v);
void fmt_debug(util::DebugWriter& w, const TakeDarkSample& v);
// The whole command (found by argument-dependent lookup through the variant's types).
void fmt_debug(util::DebugWriter& w, const Command& v);
}  // namespace command

}  // namespace vesk_core::server

template <>
struct fmt::formatter<vesk_core::server::CommandParseError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_core::server::CommandParseError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};

// "{}" of a Command is its display text.
template <>
struct fmt::formatter<vesk_core::server::Command> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_core::server::Command& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk_core::server::fmt_command(c), ctx);
  }
};
