/*
 * Checks how commands are matched to sensors by serial number. addressed_serials lists the serials
 * a command names and addresses tests a single one; a table of commands runs through both and
 * their answers must agree. start_settings_for then finds the entry for one sensor in a start
 * command.
 */
#include "wire/command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vesk_core::wire;
namespace cmd = vesk_core::wire::command;

TEST(AddressedSerials, WhichSensorsEachCommandIsFor) {
  const SensorStartCommand a{"QO-A", 1000, {}, {}};
  const SensorStartCommand b{"ZR-B", 2000, {}, {}};
  struct Case {
    Command command;
    // Listed in command order with repeats kept: a start with a, b, a lists QO-A twice. The list
    // is empty for commands without a serial number and for those whose optional one was left out.
    std::vector<std::string_view> serials;
  } cases[] = {
      {cmd::CloseDevices{}, {}},
      {cmd::CloseDevice{"QO-A"}, {"QO-A"}},
      {cmd::Connect{"QO-A"}, {"QO-A"}},
      {cmd::StartSampling{{a, b, a}}, {"QO-A", "ZR-B", "QO-A"}},
      {cmd::StartSampling{}, {}},
      {cmd::StopSampling{}, {}},
      {cmd::DevicesInfo{}, {}},
      {cmd::CheckStatus{}, {}},
      {cmd::ConfigureDevice{"ZR-B", 1000, "mode"}, {"ZR-B"}},
      {cmd::RestartDevice{"QO-A"}, {"QO-A"}},
      {cmd::VeskExit{}, {}},
      {cmd::UpdateFirmware{}, {}},
      {cmd::Drivers{DriverCommand::DetectInstalled}, {}},
      {cmd::ZeroInputs{"QO-A"}, {"QO-A"}},
      {cmd::VeskVersion{}, {}},
      {cmd::AnalogOutSamples{"QO-A", 1, {1, 2}, 3}, {"QO-A"}},
      {cmd::Stimulate{"QO-A", 1, {1, 2}, 3}, {"QO-A"}},
      {cmd::ZeRezediModesInfo{"ZR-B"}, {"ZR-B"}},
      {cmd::SpecCalibrate{"S-1"}, {"S-1"}},
      {cmd::SpecCalibrate{}, {}},
      {cmd::SpecWarmupStatus{"S-1"}, {"S-1"}},
      {cmd::SpecWarmupStatus{}, {}},
      {cmd::TakeDarkSample{"S-1"}, {"S-1"}},
      {cmd::TakeDarkSample{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(command_name(c.command)));
    EXPECT_EQ(addressed_serials(c.command), c.serials);
    for (std::string_view serial : {"QO-A", "ZR-B", "S-1"}) {
      // With an empty list addresses() has to be false for the three serials: a command that names
      // no sensor does not count as naming them all.
      const bool named = std::find(c.serials.begin(), c.serials.end(), serial) != c.serials.end();
      EXPECT_EQ(addresses(c.command, serial), named) << serial;
    }
  }
}

TEST(AddressedSerials, ASerialNumberMatchesOnlyAsExactText) {
  const Command close = cmd::CloseDevice{"QO-A"};
  // No trimming, case folding or prefix match may creep in, or a command could reach the wrong
  // sensor.
  for (std::string_view other : {"qo-a", "QO-A\n", "QO-", "QO-AB", ""}) {
    EXPECT_FALSE(addresses(close, other)) << other;
  }
  EXPECT_TRUE(addresses(close, "QO-A"));
}

TEST(AddressedSerials, AStartGivesEachSensorItsFirstEntry) {
  const cmd::StartSampling start{{{"QO-A", 1000, {}, {}}, {"ZR-B", 2000, {}, {}}, {"QO-A", 3000, {}, {}}}};
  ASSERT_NE(start_settings_for(start, "QO-A"), nullptr);
  // The result points into start.sensors, so it is good as long as start is. QO-A is listed with
  // 1000 and again with 3000, and the first entry wins.
  EXPECT_EQ(start_settings_for(start, "QO-A"), &start.sensors[0]);
  EXPECT_EQ(start_settings_for(start, "ZR-B"), &start.sensors[1]);
  EXPECT_EQ(start_settings_for(start, "QO-a"), nullptr);
  EXPECT_EQ(start_settings_for(cmd::StartSampling{}, "QO-A"), nullptr);
}

}  // namespace
