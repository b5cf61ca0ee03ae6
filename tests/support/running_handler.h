// A sensor handler run on its own thread with the three channels the backend gives it,
// for tests that drive it as the backend would.
#pragma once

#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "backend/messages.h"
#include "backend/sensor_handler.h"
#include "util/channel.h"
#include "util/clock.h"
#include "wire/events.h"

namespace vesk_test {

class RunningHandler {
 public:
  explicit RunningHandler(vesk_core::backend::SensorHandlerBody handler) : handler_(std::move(handler)) {
    auto [ctx, crx] = vesk_core::util::channel<vesk_core::backend::SensorMessage>();
    auto [rtx, rrx] = vesk_core::util::channel<vesk_core::backend::SensorResponse>();
    auto [etx, erx] = vesk_core::util::channel<vesk_core::wire::ServerEvent>();
    commands = std::move(ctx);
    responses = std::move(rrx);
    events = std::move(erx);
    thread_ = std::thread([this, crx = std::move(crx), rtx = std::move(rtx), etx = std::move(etx)]() mutable {
      handler_->run(std::move(crx), std::move(rtx), std::move(etx));
    });
  }
  // Ends the commands first, so a test that stopped early never waits for ever.
  ~RunningHandler() {
    commands = {};
    join();
  }
  RunningHandler(const RunningHandler&) = delete;
  RunningHandler& operator=(const RunningHandler&) = delete;

  // The next event of kind T; the bound only guards against a hang.
  template <class T>
  std::optional<T> next_event(vesk_core::util::Duration bound) {
    while (auto e = events.recv_timeout(bound)) {
      if (auto* t = std::get_if<T>(e->ok_event())) return *t;
    }
    return std::nullopt;
  }

  // Waits for the handler to end (it ends once told to close or its commands end).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  vesk_core::util::Sender<vesk_core::backend::SensorMessage> commands;
  vesk_core::util::Receiver<vesk_core::backend::SensorResponse> responses;
  vesk_core::util::Receiver<vesk_core::wire::ServerEvent> events;

 private:
  vesk_core::backend::SensorHandlerBody handler_;
  std::thread thread_;
};

}  // namespace vesk_test
