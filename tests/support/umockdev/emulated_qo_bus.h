// Simulated Qo sensors as emulated USB devices (06ec:0001): each has its sysfs entry
// (ids, serial, descriptors) and a usbfs node whose requests are answered from the
// simulated sensor, so the real libusb lists, opens, claims and transfers unchanged.
// Needs the process to run under umockdev-wrapper; the sensors run on the real clock.
//
// Requests answered: GET_CAPABILITIES, CLAIMINTERFACE, RELEASEINTERFACE, GETDRIVER
// (none bound unless bind_kernel_driver), IOCTL with DISCONNECT, SUBMITURB (control: string descriptors and GET_STATUS; bulk OUT and
// IN; the sensor's link faults become URB statuses: -EPIPE, -EPROTO, -EOVERFLOW, a
// zero-length completion), CLEAR_HALT, REAPURBNDELAY, DISCARDURB (a pending URB ends
// with -ENOENT). Once a sensor is
// unplugged its node answers every request with ENODEV, as usbfs does. A file that
// closes (its process ended or crashed) takes its pending URBs with it, as usbfs does:
// the next process's URBs get what the sensor sends from then on. A reap or discard
// reaches only the file's own URBs; a claim granted to a file ends every other file's
// (umockdev may still call a killed process's connection open).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/simulators/qo_simulator.h"

struct _UMockdevTestbed;
struct _UMockdevIoctlBase;

namespace vesk_test::umockdev {

// One "?dev/usbsync" reading as the sensor's usbfs node saw it, on the monotonic clock.
// The host can have noted its own instants only in between: before its inquiry, after
// the node's previous bulk request and before the inquiry's bulk OUT; after the reply,
// after the reap that handed it over and before the node's next bulk submission.
struct CounterReadingOnLink {
  vesk_core::util::Instant link_before{};  // the node's last bulk request before the inquiry
  vesk_core::util::Instant written{};      // the inquiry's bulk OUT taken
  vesk_core::util::Instant read{};         // the sensor read its counter
  std::optional<vesk_core::util::Instant> replied;     // the IN transfer with the reply reaped
  std::optional<vesk_core::util::Instant> link_after;  // the node's next bulk submission
};

class EmulatedQoBus {
 public:
  EmulatedQoBus();
  EmulatedQoBus(const EmulatedQoBus&) = delete;
  EmulatedQoBus& operator=(const EmulatedQoBus&) = delete;
  ~EmulatedQoBus();

  // True when the process runs under the preload (else nothing is emulated).
  static bool available();

  // A sensor on bus `bus` (made on first use), attached at once. Its port path must be
  // a single port number ("1", "2"): the emulated bus has no hubs.
  simulators::SimulatedQoSensor& add_sensor(std::uint8_t bus, simulators::QoSensorConfig config);
  simulators::SimulatedUsbBus& bus(std::uint8_t number);

  // Takes the sensor off the bus (its node then answers ENODEV) or attaches it again
  // as a new device with a new address.
  void unplug(simulators::SimulatedQoSensor& sensor);
  void plug(simulators::SimulatedQoSensor& sensor);
  // Claims of the sensor's interface fail with EBUSY, as when another program holds it.
  void hold_interface_elsewhere(simulators::SimulatedQoSensor& sensor, bool held);
  // Bulk IN URBs of the sensor complete only when full, as when a device sends whole
  // packets without a short one; a URB discarded at its time-out then hands back the
  // bytes it had (what the host sees as a read timing out with part of the data).
  void fill_whole_transfers(simulators::SimulatedQoSensor& sensor, bool whole);
  // The sensor's interface shows a bound kernel driver until it is detached.
  void bind_kernel_driver(simulators::SimulatedQoSensor& sensor, bool bound);
  // Requests of one kind fail with `error` (0: answered again). Kinds: "CLAIMINTERFACE",
  // "DISCONNECT" (detaching a bound driver), "string descriptor".
  void fail_requests(simulators::SimulatedQoSensor& sensor, const std::string& kind, int error);
  // File descriptors of this process open on the sensor's present usbfs node.
  int open_descriptors(const simulators::SimulatedQoSensor& sensor) const;
  // The sensor's frame-counter readings since it was added, in order, over its nodes.
  std::vector<CounterReadingOnLink> counter_readings(const simulators::SimulatedQoSensor& sensor) const;
  // Every usbfs request seen, as "CLAIMINTERFACE", "SUBMITURB bulk 0x02", ... in order.
  std::vector<std::string> requests() const;
  std::string root_dir() const;
  // The emulation itself, for other emulated devices beside the bus.
  _UMockdevTestbed* testbed() const { return testbed_; }

 private:
  struct Urb;
  struct Node;
  static int handle_ioctl(_UMockdevIoctlBase* handler, void* client, Node* node);
  void attach(Node& node);
  void detach(Node& node);
  void note(std::string request);

  _UMockdevTestbed* testbed_ = nullptr;
  std::map<std::uint8_t, std::unique_ptr<simulators::SimulatedUsbBus>> buses_;
  std::vector<std::unique_ptr<Node>> nodes_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace vesk_test::umockdev
