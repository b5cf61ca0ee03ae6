/*
 * Checks the two texts a wire command can be turned into: a debug text with its fields spelled
 * out, and a display text meant for log lines. Both tests walk a table of commands and compare the
 * result of a direct call with that of fmt formatting, so the two routes cannot drift apart. The
 * remaining tests cover the text of a parse failure and the link between a command's name and its
 * place in the variant.
 */
#include "wire/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vesk_core::wire;
namespace cmd = vesk_core::wire::command;
using vesk_core::util::dbg;
using vesk_core::util::debug_string;

// Shared by both tables: the debug text lists its samples as [1, -2], while the display text gives
// only their count, 2.
const StartAnalogOutChannel kOutput{0, 10, {1, -2}, 3, 7};

TEST(CommandText, DebugTexts) {
  struct Case {
    Command command;
    std::string debug;
  };
  // A command without fields prints its bare name. Optional fields print None or Some(...), and
  // strings are quoted and escaped, so a real newline in a serial number comes out as backslash
  // and n. The last case nests optionals, lists and records to show that the same rules hold at
  // depth.
  const Case cases[] = {
      {cmd::StopSampling{}, "StopSampling"},
      {cmd::CloseDevice{"a\"b\n"}, R"(CloseDevice { serial_number: "a\"b\n" })"},
      {cmd::ConfigureDevice{"S", 1000, std::nullopt},
       R"(ConfigureDevice { serial_number: "S", sample_period_us: 1000, device_mode: None })"},
      {cmd::Drivers{DriverCommand::DetectInstalled}, "Drivers { command: DetectInstalled }"},
      {cmd::SpecCalibrate{}, "SpecCalibrate { serial_number: None }"},
      {cmd::TakeDarkSample{"D"}, R"(TakeDarkSample { serial_number: Some("D") })"},
      {cmd::AnalogOutSamples{"S", 2, {-32768, 5}, 9},
       R"(AnalogOutSamples { serial_number: "S", channel: 2, samples: [-32768, 5], samples_generation: 9 })"},
      {cmd::StartSampling{{SensorStartCommand{"S1", 500,
                                              std::vector<ChannelMode>{{1, "g", std::nullopt}},
                                              kOutput}}},
       R"(StartSampling { sensors: [SensorStartCommand { serial_number: "S1", sample_period_us: 500, )"
       R"(device_mode: Some([ChannelMode { channel: 1, gain_id: "g", ac_coupling: None }]), )"
       R"(analog_out_channel: Some(StartAnalogOutChannel { channel: 0, sampler_interval: 10, )"
       R"(samples: [1, -2], gain_id: 3, samples_generation: 7 }) }] })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_string(c.command), c.debug);
    // dbg wraps the command so that fmt prints the debug text; formatting the bare command gives
    // the display text instead.
    EXPECT_EQ(fmt::format("{}", dbg(c.command)), c.debug);
  }
}

TEST(CommandText, DisplayTexts) {
  struct Case {
    Command command;
    std::string display;
  };
  // Sample blocks appear as a count, so 1000 samples add only "Samples: 1000" to a line. A sensor
  // with an analog output carries it in parentheses, and one without shows its serial number
  // alone. The 201-character serial number is one past the limit, and in quoted text the closing
  // quote comes before the dots.
  const Case cases[] = {
      {cmd::StartSampling{}, "StartSampling: []"},
      {cmd::StartSampling{{SensorStartCommand{"S1", 500, std::nullopt, kOutput},
                           SensorStartCommand{"S2", 1, std::vector<ChannelMode>{}, std::nullopt}}},
       "StartSampling: [S1 (StartAnalogOutChannel { channel: 0, sampler_interval: 10, samples: 2, "
       "gain_id: 3, samples_generation: 7 }), S2]"},
      {cmd::AnalogOutSamples{"S", 2, std::vector<std::int16_t>(1000, 1), 9},
       "AnalogOutSamples: S Channel: 2 Samples: 1000 Generation: 9"},
      {cmd::Stimulate{"T", 0, {}, 1}, "Stimulate: T Channel: 0 Samples: 0 Generation: 1"},
      // Every other command shows its debug text.
      {cmd::Connect{"C"}, R"(Connect { serial_number: "C" })"},
      {cmd::VeskExit{}, "VeskExit"},
      // Serial numbers stand unquoted, but cannot forge a log line.
      {cmd::AnalogOutSamples{"S\n[00:00] ERROR forged", 1, {}, 0},
       "AnalogOutSamples: S\\n[00:00] ERROR forged Channel: 1 Samples: 0 Generation: 0"},
      {cmd::StartSampling{{SensorStartCommand{"a\rb\x1b", 1, std::nullopt, std::nullopt}}},
       "StartSampling: [a\\rb\\u{1b}]"},
      // Printable characters stand unchanged, quote and backslash included.
      {cmd::StartSampling{{SensorStartCommand{R"(a"b\c)", 1, std::nullopt, std::nullopt}}},
       R"(StartSampling: [a"b\c])"},
      // A long serial number shows its first 200 characters and its length.
      {cmd::StartSampling{{SensorStartCommand{std::string(5000, 's'), 1, std::nullopt, std::nullopt}}},
       "StartSampling: [" + std::string(200, 's') + "... (5000 bytes)]"},
      {cmd::Connect{std::string(201, 'c')}, "Connect { serial_number: \"" + std::string(200, 'c') + "\"... (201 bytes) }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_command(c.command), c.display);
    EXPECT_EQ(fmt::format("{}", c.command), c.display);
  }
}

TEST(CommandText, ParseErrorShowsItsText) {
  const auto result = parse_command("");
  // Stops the test here if parsing succeeds, because error() may only be read from a failed
  // result.
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("Unable to parse command {}", result.error()),
            "Unable to parse command EOF while parsing a value at line 1 column 0");
}

TEST(CommandText, NamesFollowTheVariantOrder) {
  EXPECT_EQ(command_name(cmd::CloseDevices{}), "CloseDevices");
  EXPECT_EQ(command_name(cmd::TakeDarkSample{}), "TakeDarkSample");
  // The index counts from zero, so this is the twentieth alternative. Adding, removing or moving
  // an alternative before it changes the number.
  EXPECT_EQ(Command(cmd::TakeDarkSample{}).index(), 19u);
  EXPECT_EQ(driver_command_name(DriverCommand::OpenWindowsUpdate), "OpenWindowsUpdate");
}

}  // namespace
