// Display and debug texts of client commands.
#include "util/capped_text.h"
#include "wire/command.h"

namespace vesk_core::server {

namespace {

// A client-sent serial number in a debug text, cut when long.
util::CappedString capped(const std::string& text) { return {text}; }
std::optional<util::CappedString> capped(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::CappedString{*text};
}

// "{name}: {serial} Channel: {} Samples: {} Generation: {}"
template <class Output>
std::string output_samples_text(std::string_view name, const Output& v) {
  return fmt::format("{}: {} Channel: {} Samples: {} Generation: {}", name,
                     util::escape_debug_capped(v.serial_number), v.channel, v.samples.size(),
                     v.samples_generation);
}

std::string start_sampling_text(const command::StartSampling& v) {
  std::string out = "StartSampling: [";
  bool first = true;
  for (const SensorStartCommand& sensor : v.sensors) {
    if (!first) out += ", ";
    first = false;
    out += util::escape_debug_capped(sensor.serial_number);
    if (const auto& output = sensor.analog_out_channel) {
      fmt::format_to(std::back_inserter(out),
                     " (StartAnalogOutChannel {{ channel: {}, sampler_interval: {}, samples: {}, "
                     "gain_id: {}, samples_generation: {} }})",
                     output->channel, output->sampler_interval, output->samples.size(),
                     output->gain_id, output->samples_generation);
    }
  }
  out += ']';
  return out;
}

// Records with nothing but a serial number.
template <class R>
void serial_record(util::DebugWriter& w, std::string_view name, const R& v) {
  w.record(name).field("serial_number", capped(v.serial_number)).finish();
}

template <class Output>
void output_record(util::DebugWriter& w, std::string_view name, const Output& v) {
  w.record(name)
      .field("serial_number", capped(v.serial_number))
      .field("channel", v.channel)
      .field("samples", v.samples)
      .field("samples_generation", v.samples_generation)
      .finish();
}

}  // namespace

std::string_view command_name(const Command& command) { return kCommandNames[command.index()]; }

std::string_view driver_command_name(DriverCommand command) {
  return kDriverCommandNames.at(static_cast<std::size_t>(command));
}

std::string fmt_command(const Command& command) {
  if (const auto* v = std::get_if<command::StartSampling>(&command)) return start_sampling_text(*v);
  if (const auto* v = std::get_if<command::AnalogOutSamples>(&command)) {
    return output_samples_text("AnalogOutSamples", *v);
  }
  if (const auto* v = std::get_if<command::Stimulate>(&command)) {
    return output_samples_text("Stimulate", *v);
  }
  return util::debug_string(command);
}

void fmt_debug(util::DebugWriter& w, const ChannelMode& v) {
  w.record("ChannelMode")
      .field("channel", v.channel)
      .field("gain_id", v.gain_id)
      .field("ac_coupling", v.ac_coupling)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const StartAnalogOutChannel& v) {
  w.record("StartAnalogOutChannel")
      .field("channel", v.channel)
      .field("sampler_interval", v.sampler_interval)
      .field("samples", v.samples)
      .field("gain_id", v.gain_id)
      .field("samples_generation", v.samples_generation)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const SensorStartCommand& v) {
  w.record("SensorStartCommand")
      .field("serial_number", capped(v.serial_number))
      .field("sample_period_us", v.sample_period_us)
      .field("device_mode", v.device_mode)
      .field("analog_out_channel", v.analog_out_channel)
      .finish();
}

void fmt_debug(util::DebugWriter& w, DriverCommand v) { w.raw(driver_command_name(v)); }

namespace command {

void fmt_debug(util::DebugWriter& w, const CloseDevices&) { w.raw("CloseDevices"); }
void fmt_debug(util::DebugWriter& w, const CloseDevice& v) { serial_record(w, "CloseDevice", v); }
void fmt_debug(util::DebugWriter& w, const Connect& v) { serial_record(w, "Connect", v); }
void fmt_debug(util::DebugWriter& w, const StartSampling& v) {
  w.record("StartSampling").field("sensors", v.sensors).finish();
}
void fmt_debug(util::DebugWriter& w, const StopSampling&) { w.raw("StopSampling"); }
void fmt_debug(util::DebugWriter& w, const DevicesInfo&) { w.raw("DevicesInfo"); }
void fmt_debug(util::DebugWriter& w, const CheckStatus&) { w.raw("CheckStatus"); }
void fmt_debug(util::DebugWriter& w, const ConfigureDevice& v) {
  w.record("ConfigureDevice")
      .field("serial_number", capped(v.serial_number))
      .field("sample_period_us", v.sample_period_us)
      .field("device_mode", v.device_mode)
      .finish();
}
void fmt_debug(util::DebugWriter& w, const RestartDevice& v) { serial_record(w, "RestartDevice", v); }
void fmt_debug(util::DebugWriter& w, const VeskExit&) { w.raw("VeskExit"); }
void fmt_debug(util::DebugWriter& w, const UpdateFirmware&) { w.raw("UpdateFirmware"); }
void fmt_debug(util::DebugWriter& w, const Drivers& v) {
  w.record("Drivers").field("command", v.command).finish();
}
void fmt_debug(util::DebugWriter& w, const ZeroInputs& v) { serial_record(w, "ZeroInputs", v); }
void fmt_debug(util::DebugWriter& w, const VeskVersion&) { w.raw("VeskVersion"); }
void fmt_debug(util::DebugWriter& w, const AnalogOutSamples& v) {
  output_record(w, "AnalogOutSamples", v);
}
void fmt_debug(util::DebugWriter& w, const Stimulate& v) { output_record(w, "Stimulate", v); }
void fmt_debug(util::DebugWriter& w, const ZeRezediModesInfo& v) {
  serial_record(w, "ZeRezediModesInfo", v);
}
void fmt_debug(util::DebugWriter& w, const SpecCalibrate& v) { serial_record(w, "SpecCalibrate", v); }
void fmt_debug(util::DebugWriter& w, const SpecWarmupStatus& v) {
  serial_record(w, "SpecWarmupStatus", v);
}
void fmt_debug(util::DebugWriter& w, const TakeDarkSample& v) {
  serial_record(w, "TakeDarkSample", v);
}

void fmt_debug(util::DebugWriter& w, const Command& v) {
  std::visit([&w](const auto& alternative) { fmt_debug(w, alternative); }, v);
}

}  // namespace command

}  // namespace vesk_core::server
