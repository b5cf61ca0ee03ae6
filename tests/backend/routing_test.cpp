/*
 * Checks how messages travel from the backend to its sensors, and how scans add sensors to the
 * active list and drop them from it. Some tests call the routing and scanning functions directly
 * on the harness's backend, often with PlainSensors in place of sensor threads. The others queue
 * backend commands, run the backend loop and step in from a callback that gets the cycle number;
 * what one cycle queues is checked in a later one or after the run. Taking events also empties
 * them, so a test discards earlier ones before the step it wants to judge.
 */
#include <gtest/gtest.h>

#include "backend/routing.h"
#include "backend/scanning.h"
#include "backend_harness.h"
#include "log/record_pace.h"
#include "support/log_capture.h"
#include "wire/command.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::backend;
using namespace vesk_core::wire;
using namespace std::chrono_literals;
using vesk_core::logger::Level;
using vesk_test::BackendHarness;
using vesk_test::LogCapture;

// The loop ends with this error once its command channel is closed. Comparing against it shows
// that a run stopped because the test let it, and not through some other failure.
const VeskError kRoutingCommandsClosed = VeskError::BackendFailed("receiving on a closed channel");

// Active entries over plain channels, without threads: the test holds the far ends.
struct PlainSensors {
  // Indexed in the order of the add calls: after adding a, b, c and d, inboxes[1] belongs to b.
  // Assigning an empty receiver to an element drops the real one, and sends to that sensor then
  // fail as if its thread had ended.
  std::vector<util::Receiver<SensorMessage>> inboxes;
  // Kept so that the sending end of each response channel lives as long as this struct and the
  // backend's receiver does not find its channel closed.
  std::vector<util::Sender<SensorResponse>> outboxes;

  // Registers the sensor as active directly, with no scan and no device opened. The serial number
  // is derived from the id, "a" giving "SN-a", so a test can tell a match by serial from a match
  // by instance id.
  void add(VeskBackend& backend, const std::string& id) {
    auto [commands_tx, commands_rx] = util::channel<SensorMessage>();
    auto [responses_tx, responses_rx] = util::channel<SensorResponse>();
    SensorId sensor;
    sensor.instance_id = id;
    sensor.serial_number = "SN-" + id;
    backend.sensors.register_active(
        ActiveSensor{std::move(commands_tx), std::move(responses_rx), sensor, backend.clock().now(), 0, std::nullopt, StartedBy::ConnectionPass});
    // The backend now owns the sending end for commands and the receiving end for responses; the
    // opposite ends stay here.
    inboxes.push_back(std::move(commands_rx));
    outboxes.push_back(std::move(responses_tx));
  }
  std::size_t queued(std::size_t i) const { return inboxes[i].size(); }
};

// A dead thread does not keep the message from the live ones after it (a StartSampling
// or StopSampling would otherwise miss them): the result names the first dead one.
TEST(BackendRouting, ForwardToSensorsReachesEveryLiveThreadPastADeadOne) {
  BackendHarness h;
  PlainSensors plain;
  for (const char* id : {"a", "b", "c", "d"}) plain.add(h.backend(), id);
  plain.inboxes[1] = {};  // b's and c's threads are gone
  plain.inboxes[2] = {};
  LogCapture logs;
  auto sent = forward_to_sensors(h.backend(), wire::Command{wire::command::StopSampling{}});
  // Both b and c fail, but the result has room for one error and keeps the first in list order.
  // The warnings checked below name both.
  EXPECT_EQ(sent.error(), VeskError::SensorHasDisconnected("b"));
  EXPECT_EQ(plain.queued(0), 1u);
  // d stands after both dead entries, so its queued message is what proves that the loop over the
  // sensors went on.
  EXPECT_EQ(plain.queued(3), 1u);
  // Its thread reports its own end: a failed send does not report it again.
  EXPECT_TRUE(h.take_disconnects().empty());
  EXPECT_EQ(logs.messages(Level::Warn), (std::vector<std::string>{"Received: 'sending on a closed channel', id: b",
                                                                   "Received: 'sending on a closed channel', id: c"}));
  EXPECT_EQ(forward_to_sensor(h.backend(), "b", sensor_message::StatusCheck{}).error(),
            VeskError::SensorHasDisconnected("b"));
}

