// The client commands' names alone, for headers that pass commands along (in channels,
// as parameters, in wire::CommandBox) without reading their definitions in
// wire/command.h.
#pragma once

#include <type_traits>

namespace vesk_core::wire {

namespace command {
struct CloseDevices;
struct CloseDevice;
struct Connect;
struct StartSampling;
struct StopSampling;
struct DevicesInfo;
struct CheckStatus;
struct ConfigureDevice;
struct RestartDevice;
struct VeskExit;
struct UpdateFirmware;
struct Drivers;
struct ZeroInputs;
struct VeskVersion;
struct AnalogOutSamples;
struct Stimulate;
struct ZeRezediModesInfo;
struct SpecCalibrate;
struct SpecWarmupStatus;
struct TakeDarkSample;
}  // namespace command

template <class... C>
struct CommandList {};

// Command's alternatives in index order: the command's number is its position here.
using CommandTypes = CommandList<
    command::CloseDevices, command::CloseDevice, command::Connect, command::StartSampling,
    command::StopSampling, command::DevicesInfo, command::CheckStatus,
    command::ConfigureDevice, command::RestartDevice, command::VeskExit,
    command::UpdateFirmware, command::Drivers, command::ZeroInputs, command::VeskVersion,
    command::AnalogOutSamples, command::Stimulate, command::ZeRezediModesInfo,
    command::SpecCalibrate, command::SpecWarmupStatus, command::TakeDarkSample>;

template <class R, class List>
inline constexpr bool kInCommandList = false;
template <class R, class... C>
inline constexpr bool kInCommandList<R, CommandList<C...>> = (std::is_same_v<R, C> || ...);

// One of the commands (not a Command holding one).
template <class R>
concept OneCommand = kInCommandList<std::remove_cvref_t<R>, CommandTypes>;

struct Command;
struct SensorStartCommand;
struct StartAnalogOutChannel;

}  // namespace vesk_core::wire
