// A simulated Ze Rezedi sensor as an emulated hidraw node (08f7:0010), so the real
// hidapi-hidraw enumerates, opens, writes and reads it. Needs the process to run
// under umockdev-wrapper; the sensor runs on the real clock.
//
// Output reports written to the node go to the simulator; its input reports are fed
// to the node as they fall due, up to 16 ahead of the reader (each padded to the
// reader's buffer, so a read never joins two), and those count against the host's
// queue of 64.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/simulators/zr_simulator.h"

struct _UMockdevTestbed;
struct _UMockdevIoctlBase;

namespace vesk_test::umockdev {

class EmulatedHidraw {
 public:
  // Adds the sensor's USB device, interface, HID device and hidraw node: sensor
  // `index` is /dev/hidraw<index> on USB port <bus>-<index + 1> with serial SIM000<index + 1>.
  // Several sensors (or other emulated devices) share one testbed when given it; other
  // emulated USB devices keep to other bus numbers.
  explicit EmulatedHidraw(simulators::ZrSimulatorConfig config = {}, int index = 0,
                          _UMockdevTestbed* testbed = nullptr, int bus = 1);
  EmulatedHidraw(const EmulatedHidraw&) = delete;
  EmulatedHidraw& operator=(const EmulatedHidraw&) = delete;
  ~EmulatedHidraw();

  // True when the process runs under the preload (else nothing is emulated).
  static bool available();

  const std::string& devnode() const { return devnode_; }
  simulators::ZrSimulator& simulator() { return *simulator_; }
  // Removes the device from the bus, its whole sysfs chain with it, so a new sensor can
  // take its place; the node answers writes and requests with ENODEV and gives nothing
  // more to read.
  void unplug();

 private:
  static int handle_ioctl(_UMockdevIoctlBase* handler, void* client, EmulatedHidraw* self);
  static int handle_write(_UMockdevIoctlBase* handler, void* client, EmulatedHidraw* self);
  void feed_reports();
  void remove_from_sysfs();

  std::string devnode_;
  // USB device, interface, HID device, hidraw node.
  std::vector<std::string> syspaths_;
  std::unique_ptr<simulators::ZrSimulator> simulator_;
  _UMockdevTestbed* testbed_ = nullptr;
  _UMockdevIoctlBase* handler_ = nullptr;
  int master_fd_ = -1;
  int slave_fd_ = -1;
  std::atomic<bool> unplugged_{false};
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

}  // namespace vesk_test::umockdev