TEST(BackendRouting, ACommandNamingASerialNoSensorHasIsWarnedOfAndStillForwarded) {
  namespace cmd = wire::command;
  BackendHarness h;
  PlainSensors plain;
  for (const char* id : {"a", "b"}) plain.add(h.backend(), id);
  // The unknown serials probe the edges of the warning. "SN-x\n" must appear with its newline
  // escaped, so the record stays on one line. The serial of 300 characters is cut to 200, followed
  // by its full length. "sn-a" differs from the known "SN-a" in case alone and still counts as
  // unknown. StopSampling names no serial and gives no warning.
  struct Case {
    std::string name;
    wire::Command command;
    std::vector<std::string> warns;
  } cases[] = {
      {"start, one unknown", cmd::StartSampling{{{"SN-a", 1000, {}, {}}, {"SN-x\n", 1000, {}, {}}}},
       {"No sensor has the serial number \"SN-x\\n\" named by StartSampling"}},
      {"start, all known", cmd::StartSampling{{{"SN-b", 1000, {}, {}}}}, {}},
      {"start, a long unknown one", cmd::StartSampling{{{std::string(300, 'x'), 1000, {}, {}}}},
       {"No sensor has the serial number \"" + std::string(200, 'x') +
        "\"... (300 bytes) named by StartSampling"}},
      {"configure unknown", cmd::ConfigureDevice{"sn-a", 1000, {}},
       {"No sensor has the serial number \"sn-a\" named by ConfigureDevice"}},
      {"configure known", cmd::ConfigureDevice{"SN-a", 1000, {}}, {}},
      {"stop names none", cmd::StopSampling{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_TRUE(forward_to_sensors(h.backend(), c.command));
    EXPECT_EQ(logs.messages(Level::Warn), c.warns);
    // Taking the message out also leaves the inbox empty for the next case; otherwise that case
    // would read this one's command.
    for (auto& inbox : plain.inboxes) {
      auto forwarded = inbox.try_recv();
      ASSERT_TRUE(forwarded);
      EXPECT_TRUE(*forwarded == SensorMessage(c.command));
    }
  }
}

// Any client may name thousands of serial numbers no sensor has: their records take at
// most 128 KiB of log lines a minute for all clients together, one line counts the rest
// once the minute is over, and the next minute's are written again.
TEST(BackendRouting, TheRecordsOfSerialsNoSensorHasArePacedAMinute) {
  namespace cmd = wire::command;
  BackendHarness h;
  const std::string serial(300, 'x');
  const std::string warn = "No sensor has the serial number \"" + std::string(200, 'x') +
                           "\"... (300 bytes) named by ConfigureDevice";
  // A record is charged for its text and for a fixed part of the line around it. The text here is
  // 274 bytes: 33 before the serial, 200 of the serial and 41 after it. The integer division drops
  // a last record that would fit only in part.
  const std::size_t per_minute = 128 * 1024 / (warn.size() + logger::kLineBytesBesideText);
  LogCapture logs;
  // Seven more than the minute's budget holds: each command is still forwarded with success, but
  // the last seven leave no record and are only counted.
  for (std::size_t i = 0; i < per_minute + 7; ++i) ASSERT_TRUE(forward_to_sensors(h.backend(), cmd::ConfigureDevice{serial, 1000, {}}));
  EXPECT_EQ(logs.messages(Level::Warn), std::vector<std::string>(per_minute, warn));
  // The minute is measured on the harness's clock, so the test moves it by hand: at 59s nothing
  // may be reported yet, and one more second completes the minute.
  h.clock.advance(59s);
  h.backend().unknown_serials.report_held_back(h.clock.now());
  EXPECT_EQ(logs.messages(Level::Warn).size(), per_minute) << "the minute is not over";
  h.clock.advance(1s);
  // Drops the first minute's records, so the final check sees just the summary and the first
  // record of the new minute.
  logs.clear();
  // Called before the next command, which fixes the order of the two expected lines: first the
  // count of 7, then the new warning.
  h.backend().unknown_serials.report_held_back(h.clock.now());
  ASSERT_TRUE(forward_to_sensors(h.backend(), cmd::ConfigureDevice{serial, 1000, {}}));
  EXPECT_EQ(logs.messages(Level::Warn),
            (std::vector<std::string>{"Suppressed 7 log records of serial numbers no sensor has", warn}));
}

// An id that is not in the active list is no error, unlike a listed sensor whose channel is
// closed. The check on all log lines means that not even a debug record is written.
TEST(BackendRouting, ForwardToAnUnknownSensorSucceedsSilently) {
  BackendHarness h;
  PlainSensors plain;
  plain.add(h.backend(), "a");
  LogCapture logs;
  EXPECT_TRUE(forward_to_sensor(h.backend(), "zz", sensor_message::StatusCheck{}));
  EXPECT_EQ(plain.queued(0), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(BackendRouting, DevicesInfoListsTheSensorsAndAsksEachLoggingALostOne) {
  BackendHarness h;
  EXPECT_TRUE(send_devices_info(h.backend()));
  auto events = h.take_events();
  ASSERT_EQ(events.size(), 1u);
  // With no sensors at all, a list is still sent, and it is empty.
  EXPECT_EQ(events[0], wire::ServerEvent::ok(wire::event::DevicesInfo{{}}));

  PlainSensors plain;
  for (const char* id : {"a", "b"}) plain.add(h.backend(), id);
  // The thread of a is gone, but its entry is still active. The list therefore names both sensors;
  // asking a for its info only logs a warning and neither fails the call nor reports a disconnect.
  plain.inboxes[0] = {};
  LogCapture logs;
  EXPECT_TRUE(send_devices_info(h.backend()));
  EXPECT_EQ(h.take_events(),
            std::vector<wire::ServerEvent>{wire::ServerEvent::ok(wire::event::DevicesInfo{{"a", "b"}})});
  EXPECT_EQ(plain.queued(1), 1u);
  EXPECT_TRUE(h.take_disconnects().empty());
  EXPECT_TRUE(logs.contains(Level::Warn, "Sensor has disconnected: a"));
  EXPECT_TRUE(logs.contains(Level::Debug, "Requested device-info for: b"));

  // Dropping the harness's end of the event channel makes the send of the list fail, and here that
  // failure is returned to the caller.
  h.events = {};
  EXPECT_EQ(send_devices_info(h.backend()).error(), VeskError::WebsocketError());
}

TEST(BackendRouting, ProcessDisconnectionRemovesTheSensorAndSendsTheList) {
  BackendHarness h;
  PlainSensors plain;
  for (const char* id : {"a", "b"}) plain.add(h.backend(), id);
  // Marked as vanished first, to check that the removal clears this mark along with the active
  // entry. A mark left behind would outlive its sensor.
  h.backend().sensors.mark_vanished(h.backend().sensors.active()[0].sensor_id);
  LogCapture logs;
  process_disconnection(h.backend(), "a");
  EXPECT_EQ(h.active_ids(), std::vector<std::string>{"b"});
  EXPECT_TRUE(h.backend().sensors.vanished().empty());
  EXPECT_EQ(h.take_events(),
            std::vector<wire::ServerEvent>{wire::ServerEvent::ok(wire::event::DevicesInfo{{"b"}})});
  // A second report for the same sensor finds no entry and must end in a warning, so a loss
  // noticed in two places does no harm.
  process_disconnection(h.backend(), "a");
  EXPECT_TRUE(logs.contains(Level::Warn, "Failed to remove device instance: 'a', already deleted?"));
}

TEST(BackendRouting, AFailedForwardToOneSensorRemovesIt) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  // The first cycle connects dev-1, so the callback can end its thread and then queue a forward to
  // it. That forward fails in the next cycle, and by the second callback the sensor must have left
  // the active list.
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      h.tindrake().sensor("dev-1")->vanish();
      h.send(backend_command::ForwardToSensor{"dev-1", wire::command::StopSampling{}});
    }
    if (cycle == 2) {
      EXPECT_TRUE(h.active_ids().empty());
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  EXPECT_TRUE(logs.contains(Level::Info, "DISCONNECT: \"dev-1\""));
  EXPECT_TRUE(logs.contains(
      Level::Error, "Can not forward command: StopSampling to: dev-1, failure: SensorHasDisconnected(\"dev-1\")"));
}

// However often the backend reaches for a lost sensor before it notices the end of its
// thread, the command handler hears of the loss once.
TEST(BackendRouting, ALostSensorIsReportedOnce) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  auto ended = h.run([&](int cycle) {
    if (cycle != 1) return;
    auto sensor = h.tindrake().sensor("dev-1");
    sensor->vanish();
    // Waits until the thread has really returned, so that the commands queued below meet a dead
    // sensor and not one still shutting down.
    ASSERT_TRUE(sensor->wait_returned(10s));
    // Two forwards and two list requests each try to reach dev-1, which gives four chances to
    // report the same loss. The check after the run allows one report.
    h.send(backend_command::ForwardToSensors{wire::command::StopSampling{}});
    h.send(backend_command::GetDevicesInfo{});
    h.send(backend_command::ForwardToSensor{"dev-1", wire::command::StopSampling{}});
    h.send(backend_command::GetDevicesInfo{});
    h.close_commands();
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  EXPECT_EQ(h.take_disconnects(), std::vector<std::string>{"dev-1"});
}

// The list that answers the loss's one report may go out before the loop has removed
// the sensor: the removal sends the list again, without it.
TEST(BackendRouting, TheLastListAfterALossLeavesTheLostSensorOut) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
  h.send(backend_command::ConnectNewSensors{});
  std::vector<wire::ServerEvent> lists;
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      auto sensor = h.tindrake().sensor("dev-1");
      sensor->vanish();
      ASSERT_TRUE(sensor->wait_returned(10s));
      // Throws away the list sent when the two sensors connected, so that lists gathered later
      // belong to the loss.
      h.take_events();
      h.send(backend_command::GetDevicesInfo{});  // the command handler's answer to the report
    }
    if (cycle == 2) {
      for (auto& event : h.take_events()) {
        // Other events may come in between; only the lists are kept, in the order they were sent.
        // How many there are is left open, since an early one may still name dev-1; only the last
        // one has to be right.
        if (event.ok_event() && std::holds_alternative<wire::event::DevicesInfo>(*event.ok_event())) {
          lists.push_back(std::move(event));
        }
      }
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back(), wire::ServerEvent::ok(wire::event::DevicesInfo{{"dev-2"}}));
}

TEST(BackendScanning, AVanishedSensorIsClosedAndRemovedInOnePass) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  std::vector<std::string> active_after;
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) h.send(backend_command::ConnectNewSensors{});  // seen while connected
    if (cycle == 2) {
      h.tindrake().remove("dev-1");
      h.send(backend_command::ConnectNewSensors{});
    }
    if (cycle == 3) {
      active_after = h.active_ids();
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  EXPECT_TRUE(active_after.empty());
  EXPECT_TRUE(logs.contains(Level::Info, "Removing sensor: \"dev-1\""));
  EXPECT_EQ(h.tindrake().sensor("dev-1")->count<wire::command::CloseDevice>(), 1u);
  // The close must be the last message to the thread, and it names the sensor by its serial number
  // SN1, not by its instance id dev-1.
  EXPECT_EQ(h.tindrake().sensor("dev-1")->messages().back(),
            SensorMessage{wire::Command{wire::command::CloseDevice{"SN1"}}});
}

// The active list is recorded after each of three passes: both sensors, then dev-2 alone, then
// dev-2 again. The third pass shows that a sensor still plugged in stays connected and is neither
// removed nor opened anew.
TEST(BackendScanning, ASensorUnpluggedRightAfterItsConnectingPassIsRemovedByTheNext) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  std::vector<std::vector<std::string>> active;
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      active.push_back(h.active_ids());
      h.tindrake().remove("dev-1");  // gone before any other scan saw it connected
      h.send(backend_command::ConnectNewSensors{});
    }
    if (cycle == 2) {
      active.push_back(h.active_ids());
      h.send(backend_command::ConnectNewSensors{});
    }
    if (cycle == 3) {
      active.push_back(h.active_ids());
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  EXPECT_EQ(active, (std::vector<std::vector<std::string>>{{"dev-1", "dev-2"}, {"dev-2"}, {"dev-2"}}));
  EXPECT_TRUE(logs.contains(Level::Info, "Removing sensor: \"dev-1\""));
  EXPECT_FALSE(logs.contains(Level::Info, "Removing sensor: \"dev-2\""));
  EXPECT_EQ(h.tindrake().sensor("dev-1")->messages().back(),
            SensorMessage{wire::Command{wire::command::CloseDevice{"SN1"}}});
  EXPECT_EQ(h.tindrake().sensor("dev-2")->count<wire::command::CloseDevice>(), 0u);
  EXPECT_EQ(h.tindrake().opened.size(), 2u);  // the one still plugged in is not opened again
}

