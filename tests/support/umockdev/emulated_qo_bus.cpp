/*
 * Answers usbfs requests on emulated /dev/bus/usb nodes from simulated sensors, with umockdev
 * supplying the device files and sysfs entries. Adding or replugging a sensor makes a Node whose
 * handler receives the ioctls of that device file. A submitted URB joins the node's queue: control
 * and bulk OUT URBs are finished at submission, while a bulk IN URB waits until a reap pulls bytes
 * from the sensor into it. Finished URBs stay queued until their own file reaps them or the node
 * drops them. The node's mutex guards the queue, the injected failures and the link timings; a
 * separate one guards the request log.
 */
#include "support/umockdev/emulated_qo_bus.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "clocks/real_clock.h"
#include "util/clock.h"

namespace vesk_test::umockdev {

using simulators::SimulatedQoSensor;
using simulators::UsbStatus;
using vesk_core::util::Instant;

namespace {

// Two lowercase digits per byte and no separators, so {0x12, 0x01} becomes "1201", as the H: line
// of a umockdev description takes it.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Copies the message before freeing the GError, as the text belongs to it; `what` stands in when
// no error was set.
[[noreturn]] void raise(GError* error, const char* what) {
  std::string text = error ? error->message : what;
  if (error) g_error_free(error);
  throw std::runtime_error(text);
}

}  // namespace

// One submitted URB, until it is reaped.
struct EmulatedQoBus::Urb {
  UMockdevIoctlClient* client = nullptr;  // the open file it was submitted on (referenced)
  UMockdevIoctlData* data = nullptr;    // the client's usbdevfs_urb (referenced)
  UMockdevIoctlData* buffer = nullptr;  // its buffer, a child of `data`
  bool in = false;
  bool bulk = false;
  // Set at submission, by a discard, by a reap that fills the URB, or when the device goes. A done
  // URB still sits in the queue until it is reaped.
  bool done = false;
  // Zero or a negative errno, as usbdevfs_urb carries it; the errno given to complete() is
  // positive.
  int status = 0;
  std::vector<std::uint8_t> bytes;  // data to hand back (IN and control)
  std::size_t offset = 0;           // where `bytes` go in the buffer (8 for control)
  // Becomes actual_length at the reap; for a control URB it leaves out the 8 setup bytes.
  std::size_t actual = 0;

  Urb() = default;
  Urb(const Urb&) = delete;
  Urb& operator=(const Urb&) = delete;
  ~Urb() {
    // Releases the client alone. The reference on `data` is dropped by hand wherever an Urb leaves
    // the queue or is given up, so new code that discards an Urb has to do the same.
    if (client != nullptr) g_object_unref(client);
  }
};

// One attached device and its usbfs node.
struct EmulatedQoBus::Node {
  EmulatedQoBus* owner = nullptr;
  SimulatedQoSensor* sensor = nullptr;
  std::string syspath;
  std::string devnode;
  _UMockdevIoctlBase* handler = nullptr;
  // These flags are atomic because handle_ioctl reads them without the mutex in places, while a
  // test may change them.
  std::atomic<bool> gone{false};
  std::atomic<bool> held_elsewhere{false};
  std::atomic<bool> whole_transfers{false};
  std::atomic<bool> driver_bound{false};
  std::mutex mutex;
  std::map<std::string, int> failing;  // request kind to errno, under `mutex`
  std::deque<std::unique_ptr<Urb>> urbs;  // in submission order
  // Drops (under `mutex`) the URBs of files that have closed: a process that ended or
  // crashed. The kernel cancels them as the file closes; nobody sees the difference.
  void forget_closed_files() {
    // The predicate runs once per URB, so it can also release `data`; the Urb's destructor then
    // releases the client.
    std::erase_if(urbs, [](const std::unique_ptr<Urb>& urb) {
      if (umockdev_ioctl_client_get_connected(urb->client)) return false;
      g_object_unref(urb->data);
      return true;
    });
  }
  // Drops (under `mutex`) the URBs of every file but `claimant`, which was just granted the
  // interface. usbfs grants it to one file at a time and cancels a file's URBs when it
  // closes, so those files have closed, though umockdev may go on calling a killed
  // process's connection open: its pending read would take the sensor's bytes and be
  // handed to the next process's reap.
  void forget_files_other_than(const UMockdevIoctlClient* claimant) {
    std::erase_if(urbs, [claimant](const std::unique_ptr<Urb>& urb) {
      if (urb->client == claimant) return false;
      g_object_unref(urb->data);
      return true;
    });
  }
  // The link's side of the sensor's frame-counter readings, under `mutex`.
  Instant last_bulk_request{};
  // In the order the sensor took them; only the newest entry is ever completed with a reply and
  // the request after it.
  std::vector<CounterReadingOnLink> readings;

