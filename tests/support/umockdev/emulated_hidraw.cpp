#include "support/umockdev/emulated_hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <umockdev.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "clocks/real_clock.h"
#include "util/clock.h"
#include "wire/zerezedi/usb_ids.h"

namespace vesk_test::umockdev {

namespace {

// The buffer the HID transport reads every input report into.
constexpr std::size_t kReaderBuffer = 65;

// A vendor collection with one 64-byte input and one 64-byte output report, no ids.
constexpr unsigned char kReportDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF,
                                               0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40,
                                               0x09, 0x01, 0x91, 0x02, 0xC0};

std::string hex4(int value) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 15];
  return out;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// The sysfs chain of sensor `index`: USB device, interface, HID device, hidraw node.
struct SysfsPaths {
  std::string usb_device;
  std::string usb_interface;
  std::string hid_device;
  std::string hidraw;
};

SysfsPaths paths_of(int index, int bus) {
  const std::string port = std::to_string(bus) + "-" + std::to_string(index + 1);
  const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + port;
  const std::string interface = usb + "/" + port + ":1.0";
  const std::string hid = interface + "/0003:08F7:0010." + hex4(index + 1);
  return {usb, interface, hid, hid + "/hidraw/hidraw" + std::to_string(index)};
}

std::string sysfs_description(int index, int bus) {
  const SysfsPaths p = paths_of(index, bus);
  const std::string bus_number = std::to_string(bus);
  const std::string bus3 = std::string(bus < 10 ? "00" : bus < 100 ? "0" : "") + bus_number;
  const std::string devnum = std::to_string(index + 2);
  const std::string n = std::to_string(index);
  const std::string serial = "SIM000" + std::to_string(index + 1);
  std::string s;
  s += "P: " + p.usb_device + "\n"
       "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=" + bus3 + "\nE: DEVNUM=" + devnum + "\n"
       "A: idVendor=08f7\nA: idProduct=0010\nA: bcdDevice=0100\nA: manufacturer=Ze Rezedi\n"
       "A: product=ZRX sensor\nA: serial=" + serial + "\nA: busnum=" + bus_number + "\nA: devnum=" + devnum +
       "\nA: speed=12\n\n";
  s += "P: " + p.usb_interface + "\n"
       "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\nA: bInterfaceClass=03\n\n";
  s += "P: " + p.hid_device + "\n"
       "E: SUBSYSTEM=hid\nE: HID_ID=0003:000008F7:00000010\nE: HID_NAME=Ze Rezedi ZRX sensor\n"
       "E: HID_UNIQ=" + serial + "\nE: HID_PHYS=usb-0000:00:14.0-" + std::to_string(index + 1) + "/input0\n"
       "H: report_descriptor=" + hex(kReportDescriptor, sizeof kReportDescriptor) + "\n\n";
  s += "P: " + p.hidraw + "\n"
       "N: hidraw" + n + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw" + n + "\nA: dev=247:" + n + "\n";
  return s;
}

// Copies `value` into the client memory the ioctl's pointer argument names.
template <class T>
bool answer(UMockdevIoctlClient* client, const T& value) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  GError* error = nullptr;
  UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), &error);
  if (data == nullptr) {
    if (error) g_error_free(error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return true;
  }
  std::memcpy(data->data, &value, sizeof(T));
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

}  // namespace

bool EmulatedHidraw::available() {
  const char* preload = getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

EmulatedHidraw::EmulatedHidraw(simulators::ZrSimulatorConfig config, int index, _UMockdevTestbed* testbed, int bus)
    : devnode_("/dev/hidraw" + std::to_string(index)),
      simulator_(std::make_unique<simulators::ZrSimulator>(vesk_core::clocks::real_clock(), std::move(config))) {
  testbed_ = testbed != nullptr ? static_cast<UMockdevTestbed*>(g_object_ref(testbed)) : umockdev_testbed_new();
  handler_ = umockdev_ioctl_base_new();
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&EmulatedHidraw::handle_ioctl), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(&EmulatedHidraw::handle_write), this);
  // Before the device exists, or a client opening it first gets the default handler.
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), handler_, &error)) {
    std::string text = error ? error->message : "attach_ioctl failed";
    if (error) g_error_free(error);
    throw std::runtime_error(text);
  }
  if (!umockdev_testbed_add_from_string(testbed_, sysfs_description(index, bus).c_str(), &error)) {
    std::string text = error ? error->message : "add_from_string failed";
    if (error) g_error_free(error);
    throw std::runtime_error(text);
  }
  const SysfsPaths p = paths_of(index, bus);
  for (const std::string* path : {&p.usb_device, &p.usb_interface, &p.hid_device, &p.hidraw}) {
    syspaths_.push_back("/sys" + *path);
  }
  master_fd_ = umockdev_testbed_get_dev_fd(testbed_, devnode_.c_str());
  if (master_fd_ < 0) throw std::runtime_error("no emulated hidraw node");
  // Our own view of the client's side: binary-clean, and how much it has not read yet.
  if (const char* name = ptsname(master_fd_)) slave_fd_ = ::open(name, O_RDWR | O_NOCTTY);
  if (slave_fd_ >= 0) {
    termios raw{};
    if (tcgetattr(slave_fd_, &raw) == 0) {
      cfmakeraw(&raw);
      tcsetattr(slave_fd_, TCSANOW, &raw);
    }
  }
  feeder_ = std::thread([this] { feed_reports(); });
}