// Ze Rezedi sensors without a USB serial string are listed with the same placeholder
// serial until their threads have read who they are.
TEST(BackendScanning, ASecondSensorFoundWhileTheFirstLearnsItsIdentityDoesNotReplaceIt) {
  BackendHarness h;
  auto first = vesk_test::hid_device("hid-1", "ZR1");
  // Opening the device does not complete its identity; the thread stays unidentified until the
  // test calls complete_identity.
  first.complete_at_open = false;
  h.usbhid().add(first);
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  // The second device appears and a new pass is queued at pause 2, while hid-1 is completed only
  // at pause 5. The two therefore overlap, which is when equal placeholder serials could make
  // hid-2 look like hid-1 under a new instance id.
  h.on_identity_wait([&](int wait) {  // the loop's pauses while hid-1 registers
    if (wait == 2) {
      h.usbhid().add(vesk_test::hid_device("hid-2", "ZR2"));
      h.send(backend_command::ConnectNewSensors{});
    }
    if (wait == 5) h.usbhid().sensor("hid-1")->complete_identity(first.facts);
  });
  std::vector<std::string> listed;
  // A single cycle is enough for both: the pass queued during the wait is handled before the
  // callback reads the active list.
  EXPECT_EQ(h.run([&](int) { listed = h.active_ids(); }, 1).error(), kRoutingCommandsClosed);
  EXPECT_EQ(listed, (std::vector<std::string>{"hid-1", "hid-2"}));
  EXPECT_EQ(h.usbhid().sensor("hid-1")->count<wire::command::CloseDevice>(), 0u);
  EXPECT_TRUE(logs.messages(Level::Error).empty());
}

