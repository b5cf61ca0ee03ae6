/*
 * Checks that CommandBox behaves as a value: copying, assigning and moving carry the command
 * along, and comparison goes by content.
 */
#include "wire/command_box.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "wire/command.h"

namespace {

using namespace vesk_core::wire;
namespace cmd = vesk_core::wire::command;

TEST(CommandBox, HoldsItsOwnCopyOfTheCommand) {
  const CommandBox original = cmd::AnalogOutSamples{"S", 1, {1, 2}, 3};
  CommandBox copy = original;
  // Changes the list inside the copy; if the two boxes shared one command, the original would now
  // show 1, 2, 4.
  std::get<cmd::AnalogOutSamples>(copy.get()).samples.push_back(4);
  EXPECT_EQ(std::get<cmd::AnalogOutSamples>(original.get()).samples, (std::vector<std::int16_t>{1, 2}));
  EXPECT_FALSE(copy == original);

  CommandBox assigned = cmd::StopSampling{};
  // The box already holds another kind of command, which the assignment has to replace.
  assigned = original;
  EXPECT_TRUE(assigned == original);
  const CommandBox moved = std::move(assigned);
  EXPECT_TRUE(moved == original);
}

TEST(CommandBox, DefaultsToTheDefaultCommand) {
  // A default box already holds a command, so get() can be used at once.
  EXPECT_TRUE(CommandBox{}.get() == Command{});
  EXPECT_TRUE(CommandBox{Command{cmd::CloseDevice{"A"}}} == CommandBox{cmd::CloseDevice{"A"}});
  EXPECT_FALSE(CommandBox{cmd::CloseDevice{"A"}} == CommandBox{cmd::CloseDevice{"B"}});
}

}  // namespace
