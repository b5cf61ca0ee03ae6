// Display and debug texts of client commands.
#include "util/capped_text.h"
#include "wire/command.h"

namespace vesk_core::wire {

namespace {

// "{name}: {serial} Channel: {} Samples: {} Generation: {}"
template <class Output>
std::string output_samples_text(std::string_view name, const Output& v) {
  // Gives the number of samples, not their values, so the line stays short however long the list
  // is; the serial number is escaped and cut.
  return fmt::format("{}: {} Channel: {} Samples: {} Generation: {}", name,
                     util::escape_debug_capped(v.serial_number), v.channel, v.samples.size(),
                     v.samples_generation);
}

// Sensors A and B, of which only B has an output channel, give "StartSampling: [A, B (...)]" with
// B's channel fields in the parentheses; no sensors give "StartSampling: []".
std::string start_sampling_text(const command::StartSampling& v) {
  std::string out = "StartSampling: [";
  bool first = true;
  for (const SensorStartCommand& sensor : v.sensors) {
    if (!first) out += ", ";
    first = false;
    out += util::escape_debug_capped(sensor.serial_number);
    if (const auto& output = sensor.analog_out_channel) {
      out += " (";
      // The writer appends to out directly, so the fields land between the two parentheses.
      util::DebugWriter w(out);
      util::fmt_debug_fields(w, *output, util::DebugLists::Counts);
      out += ')';
    }
  }
  out += ']';
  return out;
}

}  // namespace

// Indexed by the variant's position, so kCommandNames must keep the order of the alternatives.
std::string_view command_name(const Command& command) { return kCommandNames[command.index()]; }

std::string_view driver_command_name(DriverCommand command) {
  // at() throws std::out_of_range for an enum value beyond the table.
  return kDriverCommandNames.at(static_cast<std::size_t>(command));
}

// The commands that carry sample lists get texts with counts; the others use their debug text.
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

void fmt_debug(util::DebugWriter& w, DriverCommand v) { w.raw(driver_command_name(v)); }

void fmt_debug(util::DebugWriter& w, const Command& v) {
  std::visit([&w](const auto& alternative) { fmt_debug(w, alternative); }, v);
}

}  // namespace vesk_core::wire