TEST(BackendScanning, AChangedInstanceIdClosesTheOldEntryAndConnectsTheNewOneNextPass) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  std::vector<std::vector<std::string>> active;
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      // The same sensor on another port, already known by its serial number.
      auto moved = vesk_test::tindrake_device("dev-2", "SN1");
      // With the identity already complete, the scan itself carries the serial SN1. That is what
      // lets the backend match dev-2 to the active dev-1 before opening it.
      moved.id.incomplete.reset();
      moved.id.serial_number = "SN1";
      h.tindrake().remove("dev-1");
      h.tindrake().add(moved);
      h.send(backend_command::ConnectNewSensors{});
    }
    if (cycle == 2) {
      active.push_back(h.active_ids());
      h.send(backend_command::ConnectNewSensors{});
    }
    if (cycle == 3) {
      active.push_back(h.active_ids());
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  // The pass that notices the change only closes the old entry, so the list is empty after it. A
  // further pass is needed to connect dev-2.
  EXPECT_EQ(active, (std::vector<std::vector<std::string>>{{}, {"dev-2"}}));
  EXPECT_TRUE(logs.contains(Level::Debug,
                            "Instance identifier has changed (USB bus-address?): OLD: \"dev-1\" vs NEW: \"dev-2\""));
  EXPECT_EQ(h.tindrake().sensor("dev-1")->count<wire::command::CloseDevice>(), 1u);
}

