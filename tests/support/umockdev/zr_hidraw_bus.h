// Ze Rezedi sensors on emulated hidraw nodes that can be unplugged and plugged in
// again. Plugged in again, a sensor is a new node on the next free port (hidraw
// number), as the kernel never hands a node number out twice while the old one is
// open. An unplugged node stays in the emulation as long as the bus lives, answering
// ENODEV as a removed hidraw node does: the host may still hold it open and write to
// it, and a node taken out of the emulation would end that process.
#pragma once

#include <memory>
#include <vector>

#include "support/simulators/zr_simulator.h"
#include "support/umockdev/emulated_hidraw.h"

namespace vesk_test::umockdev {

struct ZrSensor {
  simulators::ZrSimulatorConfig config;
  int index = 0;
  std::unique_ptr<EmulatedHidraw> node;
  bool plugged = false;
};

struct ZrHidrawBus {
  _UMockdevTestbed* testbed = nullptr;
  int bus = 0;
  std::vector<ZrSensor> sensors;
  int next_node = 0;
  std::vector<std::unique_ptr<EmulatedHidraw>> unplugged_nodes;

  // Attaches the sensor as a new node; an earlier node of it must be unplugged.
  void plug(ZrSensor& s);
  void unplug(ZrSensor& s);
};

}  // namespace vesk_test::umockdev