  // A bulk URB submitted at `at`; `new_readings` the counter readings its bytes caused.
  void note_bulk_submit(Instant at, std::span<const Instant> new_readings) {
    // This must come before the new readings are added, as it closes the previous one. Example: an
    // OUT at 10 causes a reading, its IN is submitted at 11 and reaped with a newline at 14, so
    // `replied` is 14; the next bulk submit, at 20, sets `link_after` to 20.
    if (!readings.empty() && readings.back().replied && !readings.back().link_after) readings.back().link_after = at;
    for (const Instant read : new_readings) readings.push_back({last_bulk_request, at, read, {}, {}});
    // Updated last, since the readings added above need the time of the request before this one.
    last_bulk_request = at;
  }
  // A bulk URB reaped at `at`; an IN one that ends a line answers the reading before it.
  void note_bulk_reap(Instant at, const Urb& urb) {
    last_bulk_request = at;
    // OUT URBs keep no bytes here, and an IN URB without a newline is part of a line, so neither
    // counts as the reply.
    const bool line_end = std::find(urb.bytes.begin(), urb.bytes.end(), '\n') != urb.bytes.end();
    if (urb.in && line_end && !readings.empty() && !readings.back().replied) readings.back().replied = at;
  }
};

// Looks for the library name anywhere in LD_PRELOAD, so a full path or a list of several libraries
// also matches.
bool EmulatedQoBus::available() {
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

EmulatedQoBus::EmulatedQoBus() { testbed_ = umockdev_testbed_new(); }

EmulatedQoBus::~EmulatedQoBus() {
  // Pending URBs hold references to umockdev objects, so they are let go before the testbed. The
  // nodes themselves are destroyed after this body, and so outlast the release of the handlers
  // that carry raw pointers to them.
  for (auto& node : nodes_) {
    std::lock_guard lock(node->mutex);
    for (auto& urb : node->urbs) g_object_unref(urb->data);
    node->urbs.clear();
  }
  if (testbed_) g_object_unref(testbed_);
  for (auto& node : nodes_) {
    if (node->handler) g_object_unref(node->handler);
  }
}

simulators::SimulatedUsbBus& EmulatedQoBus::bus(std::uint8_t number) {
  auto& bus = buses_[number];
  // Buses count their frames far apart, as unrelated buses do: a start placed from
  // another bus's counter is then off by about a second, not hidden by counters in step.
  const auto first_frame = static_cast<std::uint16_t>((number - 1) * 1000 % 2048);
  // Created on first use and kept on the heap, so the returned reference stays good as other buses
  // are added. The first frame is 0 for bus 1, 1000 for bus 2 and 952 for bus 4 (3000 modulo
  // 2048).
  if (!bus) bus = std::make_unique<simulators::SimulatedUsbBus>(vesk_core::clocks::real_clock(), number, first_frame);
  return *bus;
}

SimulatedQoSensor& EmulatedQoBus::add_sensor(std::uint8_t bus_number, simulators::QoSensorConfig config) {
  SimulatedQoSensor& sensor = bus(bus_number).add_sensor(std::move(config));
  // On the heap because attach() hands the node's address to the signal handler; moving the
  // unique_ptr into nodes_ leaves that address unchanged.
  auto node = std::make_unique<Node>();
  node->owner = this;
  node->sensor = &sensor;
  attach(*node);
  nodes_.push_back(std::move(node));
  return sensor;
}

void EmulatedQoBus::attach(Node& node) {
  const SimulatedQoSensor& sensor = *node.sensor;
  const unsigned bus = sensor.bus_number();
  const unsigned address = sensor.device_address();
  node.syspath = fmt::format("/sys/devices/pci0000:00/0000:00:14.0/usb{}/{}-{}", bus, bus, sensor.port_path());
  node.devnode = fmt::format("/dev/bus/usb/{:03}/{:03}", bus, address);
  node.gone = false;
  if (node.handler) g_object_unref(node.handler);
  node.handler = umockdev_ioctl_base_new();
  g_signal_connect(node.handler, "handle-ioctl", G_CALLBACK(&EmulatedQoBus::handle_ioctl), &node);
  GError* error = nullptr;
  // Before the device exists, or a client opening it first gets the default handler.
  if (!umockdev_testbed_attach_ioctl(testbed_, node.devnode.c_str(), node.handler, &error)) {
    raise(error, "attach_ioctl failed");
  }
  // The device descriptor followed by the configuration, the layout of the sysfs "descriptors"
  // file.
  std::vector<std::uint8_t> descriptors = sensor.device_descriptor();
  const auto config = sensor.configuration_descriptor();
  descriptors.insert(descriptors.end(), config.begin(), config.end());
  std::string serial_line;
  // With a raw serial descriptor there is no serial attribute in sysfs, so a client has to ask for
  // the string descriptor, which control_answer() serves.
  if (!sensor.config().raw_serial_descriptor) serial_line = "A: serial=" + sensor.config().serial + "\n";
  // The P: path is given without its leading "/sys", hence substr(4). The device minor counts 128
  // addresses per bus: bus 2, address 3 gives (2 - 1) * 128 + 3 - 1 = 130.
  const std::string description = fmt::format(
      "P: {}\nN: bus/usb/{:03}/{:03}\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME={}\n"
      "E: BUSNUM={:03}\nE: DEVNUM={:03}\nA: idVendor=06ec\nA: idProduct=0001\nA: bcdDevice=0100\n{}"
      "A: busnum={}\nA: devnum={}\nA: speed=12\nA: bConfigurationValue=1\nA: bNumInterfaces= 1\n"
      "A: dev=189:{}\nH: descriptors={}\n",
      node.syspath.substr(4), bus, address, node.devnode, bus, address, serial_line, bus, address,
      (bus - 1) * 128 + address - 1, hex(descriptors));
  if (!umockdev_testbed_add_from_string(testbed_, description.c_str(), &error)) raise(error, "add_from_string failed");
}

void EmulatedQoBus::detach(Node& node) {
  // Set first, so that a client reacting to the remove event already gets ENODEV. The event goes
  // out while the sysfs entry still exists, and the ioctl handler stays attached for files that
  // are still open.
  node.gone = true;
  umockdev_testbed_uevent(testbed_, node.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, node.syspath.c_str());
}

void EmulatedQoBus::unplug(SimulatedQoSensor& sensor) {
  for (auto& node : nodes_) {
    // A sensor that was replugged has several nodes; those already gone are passed over.
    if (node->sensor != &sensor || node->gone) continue;
    sensor.unplug();
    detach(*node);
  }
}

void EmulatedQoBus::plug(SimulatedQoSensor& sensor) {
  for (auto& node : nodes_) {
    if (node->sensor != &sensor || !node->gone) continue;
    // Must come before attach(), which builds the paths from the sensor's current address. The new
    // node starts with default settings: injected failures, a held interface, a bound driver and
    // whole transfers are not carried over.
    sensor.plug();
    // A new node for the new address; the old one keeps answering ENODEV.
    auto fresh = std::make_unique<Node>();
    fresh->owner = this;
    fresh->sensor = &sensor;
    attach(*fresh);
    nodes_.push_back(std::move(fresh));
    // Leaving here is required: push_back may invalidate the loop's iterators, and a sensor
    // unplugged several times has several gone nodes but needs one new one.
    return;
  }
}

void EmulatedQoBus::fill_whole_transfers(SimulatedQoSensor& sensor, bool whole) {
  for (auto& node : nodes_) {
    // With this set, an IN URB collects bytes over several reaps until its buffer is full;
    // otherwise the first bytes finish it.
    if (node->sensor == &sensor) node->whole_transfers = whole;
  }
}

void EmulatedQoBus::hold_interface_elsewhere(SimulatedQoSensor& sensor, bool held) {
  for (auto& node : nodes_) {
    if (node->sensor == &sensor) node->held_elsewhere = held;
  }
}

void EmulatedQoBus::bind_kernel_driver(SimulatedQoSensor& sensor, bool bound) {
  for (auto& node : nodes_) {
    // Affects GETDRIVER and DISCONNECT; a claim is not refused because of a bound driver.
    if (node->sensor == &sensor) node->driver_bound = bound;
  }
}

// The kinds consulted are "CLAIMINTERFACE", "DISCONNECT" and "string descriptor"; zero lifts the
// failure. For the first two the client sees `error` itself, while a string descriptor request
// stalls with -EPIPE whatever nonzero number is given.
void EmulatedQoBus::fail_requests(SimulatedQoSensor& sensor, const std::string& kind, int error) {
  for (auto& node : nodes_) {
    if (node->sensor != &sensor) continue;
    std::lock_guard lock(node->mutex);
    if (error == 0) {
      node->failing.erase(kind);
    } else {
      node->failing[kind] = error;
    }
  }
}

int EmulatedQoBus::open_descriptors(const SimulatedQoSensor& sensor) const {
  std::string devnode;
  for (const auto& node : nodes_) {
    // Only the node now plugged in counts, so an unplugged sensor gives 0 even if files on its old
    // node are still open.
    if (node->sensor == &sensor && !node->gone) devnode = node->devnode;
  }
  if (devnode.empty()) return 0;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // Compares the end of the path, because the emulated node may really lie below the testbed's
    // root folder. The error overload is used as a descriptor can close between the listing and
    // the reading of its link.
    if (!error && target.string().ends_with(devnode)) ++count;
  }
  return count;
}

std::vector<CounterReadingOnLink> EmulatedQoBus::counter_readings(const SimulatedQoSensor& sensor) const {
  std::vector<CounterReadingOnLink> out;
  for (const auto& node : nodes_) {
    if (node->sensor != &sensor) continue;
    std::lock_guard lock(node->mutex);
    // nodes_ grows at its end, so readings from before a replug come first.
    out.insert(out.end(), node->readings.begin(), node->readings.end());
  }
  return out;
}

std::vector<std::string> EmulatedQoBus::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string EmulatedQoBus::root_dir() const {
  // The caller owns the returned string, so it is copied and then freed.
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  std::string text = root ? root : "";
  g_free(root);
  return text;
}

void EmulatedQoBus::note(std::string request) {
  // Callers log before they take a node's mutex, so the two locks are never held together; keep it
  // so to rule out a deadlock.
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

namespace {

// A reaped URB's status for what the link did to it.
int urb_status_of(UsbStatus status) {
  switch (status) {
    case UsbStatus::Ok: return 0;
    case UsbStatus::NoDevice: return -ENODEV;
    case UsbStatus::Stall: return -EPIPE;
    case UsbStatus::TransferError: return -EPROTO;
    case UsbStatus::Babble: return -EOVERFLOW;
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can point
  // out a new one.
  return -EIO;
}

void complete(UMockdevIoctlClient* client, long result, int error) {
  // Used as `return complete(...), true`, which answers the request and tells umockdev that it was
  // handled.
  umockdev_ioctl_client_complete(client, result, error);
}

UMockdevIoctlData* resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t size) {
  // Null means the client's memory could not be reached; the error text is dropped, and most
  // callers answer EFAULT.
  GError* error = nullptr;
  UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, size, &error);
  if (error) g_error_free(error);
  return resolved;
}

// The answer of a control request on endpoint 0: the data stage, or nothing (a stall).
std::optional<std::vector<std::uint8_t>> control_answer(SimulatedQoSensor& sensor, const std::uint8_t* setup) {
  // The 8-byte setup packet, its 16-bit fields low byte first. Example: 80 06 02 03 09 04 FF 00
  // asks for string 2 (value 0x0302) in language 0x0409, at most 255 bytes.
  const std::uint8_t type = setup[0];
  const std::uint8_t request = setup[1];
  const std::uint16_t value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
  const std::uint16_t index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
  const std::size_t length = static_cast<std::size_t>(setup[6] | setup[7] << 8);
  std::vector<std::uint8_t> answer;
  if (type == 0x80 && request == 0x06 && (value >> 8) == 0x03) {
    answer = sensor.string_descriptor(static_cast<std::uint8_t>(value & 0xFF), index);
    if (answer.empty()) return std::nullopt;
  } else if (type == 0x80 && request == 0x00) {
    // GET_STATUS of the device: two zero bytes.
    answer = {0, 0};
  } else {
    return std::nullopt;
  }
  // The host may ask for less than there is, such as the first bytes to learn the length, and gets
  // just that much.
  if (answer.size() > length) answer.resize(length);
  return answer;
}

}  // namespace

int EmulatedQoBus::handle_ioctl(_UMockdevIoctlBase*, void* raw_client, Node* node) {
  auto* client = static_cast<UMockdevIoctlClient*>(raw_client);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  EmulatedQoBus& bus = *node->owner;
  {
    // Held only for the cleanup: the mutex is not recursive, and the branches below lock it again.
    std::lock_guard lock(node->mutex);
    node->forget_closed_files();
  }
  const bool reap = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB;
  // Gone: URBs still pending end with -ESHUTDOWN and can be reaped, as usbfs allows
  // after a disconnect; every other request fails.
  if (node->gone && !reap) {
    complete(client, -1, ENODEV);
    return true;
  }

  const auto failing = [node](const std::string& kind) {
    // Takes the node's mutex itself, so it must not be called with that mutex held.
    std::lock_guard lock(node->mutex);
    const auto it = node->failing.find(kind);
    return it == node->failing.end() ? 0 : it->second;
  };

  if (request == USBDEVFS_GET_CAPABILITIES) {
    UMockdevIoctlData* caps = resolve(arg, 0, sizeof(std::uint32_t));
    if (!caps) return complete(client, -1, EFAULT), true;
    // Scatter-gather is not offered, as a submit reads the URB's buffer as one contiguous block.
    const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                USBDEVFS_CAP_ZERO_PACKET;
    std::memcpy(caps->data, &value, sizeof value);
    complete(client, 0, 0);
    return true;
  }
  if (request == USBDEVFS_CLAIMINTERFACE || request == USBDEVFS_RELEASEINTERFACE) {
    const bool claim = request == USBDEVFS_CLAIMINTERFACE;
    // Logged before the checks, so refused claims appear in requests() too.
    bus.note(claim ? "CLAIMINTERFACE" : "RELEASEINTERFACE");
    if (claim && node->held_elsewhere) return complete(client, -1, EBUSY), true;
    if (const int error = claim ? failing("CLAIMINTERFACE") : 0) return complete(client, -1, error), true;
    if (claim) {
      // Only a granted claim drops the other files' URBs; a refused one leaves the queue alone.
      std::lock_guard lock(node->mutex);
      node->forget_files_other_than(client);
    }
    complete(client, 0, 0);
    return true;
  }
  if (request == USBDEVFS_GETDRIVER) {
    if (!node->driver_bound) return complete(client, -1, ENODATA), true;  // no kernel driver bound
    UMockdevIoctlData* driver = resolve(arg, 0, sizeof(usbdevfs_getdriver));
    if (!driver) return complete(client, -1, EFAULT), true;
    auto* answer = reinterpret_cast<usbdevfs_getdriver*>(driver->data);
    std::snprintf(answer->driver, sizeof answer->driver, "%s", "qo_sensor_driver");
    complete(client, 0, 0);
    return true;
  }
  if (request == USBDEVFS_IOCTL) {
    UMockdevIoctlData* command = resolve(arg, 0, sizeof(usbdevfs_ioctl));
    if (!command) return complete(client, -1, EFAULT), true;
    // USBDEVFS_IOCTL wraps a request to the interface's driver; anything but a disconnect, a
    // reconnect included, gets ENOTTY.
    if (reinterpret_cast<const usbdevfs_ioctl*>(command->data)->ioctl_code != USBDEVFS_DISCONNECT) {
      return complete(client, -1, ENOTTY), true;
    }
    bus.note("DISCONNECT");
    if (const int error = failing("DISCONNECT")) return complete(client, -1, error), true;
    // Tests and unbinds in one step, so a second DISCONNECT finds no driver and gets ENODATA.
    if (!node->driver_bound.exchange(false)) return complete(client, -1, ENODATA), true;
    complete(client, 0, 0);
    return true;
  }
  if (request == USBDEVFS_SUBMITURB) {
    // Taken before the sensor sees any bytes, so that a counter reading they cause does not come
    // before its submit time.
    const Instant at = node->sensor->bus().clock().now();
    UMockdevIoctlData* data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!data) return complete(client, -1, EFAULT), true;
    const auto* urb = reinterpret_cast<const usbdevfs_urb*>(data->data);
    auto entry = std::make_unique<Urb>();
    entry->client = client;
    g_object_ref(client);
    entry->data = data;
    g_object_ref(data);
    const std::size_t length = urb->buffer_length > 0 ? static_cast<std::size_t>(urb->buffer_length) : 0;
    // Follows the pointer stored in the client's usbdevfs_urb; a zero or negative length leaves
    // the buffer null.
    entry->buffer = length ? resolve(data, offsetof(usbdevfs_urb, buffer), length) : nullptr;
    entry->in = (urb->endpoint & 0x80) != 0;
    // A control URB too short for its setup packet matches none of the branches and ends with
    // EINVAL.
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && entry->buffer && length >= 8) {
      bus.note("SUBMITURB control");
      // The data stage follows the setup packet in the same buffer.
      entry->offset = 8;
      entry->done = true;
      const bool string_request = entry->buffer->data[1] == 0x06 && entry->buffer->data[3] == 0x03;
      if (string_request && failing("string descriptor")) {
        entry->status = -EPIPE;  // stalled, as a device refusing the request
      } else if (auto answer = control_answer(*node->sensor, entry->buffer->data)) {
        entry->bytes = std::move(*answer);
        entry->actual = entry->bytes.size();
      } else {
        entry->status = -EPIPE;
      }
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && !entry->in) {
      bus.note(fmt::format("SUBMITURB bulk 0x{:02x}", urb->endpoint));
      std::span<const std::uint8_t> bytes;
      if (entry->buffer) bytes = {entry->buffer->data, length};
      // The sensor returns its whole list, so the count before the write marks where the new
      // readings start: 3 before and 5 after leaves the last two. The min() below keeps subspan
      // within range should the list have become shorter.
      const std::size_t readings_before = node->sensor->counter_readings().size();
      const auto written = node->sensor->bulk_out(bytes);
      // A missing device fails the submit itself and nothing is queued; other link errors show up
      // as the status of the reaped URB.
      if (written.status == UsbStatus::NoDevice) {
        g_object_unref(entry->data);
        return complete(client, -1, ENODEV), true;
      }
      const std::vector<Instant> readings = node->sensor->counter_readings();
      {
        std::lock_guard lock(node->mutex);
        node->note_bulk_submit(at, std::span(readings).subspan(std::min(readings_before, readings.size())));
      }
      entry->bulk = true;
      entry->done = true;
      entry->status = urb_status_of(written.status);
      entry->actual = written.written;
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
      bus.note(fmt::format("SUBMITURB bulk 0x{:02x}", urb->endpoint));
      // Nothing is read from the sensor yet; the URB stays pending until a reap finds bytes for
      // it.
      entry->bulk = true;
      std::lock_guard lock(node->mutex);
      node->note_bulk_submit(at, {});
    } else {
      g_object_unref(entry->data);
      return complete(client, -1, EINVAL), true;
    }
    {
      std::lock_guard lock(node->mutex);
      node->urbs.push_back(std::move(entry));
    }
    complete(client, 0, 0);
    return true;
  }
  if (request == USBDEVFS_CLEAR_HALT) {
    UMockdevIoctlData* endpoint = resolve(arg, 0, sizeof(unsigned int));
    if (!endpoint) return complete(client, -1, EFAULT), true;
    unsigned int address = 0;
    std::memcpy(&address, endpoint->data, sizeof address);
    bus.note(fmt::format("CLEAR_HALT 0x{:02x}", address));
    node->sensor->clear_halt(static_cast<std::uint8_t>(address));
    complete(client, 0, 0);
    return true;
  }
  if (request == USBDEVFS_DISCARDURB) {
    // The argument is the URB's own address.
    UMockdevIoctlData* target = resolve(arg, 0, sizeof(usbdevfs_urb));
    // A null target gives address 0, which leads to EINVAL below unless a URB matches.
    const gulong address = target ? target->client_addr : 0;
    bus.note("DISCARDURB");
    const Instant at = node->sensor->bus().clock().now();
    std::lock_guard lock(node->mutex);
    for (auto& urb : node->urbs) {
      // The file has to match as well, since two processes can use the same address for different
      // URBs.
      if (urb->client != client || urb->data->client_addr != address) continue;
      if (urb->bulk) node->last_bulk_request = at;
      // Already finished, so there is nothing to cancel; the URB stays queued and its result can
      // still be reaped.
      if (urb->done) return complete(client, -1, EINVAL), true;
      urb->done = true;
      urb->status = -ENOENT;
      urb->actual = urb->bytes.size();  // what had arrived stays
      return complete(client, 0, 0), true;
    }
    complete(client, -1, EINVAL);
    return true;
  }
  // Both kinds take the same path and neither waits: with nothing finished, REAPURB also gets
  // EAGAIN.
  if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
    const Instant at = node->sensor->bus().clock().now();
    std::unique_ptr<Urb> finished;
    {
      std::lock_guard lock(node->mutex);
      if (node->gone) {
        for (auto& urb : node->urbs) {
          if (urb->done) continue;
          urb->done = true;
          urb->status = -ESHUTDOWN;
        }
      }
      // The file's oldest pending IN takes what the sensor has ready now; a reap hands
      // back only the file's own URBs, as usbfs keeps them per file.
      for (auto& urb : node->urbs) {
        if (urb->done || !urb->in || urb->client != client) continue;
        const std::size_t room = urb->buffer ? static_cast<std::size_t>(urb->buffer->data_len) : 0;
        // Asks for the space that is left: with room for 64 and 40 collected, 24 bytes. The min()
        // keeps the unsigned subtraction from wrapping.
        auto ready = node->sensor->bulk_in(room - std::min(room, urb->bytes.size()));
        if (ready.status != UsbStatus::Ok) {
          urb->done = true;
          urb->status = urb_status_of(ready.status);
          if (ready.status == UsbStatus::Stall) {
            // A stall ends the transfer after the bytes it carried; they are handed back.
            urb->bytes.insert(urb->bytes.end(), ready.bytes.begin(), ready.bytes.end());
          } else {
            urb->bytes.clear();  // a failed transfer hands back nothing
          }
          urb->actual = urb->bytes.size();
        } else if (ready.zero_length_packet) {
          // A zero-length packet ends the transfer early, with whatever earlier reaps collected.
          urb->done = true;
          urb->actual = urb->bytes.size();
        } else if (node->whole_transfers) {
          urb->bytes.insert(urb->bytes.end(), ready.bytes.begin(), ready.bytes.end());
          urb->actual = urb->bytes.size();
          // With room for 512 and 200, 200 and 112 bytes arriving, the third reap finishes the
          // URB; until then it stays pending.
          urb->done = urb->bytes.size() >= room;
        } else if (!ready.bytes.empty()) {
          urb->done = true;
          urb->actual = ready.bytes.size();
          urb->bytes = std::move(ready.bytes);
        }
        // Only the oldest pending IN is fed in one reap, so a later URB cannot take bytes that
        // belong before its own.
        break;
      }
      for (auto it = node->urbs.begin(); it != node->urbs.end(); ++it) {
        if (!(*it)->done || (*it)->client != client) continue;
        // The oldest finished URB goes first, which need not be the one just fed: an earlier OUT
        // comes before it. The erase invalidates the iterator, hence the break.
        finished = std::move(*it);
        node->urbs.erase(it);
        break;
      }
      if (finished && finished->bulk) node->note_bulk_reap(at, *finished);
    }
    // A gone node first hands out its remaining URBs, one per reap, and reports ENODEV once none
    // is left for this file.
    if (!finished) return complete(client, -1, node->gone ? ENODEV : EAGAIN), true;
    auto* urb = reinterpret_cast<usbdevfs_urb*>(finished->data->data);
    urb->status = finished->status;
    urb->actual_length = static_cast<int>(finished->actual);
    if (finished->buffer && !finished->bytes.empty()) {
      const std::size_t room = static_cast<std::size_t>(finished->buffer->data_len);
      // Clips to the buffer: 72 bytes with offset 8 leave room for 64 bytes of data.
      const std::size_t n = std::min(finished->bytes.size(), room - std::min(room, finished->offset));
      std::memcpy(finished->buffer->data + finished->offset, finished->bytes.data(), n);
    }
    UMockdevIoctlData* slot = resolve(arg, 0, sizeof(void*));
    if (!slot) {
      g_object_unref(finished->data);
      return complete(client, -1, EFAULT), true;
    }
    // The client gets back the address of its own usbdevfs_urb, by which it recognises the
    // transfer. The reference is dropped only afterwards, as the call still needs the object.
    umockdev_ioctl_data_set_ptr(slot, 0, finished->data);
    g_object_unref(finished->data);
    complete(client, 0, 0);
    return true;
  }
  // Requests not handled above, such as USBDEVFS_RESET, end here.
  complete(client, -1, ENOTTY);
  return true;
}

}  // namespace vesk_test::umockdev