TEST(BackendScanning, TheFirstTindrakeSensorReportsTheDriverInstalledOnce) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
  h.usbhid().add(vesk_test::hid_device("hid-1", "ZR1"));
  h.send(backend_command::ConnectNewSensors{});
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      h.tindrake().add(vesk_test::tindrake_device("dev-3", "SN3"));
      h.send(backend_command::ConnectNewSensors{});
    }
    if (cycle == 2) {
      // The HID sensor comes first although it was added last, so the order follows the transports
      // and not the order in which the devices were added.
      EXPECT_EQ(h.active_ids(), (std::vector<std::string>{"hid-1", "dev-1", "dev-2", "dev-3"}));
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  EXPECT_EQ(h.driver_status.driver_install_state(), wire::DriverInstallState::Installed);
  // Three Tindrake sensors connect over two passes, yet a single response goes out: only the
  // change to Installed is reported, not each sensor.
  EXPECT_EQ(h.take_responses(),
            std::vector<BackendResponse>{backend_response::DriverStatus{wire::DriverInstallState::Installed}});
}

TEST(BackendScanning, ARegistrationWaitsForTheIdentityAndAnnouncesTheSensor) {
  BackendHarness h;
  auto device = vesk_test::tindrake_device("dev-1", "SN1");
  device.complete_at_open = false;
  h.tindrake().add(device);
  h.on_identity_wait([&](int wait) {
    // The fifth pause completes the identity, so the registration goes on without a sixth.
    if (wait == 5) h.tindrake().sensor("dev-1")->complete_identity(device.facts);
  });
  h.send(backend_command::ConnectNewSensors{});
  EXPECT_EQ(h.run({}, 1).error(), kRoutingCommandsClosed);
  // Five pauses of 100ms wait for the identity; the 200ms at the end is the loop's own pause
  // between cycles.
  EXPECT_EQ(h.clock.sleeps(), (std::vector<util::Duration>{100ms, 100ms, 100ms, 100ms, 100ms, 200ms}));
  EXPECT_EQ(h.take_events(),
            std::vector<wire::ServerEvent>{wire::ServerEvent::ok(wire::event::DevicesInfo{{"dev-1"}})});
  // Besides the list sent to clients, a registration asks the new sensor once for its device info.
  EXPECT_EQ(h.tindrake().sensor("dev-1")->count<wire::command::DevicesInfo>(), 1u);
}

