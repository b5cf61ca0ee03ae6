/*
 * Checks how a sensor identity is completed, with captured log lines as evidence of the path
 * taken. A pending identity and its copies share one cell that can be filled once. Setting facts
 * on one copy fills the cell, and updating another copy moves the facts from the cell into its own
 * fields.
 */
#include "backend/sensor.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"

namespace {

using vesk_core::logger::Level;
using vesk_core::util::debug_string;
using vesk_core::backend::SensorId;
using vesk_core::wire::SensorTransport;

// The path, transport and USB ids equal those of pending_id(), so the result is accepted as its
// completion unless a test changes them.
SensorId complete_id(std::string serial) {
  SensorId id;
  id.instance_id = "\\\\?\\usb#vid_06ec&pid_0001#1#{x}";
  id.transport = SensorTransport::UsbTindrake;
  id.product_name = "QO-KOR";
  id.device_number = 2;
  id.serial_number = std::move(serial);
  id.vendor_id = 0x06EC;
  id.product_id = 0x0001;
  return id;
}

SensorId pending_id() {
  return SensorId::pending("\\\\?\\usb#vid_06ec&pid_0001#1#{x}", SensorTransport::UsbTindrake,
                           0x06EC, 0x0001);
}

TEST(SensorId, DebugTextOfCompleteAndPendingIdentities) {
  // Each backslash of the path is printed doubled, and the USB ids are printed in decimal: 0x06EC
  // is 6 * 256 + 236 = 1772.
  EXPECT_EQ(debug_string(complete_id("QO-KOR-1")),
            R"(SensorId { instance_id: "\\\\?\\usb#vid_06ec&pid_0001#1#{x}", transport: UsbTindrake, )"
            R"(product_name: "QO-KOR", device_number: 2, serial_number: "QO-KOR-1", vendor_id: 1772, )"
            R"(product_id: 1, incomplete: None })");
  const std::string pending = debug_string(pending_id());
  EXPECT_NE(pending.find("incomplete: Some(PendingIdentity(<uninit>)) }"), std::string::npos) << pending;
}

TEST(SensorId, UpdateOfCompleteIdentityChangesNothing) {
  vesk_test::LogCapture logs;
  SensorId id = complete_id("A");
  id.update_sensor_info();
  EXPECT_EQ(id.serial_number, "A");
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"TRACE No new sensor info for: " + id.instance_id}));
}

TEST(SensorId, SetFillsTheSharedCellForEveryCopy) {
  vesk_test::LogCapture logs;
  SensorId transport_copy = pending_id();
  SensorId backend_copy = transport_copy;
  ASSERT_TRUE(backend_copy.is_incomplete());

  transport_copy.set_sensor_info(complete_id("QO-KOR-7"));
  EXPECT_FALSE(transport_copy.incomplete);
  EXPECT_EQ(transport_copy.serial_number, "QO-KOR-7");
  // is_incomplete() looks into the shared cell, so it turns false here before this copy's own
  // fields are brought up to date below.
  EXPECT_FALSE(backend_copy.is_incomplete()) << "the shared cell is filled";

  backend_copy.update_sensor_info();
  EXPECT_EQ(backend_copy.serial_number, "QO-KOR-7");
  EXPECT_EQ(backend_copy.device_number, 2u);
  EXPECT_FALSE(backend_copy.incomplete);
  EXPECT_TRUE(logs.contains(Level::Debug, "Updating sensor info for: " + backend_copy.instance_id));
}

TEST(SensorId, SecondSetKeepsTheFirstFacts) {
  vesk_test::LogCapture logs;
  SensorId first = pending_id();
  SensorId second = first;
  first.set_sensor_info(complete_id("FIRST"));
  // The store loses because the cell is full. The refused facts go to the error log, and second
  // takes over what the cell holds.
  second.set_sensor_info(complete_id("OTHER"));
  EXPECT_EQ(second.serial_number, "FIRST");
  const auto errors = logs.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(errors[0].rfind("SensorId contents already set ('UniqueId { product_name: \"QO-KOR\", "
                            "device_number: 2, serial_number: \"OTHER\" }') for: SensorId {", 0),
            0u)
      << errors[0];

  logs.clear();
  // second is complete by now and has no cell left to fill, so the call ends in a different error
  // than before.
  second.set_sensor_info(complete_id("AGAIN"));
  EXPECT_EQ(second.serial_number, "FIRST");
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"Incomplete sensor info given: " + debug_string(complete_id("AGAIN"))}));
}

TEST(SensorId, MismatchedUsbIdsAreRefused) {
  vesk_test::LogCapture logs;
  SensorId id = pending_id();
  SensorId other = complete_id("X");
  // One differing USB id is enough for a refusal.
  other.product_id = 2;
  id.set_sensor_info(other);
  EXPECT_TRUE(id.is_incomplete());
  // id is printed after the call and still matches the logged text, because a refusal leaves it
  // unchanged.
  EXPECT_EQ(logs.messages(Level::Error),
            (std::vector<std::string>{"Attempt to set incorrect sensor info, orig: " + debug_string(id) +
                                      ", other: " + debug_string(other)}));
  EXPECT_EQ(logs.messages(Level::Info),
            (std::vector<std::string>{"Sensor-update request ignored. orig " + debug_string(id)}));
}

TEST(SensorId, IncompleteOtherIsRefused) {
  vesk_test::LogCapture logs;
  SensorId id = pending_id();
  // The USB ids match here; the refusal comes from the other identity having no facts to give.
  id.set_sensor_info(pending_id());
  EXPECT_TRUE(id.is_incomplete());
  EXPECT_EQ(logs.messages(Level::Error).size(), 1u);
}

TEST(PendingIdentity, ExactlyOneConcurrentStoreWins) {
  vesk_core::backend::PendingIdentity cell;
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run. cell and wins are
    // captured by reference, which holds because all threads are joined before either is read or
    // destroyed.
    threads.emplace_back([&, i] {
      if (cell.try_store({"P", static_cast<std::uint32_t>(i), "S"})) ++wins;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
}

}  // namespace
