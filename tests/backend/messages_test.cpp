/*
 * Checks the text that debug_string gives for backend commands, backend responses and sensor
 * responses, and the order in which flat_index numbers sensor messages. A text test wraps one
 * alternative in its variant type and compares the whole string, so a changed field name,
 * separator or field order fails here. Where a payload has a debug_string of its own, the expected
 * text is often built by calling it, which ties that check to the wrapping alone.
 */
#include "backend/messages.h"

#include <gtest/gtest.h>

#include "wire/command.h"

namespace vesk_core::backend {
namespace {

using namespace std::chrono_literals;
using wire::qo::QoSync;
using util::debug_string;

TEST(BackendCommandDebugText, NamesWithPayloadsInParentheses) {
  const wire::Command connect = wire::command::Connect{"QO-1"};
  EXPECT_EQ(debug_string(BackendCommand{backend_command::ForwardToSensor{"tindrake:1", connect}}),
            "ForwardToSensor(\"tindrake:1\", " + debug_string(connect) + ")");
  EXPECT_EQ(debug_string(BackendCommand{backend_command::ForwardToSensors{wire::command::StopSampling{}}}),
            "ForwardToSensors(" + debug_string(wire::Command{wire::command::StopSampling{}}) + ")");
  EXPECT_EQ(debug_string(BackendCommand{backend_command::ScanningEnable{true}}), "ScanningEnable(true)");
  EXPECT_EQ(debug_string(BackendCommand{backend_command::GetInstanceIds{}}), "GetInstanceIds");
  // The payload is three characters: a, a quote and b. The quote must come out with a backslash
  // before it, so that the end of the printed string stays clear.
  EXPECT_EQ(debug_string(BackendCommand{backend_command::ConnectBySerial{"a\"b"}}), R"(ConnectBySerial("a\"b"))");
  EXPECT_EQ(debug_string(BackendCommand{backend_command::StartNewSofBarrier{{"A", "B"}}}),
            R"(StartNewSofBarrier(["A", "B"]))");
  EXPECT_EQ(debug_string(BackendCommand{backend_command::ClientDisconnected{}}), "ClientDisconnected");
}

TEST(BackendCommandDebugText, ConnectSensorShowsTheWholeIdentity) {
  SensorId id;
  id.instance_id = "usbhid:if=0";
  id.transport = wire::SensorTransport::UsbHidApi;
  id.product_name = "ZRX-FOR";
  id.serial_number = "ZRX-FOR-1";
  EXPECT_EQ(debug_string(BackendCommand{backend_command::ConnectSensor{id}}),
            "ConnectSensor(" + debug_string(id) + ")");
}

TEST(BackendResponseDebugText, EachShape) {
  EXPECT_EQ(debug_string(BackendResponse{backend_response::SensorInstances{}}), "SensorInstances([])");
  EXPECT_EQ(debug_string(BackendResponse{backend_response::RestartedSensor{"S"}}), R"(RestartedSensor("S"))");
  EXPECT_EQ(debug_string(BackendResponse{backend_response::Ack{2}}), "Ack { num_sensors: 2 }");
  EXPECT_EQ(debug_string(BackendResponse{backend_response::DriverStatus{wire::DriverInstallState::NotRequired}}),
            "DriverStatus(NotRequired)");
  // The expected text takes the start time from its own debug_string, so only the start id 3 after
  // the comma is spelled out.
  const StartTime start{"ZR-1", 1000, util::Instant{} + 2s, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(debug_string(BackendResponse{backend_response::SensorStarted{start, 3}}),
            "SensorStarted(" + debug_string(start) + ", 3)");
  EXPECT_EQ(debug_string(BackendResponse{backend_response::SensorStartTimeLost{"QO-1", 4}}),
            "SensorStartTimeLost { sensor_id: \"QO-1\", start_id: 4 }");
}

TEST(SensorResponseDebugText, EachShape) {
  const QoSync sync{util::Instant{} + 1s, 400, 9, 12};
  EXPECT_EQ(debug_string(SensorResponse{sensor_response::StartedQo{1000, 2, sync, std::nullopt, 5}}),
            "StartedQo { sample_period_us: 1000, usb_root_hub: 2, qo_sync_info: " + debug_string(sync) +
                ", sof_start_frame: None, start_id: 5 }");
  // A default Instant counts as zero, so adding 3s has to print as 3 seconds and 0 nanoseconds.
  EXPECT_EQ(debug_string(SensorResponse{sensor_response::StartedAt{500, util::Instant{} + 3s, 6}}),
            "StartedAt { sample_period_us: 500, start_time: Instant { tv_sec: 3, tv_nsec: 0 }, start_id: 6 }");
  EXPECT_EQ(debug_string(SensorResponse{sensor_response::StartTimeLost{7}}), "StartTimeLost { start_id: 7 }");
  EXPECT_EQ(debug_string(SensorResponse{sensor_response::StartDelay{250ms}}), "StartDelay(250ms)");
  // This Ack carries no count, unlike the backend response of the same name, and so prints as the
  // bare word.
  EXPECT_EQ(debug_string(SensorResponse{sensor_response::Ack{}}), "Ack");
  EXPECT_EQ(debug_string(SensorResponse{sensor_response::Nil{}}), "Nil");
}

TEST(SensorMessage, FlatNumberingPutsTheBackendRequestsAfterTheCommands) {
  EXPECT_EQ(flat_index(SensorMessage{wire::Command{wire::command::CloseDevices{}}}), 0u);
  EXPECT_EQ(flat_index(SensorMessage{wire::Command{wire::command::CloseDevice{"S"}}}), 1u);
  // Taken from the variant itself, so the test still holds when a command is added. With N
  // commands these take 0 to N-1, StatusCheck takes N and FailedStatusCheck N+1: the last two
  // numbers move whenever the command list grows.
  constexpr std::size_t commands = std::variant_size_v<wire::Command>;
  EXPECT_EQ(flat_index(SensorMessage{sensor_message::StatusCheck{}}), commands);
  EXPECT_EQ(flat_index(SensorMessage{sensor_message::FailedStatusCheck{}}), commands + 1);
}

}  // namespace
}  // namespace vesk_core::backend
