// The Ze Rezedi device task of one opened sensor, of the type its order code selects.
#pragma once

#include "platform/real_clock.h"
#include "sensors/zerezedi/zr_device.h"
#include "server/events.h"
#include "util/channel.h"
#include "util/clock.h"
#include "vesk/error.h"
#include "vesk/messages.h"

namespace vesk_core::sensors::zerezedi {

// Runs the task until it ends; logs and returns its outcome.
vesk::Result<void> run_device(ZRDevice device, util::Receiver<vesk::SensorMessage> sensor_commands,
                              util::Sender<vesk::SensorResponse> sensor_responses,
                              util::Sender<server::ServerEvent> server_events,
                              const util::Clock& clock = platform::real_clock());

}  // namespace vesk_core::sensors::zerezedi
