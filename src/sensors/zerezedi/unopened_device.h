// A Ze Rezedi sensor whose device could not be opened, such as one whose firmware does
// not answer: it stays listed with its open error, answering the backend and clients,
// while the open is tried again ever more rarely.
#pragma once

#include <memory>
#include <optional>

#include "backend/messages.h"
#include "backend/sensor.h"
#include "sensors/zerezedi/reopen_pace.h"
#include "sensors/zerezedi/zr_device.h"
#include "util/channel.h"
#include "util/clock.h"
#include "wire/events.h"

namespace vesk_core::sensors::zerezedi {

// Holds the sensor's pending identity (PendingIdentity::hold), so that the backend lists
// it; sends a DeviceInfo with the last open error for each DevicesInfo (and a start asked
// of it), acknowledges status checks, and tries the open again when `pace` allows. The
// opened device once an open succeeds; nothing once the sensor is closed, restarted or
// nobody can reach it.
std::optional<ZRDevice> hold_unopened(std::unique_ptr<backend::SensorHandle> transport, ReopenPace& pace,
                                      util::Receiver<backend::SensorMessage>& sensor_commands,
                                      util::Sender<backend::SensorResponse>& sensor_responses,
                                      util::Sender<wire::ServerEvent>& server_events, const util::Clock& clock);

}  // namespace vesk_core::sensors::zerezedi
