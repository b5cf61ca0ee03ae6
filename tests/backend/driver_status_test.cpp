/*
 * Checks how the sensor's driver state is detected, remembered and shown to the user. DriverStatus
 * asks a device access object about an installed udev rule and an accessible device, and keeps the
 * answer; the first tests fake that object, while the last ones run the system implementation on a
 * temporary folder tree. The UI tests cover the step from a state to an event. Installed is a
 * final answer for detection, which shapes how the tests must be set up.
 */
#include "backend/driver_status.h"

#include <gtest/gtest.h>

#include "support/fake_ui_events.h"
#include "support/fake_usb_device_access.h"
#include "support/log_capture.h"
#include "support/temp_folder.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::backend;
using wire::DriverInstallState;
using wire::qo::kQoProductId;
using wire::qo::kQoVendorId;
using vesk_core::logger::Level;

// In the cases from major 10 up the build decides, with the border at 22000: 10 with 21999 gives
// 10, 10 with 22000 gives 11, and even 11 with 21999 gives 10. Major 6 stays 6.
TEST(WindowsVersion, FollowsMajorVersionAndBuild) {
  struct Case {
    std::uint32_t major, build, version;
  } cases[] = {{6, 9600, 6}, {10, 21999, 10}, {10, 22000, 11}, {11, 21999, 10}, {11, 22631, 11}};
  for (const auto& c : cases) EXPECT_EQ(windows_version_from(c.major, c.build), c.version) << c.major << "." << c.build;
}

TEST(DriverStatus, IsNotCheckedAndVersionZeroBeforeAnyDetection) {
  DriverStatus status;
  EXPECT_EQ(status.driver_install_state(), DriverInstallState::NotChecked);
  EXPECT_EQ(status.windows_version(), 0u);
}

TEST(DriverStatus, DetectionStoresWhatItFinds) {
  struct Case {
    bool rule, device;
    DriverInstallState expected;
  } cases[] = {
      {false, false, DriverInstallState::NotInstalled},
      {true, false, DriverInstallState::Installed},
      {false, true, DriverInstallState::Installed},
  };
  for (const auto& c : cases) {
    // A new object for each case, because an Installed result would stick and hide what the next
    // case finds.
    DriverStatus status;
    vesk_test::FakeUsbDeviceAccess access;
    access.rule_installed = c.rule;
    access.device_accessible = c.device;
    // Either the rule or an accessible device is enough for Installed.
    EXPECT_EQ(status.detect_driver_installed(access), c.expected);
    EXPECT_EQ(status.driver_install_state(), c.expected);
    EXPECT_EQ(status.windows_version(), 0u);
  }
  vesk_test::FakeUsbDeviceAccess access;
  DriverStatus status;
  (void)status.detect_driver_installed(access);
  EXPECT_EQ(access.asked_rule, "70-vesk-qo-sensor.rules");
}

TEST(DriverStatus, OnceInstalledItStaysSoWithoutLookingAgain) {
  DriverStatus status;
  vesk_test::FakeUsbDeviceAccess access;
  EXPECT_EQ(status.detect_driver_installed(access), DriverInstallState::NotInstalled);
  // A sensor showed up: the backend marks the driver installed.
  status.set_driver_install_state(DriverInstallState::Installed);
  // The fake still finds neither rule nor device, so the Installed below can only come from the
  // stored state, and the unchanged count proves that nothing was asked.
  const int asked = access.questions;
  EXPECT_EQ(status.detect_driver_installed(access), DriverInstallState::Installed);
  EXPECT_EQ(access.questions, asked);
}

TEST(DriverStatus, ProcessWideFunctionsShareOneState) {
  EXPECT_EQ(&driver_status(), &driver_status());
  // Nothing resets the shared state, so it remains Installed for whatever runs later in this
  // process.
  set_driver_install_state(DriverInstallState::Installed);
  EXPECT_EQ(driver_install_state(), DriverInstallState::Installed);
  vesk_test::FakeUsbDeviceAccess access;
  EXPECT_EQ(detect_driver_installed(access), DriverInstallState::Installed);
  EXPECT_EQ(windows_version(), 0u);
}

