/*
 * Plugging parks the sensor's old node in unplugged_nodes before building its successor, and
 * next_node only grows, so numbers don't repeat.
 */
#include "support/umockdev/zr_hidraw_bus.h"

namespace vesk_test::umockdev {

void ZrHidrawBus::plug(ZrSensor& s) {
  if (s.node) unplugged_nodes.push_back(std::move(s.node));
  s.node = std::make_unique<EmulatedHidraw>(s.config, next_node, testbed, bus);
  ++next_node;
  s.plugged = true;
}

void ZrHidrawBus::unplug(ZrSensor& s) {
  s.node->unplug();
  s.plugged = false;
}

}  // namespace vesk_test::umockdev