EmulatedHidraw::~EmulatedHidraw() {
  stop_ = true;
  if (feeder_.joinable()) feeder_.join();
  if (slave_fd_ >= 0) ::close(slave_fd_);
  // A shared bus lives on without this sensor.
  umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), nullptr);
  if (!unplugged_) remove_from_sysfs();
  if (testbed_) g_object_unref(testbed_);
  if (handler_) g_object_unref(handler_);
}

void EmulatedHidraw::unplug() {
  unplugged_ = true;
  // A removed node has nothing more to read; our view of the reading side goes, as the
  // emulation keeps track of few open nodes in a process.
  stop_ = true;
  if (feeder_.joinable()) feeder_.join();
  if (slave_fd_ >= 0) ::close(slave_fd_);
  slave_fd_ = -1;
  simulator_->unplug();
  remove_from_sysfs();
}

void EmulatedHidraw::remove_from_sysfs() {
  // The node first, as the kernel removes them.
  for (auto path = syspaths_.rbegin(); path != syspaths_.rend(); ++path) {
    umockdev_testbed_uevent(testbed_, path->c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, path->c_str());
  }
}

int EmulatedHidraw::handle_ioctl(_UMockdevIoctlBase*, void* raw_client, EmulatedHidraw* self) {
  auto* client = static_cast<UMockdevIoctlClient*>(raw_client);
  if (self->unplugged_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  if (request == HIDIOCGRDESCSIZE) return answer(client, static_cast<int>(sizeof kReportDescriptor));
  if (request == HIDIOCGRDESC) {
    hidraw_report_descriptor descriptor{};
    descriptor.size = sizeof kReportDescriptor;
    std::memcpy(descriptor.value, kReportDescriptor, sizeof kReportDescriptor);
    return answer(client, descriptor);
  }
  if (request == HIDIOCGRAWINFO) {
    hidraw_devinfo info{};
    info.bustype = 3;  // BUS_USB
    info.vendor = static_cast<__s16>(vesk_core::wire::zerezedi::kZeRezediVendorId);
    info.product = static_cast<__s16>(vesk_core::wire::zerezedi::kZeRezediProductId);
    return answer(client, info);
  }
  umockdev_ioctl_client_complete(client, -1, ENOTTY);
  return true;
}

int EmulatedHidraw::handle_write(_UMockdevIoctlBase*, void* raw_client, EmulatedHidraw* self) {
  auto* client = static_cast<UMockdevIoctlClient*>(raw_client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  if (self->unplugged_) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  switch (self->simulator_->write_report(std::span<const std::uint8_t>(arg->data, static_cast<std::size_t>(arg->data_len)))) {
    case simulators::ZrWrite::Taken: umockdev_ioctl_client_complete(client, arg->data_len, 0); break;
    case simulators::ZrWrite::Unplugged: umockdev_ioctl_client_complete(client, -1, ENODEV); break;
    case simulators::ZrWrite::LinkError: umockdev_ioctl_client_complete(client, -1, EIO); break;
  }
  return true;
}

void EmulatedHidraw::feed_reports() {
  using namespace std::chrono_literals;
  // Whole reports waiting in the node, as in the kernel's queue: a read takes the next
  // at once. They count against the host's 64.
  constexpr int kReportsAhead = 16;
  bool short_in_node = false;
  std::optional<std::vector<std::uint8_t>> held;
  while (!stop_) {
    int unread = 0;
    if (slave_fd_ < 0 || ioctl(slave_fd_, FIONREAD, &unread) != 0) unread = 0;
    const int in_node = (unread + static_cast<int>(kReaderBuffer) - 1) / static_cast<int>(kReaderBuffer);
    simulator_->set_reports_held_by_host(static_cast<std::size_t>(in_node) + (held ? 1 : 0));
    if (unread == 0) short_in_node = false;
    if (short_in_node || in_node >= kReportsAhead) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    if (!held && !unplugged_) held = simulator_->next_report();
    if (!held) {
      std::this_thread::sleep_for(500us);
      continue;
    }
    // The node is a byte stream, not a report queue: a report padded to the reader's
    // 65-byte buffer is read whole and alone even when more are waiting. A short report
    // of a fault knob stands alone in the node, or a read would join it to the next.
    const bool whole = held->size() == simulators::kZrReportSize;
    if (!whole && unread > 0) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    std::vector<std::uint8_t> report = std::move(*held);
    held.reset();
    if (whole) report.resize(kReaderBuffer, 0);
    std::size_t done = 0;
    while (done < report.size() && !stop_) {
      const ssize_t n = ::write(master_fd_, report.data() + done, report.size() - done);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (whole) continue;
    short_in_node = true;
    // The node passes written bytes on a moment later; until they show on the reading
    // side the check above could not tell that the short report is still unread.
    for (int i = 0; i < 200 && !stop_ && slave_fd_ >= 0; ++i) {
      int pending = 0;
      if (ioctl(slave_fd_, FIONREAD, &pending) != 0 || pending > 0) break;
      std::this_thread::sleep_for(100us);
    }
  }
}

}  // namespace vesk_test::umockdev
