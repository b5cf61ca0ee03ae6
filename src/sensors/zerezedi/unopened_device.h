// A Ze Rezedi sensor whose device could not be opened, such as one whose firmware does
// not answer: it stays listed with its open error, answering the backend and clients,
// while the open is tried again ever more rarely.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "sensors/zerezedi/zr_device.h"
#include "util/channel.h"
#include "util/clock.h"
#include "vesk/messages.h"
#include "vesk/sensor.h"
#include "wire/error.h"
#include "wire/events.h"

namespace vesk_core::sensors::zerezedi {

// The open is tried again after kReopenFirst, then after twice as long each time, up
// to kReopenLongest; a failed try is an Error at most once in kReopenErrorInterval.
inline constexpr util::Duration kReopenFirst = std::chrono::seconds(4);
inline constexpr util::Duration kReopenLongest = std::chrono::seconds(60);
inline constexpr util::Duration kReopenErrorInterval = std::chrono::seconds(60);

// Holds the sensor's pending identity (PendingIdentity::hold), so that the backend lists
// it; sends a DeviceInfo with `open_error` for each DevicesInfo (and a start asked of
// it), acknowledges status checks, and tries the open again on its back-off. The opened device once an
// open succeeds; nothing once the sensor is closed, restarted or nobody can reach it.
std::optional<ZRDevice> hold_unopened(std::unique_ptr<vesk::SensorHandle> transport, const wire::VeskError& open_error,
                                      util::Receiver<vesk::SensorMessage>& sensor_commands,
                                      util::Sender<vesk::SensorResponse>& sensor_responses,
                                      util::Sender<wire::ServerEvent>& server_events, const util::Clock& clock);

}  // namespace vesk_core::sensors::zerezedi
