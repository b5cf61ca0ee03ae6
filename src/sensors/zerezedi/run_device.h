// The Ze Rezedi device task of one opened sensor, of the type its order code selects.
#pragma once

#include "backend/messages.h"
#include "clocks/real_clock.h"
#include "sensors/zerezedi/zr_device.h"
#include "util/channel.h"
#include "util/clock.h"
#include "wire/error.h"
#include "wire/events.h"

namespace vesk_core::sensors::zerezedi {

// Runs the task until it ends; logs and returns its outcome.
wire::Result<void> run_device(ZRDevice device, util::Receiver<backend::SensorMessage> sensor_commands,
                              util::Sender<backend::SensorResponse> sensor_responses,
                              util::Sender<wire::ServerEvent> server_events,
                              const util::Clock& clock = clocks::real_clock());

}  // namespace vesk_core::sensors::zerezedi