TEST(BackendScanning, AnIdentityNeverCompletedClosesTheThreadAndDelaysTheSensor) {
  BackendHarness h;
  auto device = vesk_test::tindrake_device("dev-1", "SN1");
  device.complete_at_open = false;
  h.tindrake().add(device);
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  std::size_t opened_after = 0, pending_after = 0;
  auto ended = h.run([&](int cycle) {
    // This pass runs while the sensor is held back as pending. The scan still finds it, but it
    // must not be opened, so the count of opened devices read in cycle 2 stays at 1.
    if (cycle == 1) h.send(backend_command::ConnectNewSensors{});  // still pending: not offered
    if (cycle == 2) {
      EXPECT_TRUE(h.active_ids().empty());
      opened_after = h.tindrake().opened.size();
      pending_after = h.backend().sensors.pending().size();
    }
    if (cycle == 15) h.send(backend_command::ConnectNewSensors{});  // 2.5 s later: offered again
    if (cycle == 16) h.close_commands();
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  // An attempt gives up after 31 pauses. The sum is the first attempt, the pauses of cycles 1 to
  // 15, the second attempt and the pause of cycle 16: 78 in all. A change to either wait has to be
  // carried over to this line.
  EXPECT_EQ(h.clock.sleeps().size(), 31u + 15u + 31u + 1u);
  EXPECT_EQ(pending_after, 1u);
  EXPECT_EQ(opened_after, 1u);
  EXPECT_EQ(h.tindrake().opened.size(), 2u);
  // The serial number was never learned, so the close names the instance id dev-1, where an
  // identified sensor is closed by its serial.
  EXPECT_EQ(h.tindrake().opened[0]->messages(),
            std::vector<SensorMessage>{wire::Command{wire::command::CloseDevice{"dev-1"}}});
  // One record for each of the two attempts; the pass skipped in between logs no error.
  EXPECT_EQ(logs.messages(Level::Error),
            std::vector<std::string>(2, "Failed to connect: \"dev-1\", with error: SensorNotReadyToConnect"));
}

TEST(BackendScanning, AFailedScanEndsTheLoopButNotAConnectionById) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.tindrake().scan_error = VeskError::Win("Access is denied. (os error 5)");
  // Queued ahead of the pass on purpose. Its scan fails too, but the loop carries on; the failing
  // scan of ConnectNewSensors then ends the run with the scan's error. The count of two scans
  // proves that both commands were reached.
  h.send(backend_command::ConnectBySerial{"dev-1"});
  h.send(backend_command::ConnectNewSensors{});
  EXPECT_EQ(h.run().error(), VeskError::Win("Access is denied. (os error 5)"));
  EXPECT_EQ(h.tindrake().scans, 2);
  EXPECT_TRUE(h.tindrake().opened.empty());
}

TEST(BackendScanning, ConnectBySerialConnectsTheVisibleSensorWithThatInstanceId) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
  h.send(backend_command::ConnectBySerial{"SN2"});  // a serial number is not an instance id
  h.send(backend_command::ConnectBySerial{"dev-2"});
  std::vector<std::string> active;
  EXPECT_EQ(h.run([&](int) { active = h.active_ids(); }, 1).error(), kRoutingCommandsClosed);
  EXPECT_EQ(active, std::vector<std::string>{"dev-2"});
}