TEST(DriverStatusToUi, ShowsOrClearsTheDriverProblem) {
  vesk_test::FakeUiEvents tray;
  // Four posts give two events: NotInstalled raises the problem, Installed resolves it, and
  // NotChecked and NotRequired send nothing.
  post_driver_status_to_ui(tray.proxy(), DriverInstallState::NotInstalled);
  post_driver_status_to_ui(tray.proxy(), DriverInstallState::NotChecked);
  post_driver_status_to_ui(tray.proxy(), DriverInstallState::NotRequired);
  post_driver_status_to_ui(tray.proxy(), DriverInstallState::Installed);
  EXPECT_EQ(tray.events(), (std::vector<UiEvent>{UiEvent::HandlerError(UiErrorKind::TindrakeDriverRequired),
                                                 UiEvent::HandlerErrorResolved(UiErrorKind::TindrakeDriverRequired)}));
}

TEST(DriverStatusToUi, AFailedPostIsLogged) {
  vesk_test::LogCapture logs;
  vesk_test::FakeUiEvents tray;
  // With the receiving side closed the post cannot be delivered. The caller gets no error from it;
  // the log line is the only trace, and it names the lost event.
  tray.close();
  post_driver_status_to_ui(tray.proxy(), DriverInstallState::NotInstalled);
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>{"Failed to send event to UI: EventLoopClosed(HandlerError(TindrakeDriverRequired))"});
  EXPECT_EQ(logs.records().at(0).target, "vesk_core::server::command_handler");
}

// The system checks, on a folder tree laid out like the system's.
class SystemUsbAccess : public ::testing::Test {
 protected:
  // Builds a new access object on each call over the current test's tree, so files written between
  // two calls are seen by the second.
  platform::SystemUsbDeviceAccess access() const {
    platform::UsbSystemPaths paths;
    paths.rule_folders = {root.path() / "etc-rules", root.path() / "lib-rules"};
    paths.sysfs_devices = root.path() / "sys";
    paths.device_nodes = root.path() / "dev";
    return platform::SystemUsbDeviceAccess(paths);
  }
  // Writes the four sysfs attributes, each ending in a newline, but no device node. A device
  // attached this way is therefore listed but not accessible until the test adds its node.
  void attach(const std::string& name, std::string_view vendor, std::string_view product, int bus, int address) {
    root.write_file("sys/" + name + "/idVendor", std::string(vendor) + "\n");
    root.write_file("sys/" + name + "/idProduct", std::string(product) + "\n");
    root.write_file("sys/" + name + "/busnum", std::to_string(bus) + "\n");
    root.write_file("sys/" + name + "/devnum", std::to_string(address) + "\n");
  }
  vesk_test::TempFolder root;
};

TEST_F(SystemUsbAccess, FindsTheRuleInAnyRuleFolder) {
  EXPECT_FALSE(access().udev_rule_installed(kQoUdevRuleFile));
  // Placed in the second folder only, so the search has to go on past the first, where the rule is
  // missing.
  root.write_file("lib-rules/70-vesk-qo-sensor.rules", "rule");
  EXPECT_TRUE(access().udev_rule_installed(kQoUdevRuleFile));
}

TEST_F(SystemUsbAccess, FindsAnAttachedSensorWithAnOpenNode) {
  attach("1-1", "1d6b", "0002", 1, 1);
  // This is the matching sensor. Its node path comes from bus and address, each padded to three
  // digits: bus 1 and address 5 give dev/001/005.
  attach("1-2", "06ec", "0001", 1, 5);
  EXPECT_FALSE(access().attached_device_accessible(kQoVendorId, kQoProductId));  // no node
  // Belongs to 1-1 at address 1, whose ids do not match, so an open node alone is not enough.
  root.write_file("dev/001/001");
  EXPECT_FALSE(access().attached_device_accessible(kQoVendorId, kQoProductId));  // another device's node
  root.write_file("dev/001/005");
  EXPECT_TRUE(access().attached_device_accessible(kQoVendorId, kQoProductId));
}

TEST_F(SystemUsbAccess, AMissingDeviceTreeMeansNoDevice) {
  // Nothing was attached, so the sys folder does not exist; the answer is a plain false, not an
  // error.
  EXPECT_FALSE(access().attached_device_accessible(kQoVendorId, kQoProductId));
}

}  // namespace
