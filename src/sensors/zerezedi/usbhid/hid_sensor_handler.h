// The handler body of one Ze Rezedi sensor, run once on its own thread.
#pragma once

#include <memory>
#include <string>

#include "backend/messages.h"
#include "backend/sensor.h"
#include "clocks/real_clock.h"
#include "sensors/zerezedi/reopen_pace.h"
#include "util/channel.h"
#include "util/clock.h"
#include "wire/events.h"

namespace vesk_core::sensors::zerezedi::usbhid {

// Opens the Ze Rezedi device on the transport (which completes the sensor's identity)
// and runs its device task to its end; every outcome is logged. A device that cannot be
// opened is held (hold_unopened) and opened when `pace`, the device's own, allows: not
// at once when an earlier thread of the device failed to open it a moment ago.
void run_hid_sensor_handler(std::unique_ptr<backend::SensorHandle> transport, const std::string& instance_id,
                            sensors::zerezedi::ReopenPace& pace,
                            util::Receiver<backend::SensorMessage> sensor_commands,
                            util::Sender<backend::SensorResponse> sensor_responses,
                            util::Sender<wire::ServerEvent> server_events,
                            const util::Clock& clock = clocks::real_clock());

}  // namespace vesk_core::sensors::zerezedi::usbhid
