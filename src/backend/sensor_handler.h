// The handler body of one sensor: made by its transport's context when the sensor is
// opened, owning the open transport, and run once on the sensor's own thread.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "backend/messages.h"
#include "util/channel.h"
#include "wire/events.h"

namespace vesk_core::backend {

class SensorHandler {
 public:
  virtual ~SensorHandler() = default;
  // Drives the sensor until it is finished (closed, failed or gone). Reads its
  // commands, answers the backend, and puts its events straight on server_events.
  // Called at most once. A handler must end once its command channel is closed.
  virtual void run(util::Receiver<SensorMessage> sensor_commands, util::Sender<SensorResponse> sensor_responses,
                   util::Sender<wire::ServerEvent> server_events) = 0;
};

// One-shot: whoever holds it may run it once.
using SensorHandlerBody = std::unique_ptr<SensorHandler>;

// A handler body from any callable taking the three channel ends (move-only ones too).
template <class F>
SensorHandlerBody make_sensor_handler(F body) {
  struct Callable final : SensorHandler {
    explicit Callable(F f) : f_(std::move(f)) {}
    void run(util::Receiver<SensorMessage> commands, util::Sender<SensorResponse> responses,
             util::Sender<wire::ServerEvent> events) override {
      f_(std::move(commands), std::move(responses), std::move(events));
    }
    F f_;
  };
  return std::make_unique<Callable>(std::move(body));
}

}  // namespace vesk_core::backend
