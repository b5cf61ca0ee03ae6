/*
 * Numbers sensor messages, compares ConnectSensor commands and writes the debug texts of the
 * command, backend response and sensor response variants. Each formatter visits its variant with
 * one lambda per alternative and no catch-all, so an alternative added to the header does not
 * compile until it is given a text here. Each formatter sits in the namespace of its alternatives,
 * because argument-dependent lookup searches there and not in the namespace that declares the
 * variant alias.
 */
#include "backend/messages.h"

#include "util/overload.h"
#include "wire/command.h"

namespace vesk_core::backend {

using util::Overload;

std::size_t flat_index(const SensorMessage& message) {
  // The box is a single alternative of SensorMessage but can hold any command, so the number comes
  // from the command inside it.
  if (const auto* command = std::get_if<wire::CommandBox>(&message)) return command->get().index();
  // The two requests follow the commands, and the 1 taken off is the box's own place in the
  // variant. With 20 commands, StatusCheck (index 1) gets 20 + 1 - 1 = 20 and FailedStatusCheck
  // (index 2) gets 21. Reordering either variant changes the numbers.
  return std::variant_size_v<wire::Command> + message.index() - 1;
}

namespace backend_command {

// Lists the compared members by hand, since a defaulted comparison would take in the pending cells
// too. A member added to SensorId plays no part in equality until it is added here.
bool ConnectSensor::operator==(const ConnectSensor& other) const {
  const SensorId& a = sensor_id;
  const SensorId& b = other.sensor_id;
  return a.instance_id == b.instance_id && a.transport == b.transport &&
         a.product_name == b.product_name && a.device_number == b.device_number &&
         a.serial_number == b.serial_number && a.vendor_id == b.vendor_id &&
         a.product_id == b.product_id;
}

// Commands without fields are written as their bare name, the others as a name with unnamed values
// in the order of the field calls. Forwarded commands are taken out of their box first, so the
// text shows the command itself.
void fmt_debug(util::DebugWriter& w, const BackendCommand& v) {
  std::visit(Overload{
                 [&](const ForwardToSensors& c) { w.tuple("ForwardToSensors").field(c.command.get()).finish(); },
                 [&](const ForwardToSensor& c) {
                   w.tuple("ForwardToSensor").field(c.instance_id).field(c.command.get()).finish();
                 },
                 [&](const ScanningEnable& c) { w.tuple("ScanningEnable").field(c.on).finish(); },
                 [&](const GetDevicesInfo&) { w.raw("GetDevicesInfo"); },
                 [&](const GetInstanceIds&) { w.raw("GetInstanceIds"); },
                 [&](const ConnectNewSensors&) { w.raw("ConnectNewSensors"); },
                 [&](const ConnectBySerial& c) { w.tuple("ConnectBySerial").field(c.instance_id).finish(); },
                 [&](const ConnectSensor& c) { w.tuple("ConnectSensor").field(c.sensor_id).finish(); },
                 [&](const CloseAllDevices&) { w.raw("CloseAllDevices"); },
                 [&](const ClientConnected&) { w.raw("ClientConnected"); },
                 [&](const ClientDisconnected&) { w.raw("ClientDisconnected"); },
                 [&](const DetectDriverStatus&) { w.raw("DetectDriverStatus"); },
                 [&](const StartNewSofBarrier& c) {
                   w.tuple("StartNewSofBarrier").field(c.serial_numbers).finish();
                 },
                 [&](const GetSensorThreads&) { w.raw("GetSensorThreads"); },
             },
             v);
}

}  // namespace backend_command

namespace backend_response {

void fmt_debug(util::DebugWriter& w, const BackendResponse& v) {
  std::visit(Overload{
                 [&](const SensorInstances& r) { w.tuple("SensorInstances").field(r.instance_ids).finish(); },
                 [&](const RestartedSensor& r) { w.tuple("RestartedSensor").field(r.sensor).finish(); },
                 [&](const Ack& r) { w.record("Ack").field("num_sensors", r.num_sensors).finish(); },
                 [&](const SensorStarted& r) { w.tuple("SensorStarted").field(r.start).field(r.start_id).finish(); },
                 [&](const DriverStatus& r) { w.tuple("DriverStatus").field(r.state).finish(); },
                 [&](const SensorNotStarted& r) {
                   // Written with field names because sensor_id and reason are both strings and
                   // could be mistaken for each other by position alone.
                   w.record("SensorNotStarted")
                       .field("sensor_id", r.sensor_id)
                       .field("reason", r.reason)
                       .field("start_id", r.start_id)
                       .finish();
                 },
                 [&](const SensorStartTimeLost& r) {
                   w.record("SensorStartTimeLost").field("sensor_id", r.sensor_id).field("start_id", r.start_id).finish();
                 },
                 [&](const SensorThreads& r) { w.tuple("SensorThreads").field(r.running).finish(); },
             },
             v);
}

}  // namespace backend_response

namespace sensor_response {

// Ack and SensorNotStarted are also names in backend_response; unqualified here, they mean the
// sensor_response types. Both SensorNotStarted texts have the same form, so the text alone does
// not tell which channel the message was on, while this Ack has no sensor count.
void fmt_debug(util::DebugWriter& w, const SensorResponse& v) {
  std::visit(Overload{
                 [&](const StartedQo& r) {
                   w.record("StartedQo")
                       .field("sample_period_us", r.sample_period_us)
                       .field("usb_root_hub", r.usb_root_hub)
                       .field("qo_sync_info", r.qo_sync_info)
                       .field("sof_start_frame", r.sof_start_frame)
                       .field("start_id", r.start_id)
                       .finish();
                 },
                 [&](const StartedAt& r) {
                   w.record("StartedAt")
                       .field("sample_period_us", r.sample_period_us)
                       .field("start_time", r.start_time)
                       .field("start_id", r.start_id)
                       .finish();
                 },
                 [&](const StartDelay& r) { w.tuple("StartDelay").field(r.delay).finish(); },
                 [&](const SensorNotStarted& r) {
                   w.record("SensorNotStarted")
                       .field("sensor_id", r.sensor_id)
                       .field("reason", r.reason)
                       .field("start_id", r.start_id)
                       .finish();
                 },
                 [&](const StartTimeLost& r) { w.record("StartTimeLost").field("start_id", r.start_id).finish(); },
                 [&](const Ack&) { w.raw("Ack"); },
                 [&](const Nil&) { w.raw("Nil"); },
             },
             v);
}

}  // namespace sensor_response

}  // namespace vesk_core::backend
