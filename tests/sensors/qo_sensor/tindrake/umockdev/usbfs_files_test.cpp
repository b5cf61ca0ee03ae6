// The files of an emulated Qo sensor's usbfs node, at the level of its requests: whose
// transfers take the sensor's bytes, and whose a reap hands back.
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/umockdev/emulated_qo_bus.h"

namespace {

using namespace std::chrono_literals;
using vesk_test::simulators::QoSensorConfig;
using vesk_test::simulators::SimulatedQoSensor;
using vesk_test::umockdev::EmulatedQoBus;

// One open file of the node, driven by raw usbfs requests.
struct UsbfsFile {
  explicit UsbfsFile(const SimulatedQoSensor& sensor)
      : fd(::open(fmt::format("/dev/bus/usb/{:03}/{:03}", sensor.bus_number(), sensor.device_address()).c_str(),
                  O_RDWR)) {}
  UsbfsFile(const UsbfsFile&) = delete;
  UsbfsFile& operator=(const UsbfsFile&) = delete;
  ~UsbfsFile() {
    if (fd >= 0) ::close(fd);
  }

  bool claim() {
    unsigned int interface = 0;
    return ::ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface) == 0;
  }
  bool submit(usbdevfs_urb& urb, unsigned char endpoint, void* buffer, int length) {
    urb = {};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = endpoint;
    urb.buffer = buffer;
    urb.buffer_length = length;
    return ::ioctl(fd, USBDEVFS_SUBMITURB, &urb) == 0;
  }
  // The next finished URB of this file; none within `limit`.
  usbdevfs_urb* reap(std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      void* finished = nullptr;
      if (::ioctl(fd, USBDEVFS_REAPURBNDELAY, &finished) == 0) return static_cast<usbdevfs_urb*>(finished);
      if (errno != EAGAIN) return nullptr;
      std::this_thread::sleep_for(1ms);
    }
    return nullptr;
  }

  int fd;
};

TEST(EmulatedUsbfsFiles, AFileStillSeenOpenKeepsNoTransferOnceAnotherFileClaimsTheInterface) {
  if (!EmulatedQoBus::available()) GTEST_SKIP() << "needs umockdev-wrapper";
  EmulatedQoBus bus;
  QoSensorConfig config;
  config.serial = "QO-KOR-000901";
  SimulatedQoSensor& sensor = bus.add_sensor(1, config);

  // A killed service's file, which umockdev may go on calling open: its read was
  // pending when the process died.
  UsbfsFile stale(sensor);
  ASSERT_GE(stale.fd, 0);
  ASSERT_TRUE(stale.claim());
  std::array<char, 512> stale_buffer{};
  usbdevfs_urb stale_read{};
  ASSERT_TRUE(stale.submit(stale_read, 0x81, stale_buffer.data(), static_cast<int>(stale_buffer.size())));

  // The next service's file.
  UsbfsFile next(sensor);
  ASSERT_GE(next.fd, 0);
  ASSERT_TRUE(next.claim());
  std::array<char, 512> buffer{};
  usbdevfs_urb read{};
  ASSERT_TRUE(next.submit(read, 0x81, buffer.data(), static_cast<int>(buffer.size())));
  std::string line = "?dev/serialnum\n";
  usbdevfs_urb write{};
  ASSERT_TRUE(next.submit(write, 0x02, line.data(), static_cast<int>(line.size())));

  // Every URB a reap hands back is the file's own, and its read carries the reply.
  for (int reaps = 0; reaps < 2; ++reaps) {
    usbdevfs_urb* finished = next.reap();
    ASSERT_NE(finished, nullptr) << "reap " << reaps;
    ASSERT_TRUE(finished == &read || finished == &write) << "another file's URB handed back at reap " << reaps;
  }
  EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(read.actual_length)), "=QO-KOR-000901\n");
  EXPECT_EQ(stale_buffer, (std::array<char, 512>{}));
}

}  // namespace