// A client's Connect of a sensor it was listed is not a second opening of the device.
class BackendConnectActive : public ::testing::TestWithParam<bool> {};

TEST_P(BackendConnectActive, ConnectBySerialOfAnActiveSensorChangesNothing) {
  const bool hid = GetParam();
  BackendHarness h;
  // The two lists have different types, so one side is cast to the shared base; the conditional
  // then has a common type and the test body can serve both transports.
  vesk_test::FakeDeviceList& list = hid ? static_cast<vesk_test::FakeDeviceList&>(h.usbhid()) : h.tindrake();
  list.add(hid ? vesk_test::hid_device("dev-1", "SN1") : vesk_test::tindrake_device("dev-1", "SN1"));
  h.send(backend_command::ConnectNewSensors{});
  LogCapture logs;
  int scans = 0;
  std::vector<std::string> active;
  auto ended = h.run([&](int cycle) {
    if (cycle == 1) {
      // Remembered so that the check after the run can show that the command was answered from the
      // active list, without another scan.
      scans = list.scans;
      // Removes the list sent by the first connection; any event found after the run would then
      // come from ConnectBySerial.
      h.take_events();
      h.send(backend_command::ConnectBySerial{"dev-1"});
    }
    if (cycle == 2) {
      active = h.active_ids();
      h.close_commands();
    }
  });
  EXPECT_EQ(ended.error(), kRoutingCommandsClosed);
  EXPECT_EQ(active, std::vector<std::string>{"dev-1"});
  EXPECT_EQ(list.opened.size(), 1u);
  EXPECT_EQ(list.scans, scans);
  EXPECT_TRUE(h.take_events().empty());
  EXPECT_TRUE(logs.contains(Level::Debug, "Sensor already connected: \"dev-1\""));
}

// Bool() runs the test with false and with true, and the name generator labels these runs Qo and
// ZeRezedi.
INSTANTIATE_TEST_SUITE_P(QoOrZeRezedi, BackendConnectActive, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ZeRezedi" : "Qo"); });

TEST(BackendScanning, WithScanningOffOnlyTheLastScanIsSeen) {
  BackendHarness h;
  h.tindrake().add(vesk_test::tindrake_device("dev-1", "SN1"));
  // This scan fills the result that is handed out again once scanning is off. dev-2 is added after
  // it and so has to stay unseen, with the scan count still at 1.
  ASSERT_TRUE(get_current_sensors(h.backend()));
  ASSERT_TRUE(set_scanning(h.backend(), false));
  h.tindrake().add(vesk_test::tindrake_device("dev-2", "SN2"));
  LogCapture logs;
  auto seen = get_current_sensors(h.backend());
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].instance_id, "dev-1");
  EXPECT_EQ(h.tindrake().scans, 1);
  EXPECT_TRUE(logs.contains(Level::Debug, "Backend not currently scanning"));
}

TEST(BackendScanning, SetScanningSwitchesEveryTransportAndStopsAtTheHidContext) {
  BackendHarness h;  // switched on once already
  EXPECT_TRUE(h.libusb().hotplug().has_value());
  ASSERT_TRUE(set_scanning(h.backend(), false));
  ASSERT_TRUE(set_scanning(h.backend(), true));
  // Scanning has been switched on twice by now, by the harness and just above, but the hotplug
  // callback is registered a single time and survives the switching off.
  EXPECT_EQ(std::count(h.usb.calls.begin(), h.usb.calls.end(), "register 06ec:0001"), 1);
  EXPECT_TRUE(h.tindrake().scanning() && h.usbhid().scanning() && h.backend().scanning);

  // Makes the HID transport refuse the switch, to show what state a failure halfway leaves behind.
  h.usbhid().set_scanning_error = VeskError::HidApiErrorString("hid gone");
  LogCapture logs;
  h.send(backend_command::ScanningEnable{false});
  EXPECT_EQ(h.run({}, 1).error(), kRoutingCommandsClosed);
  // The backend's flag and libusb are already off when the HID error stops the sequence, while
  // Tindrake, which comes after it, is still on. The loop logs the error and keeps running, so a
  // failed switch leaves the transports in different states.
  EXPECT_FALSE(h.backend().scanning);
  EXPECT_FALSE(h.libusb().scanning());
  EXPECT_TRUE(h.tindrake().scanning());
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to DISABLE scanning: HidApiErrorString(\"hid gone\")"));
}

}  // namespace
