// A sensor behind a fake transport: its handler body runs on the backend's sensor
// thread like a real one, while the test reads what it was sent and answers for it.
//
// Messages are taken either by the sensor thread or by the test's pump(), whichever
// comes first, so a test that pumps after each backend cycle sees every message at
// once. By default a StatusCheck is answered with Ack; FailedStatusCheck, CloseDevice,
// CloseDevices and a closed command channel end the handler, as does vanish().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/messages.h"
#include "backend/sensor.h"
#include "backend/sensor_handler.h"
#include "util/channel.h"
#include "util/clock.h"
#include "wire/events.h"

namespace vesk_test {

struct FakeSensorBehaviour {
  bool answers_status_checks = true;
  bool throws_on_start = false;  // the handler body throws on its first message
};

class FakeSensor : public std::enable_shared_from_this<FakeSensor> {
 public:
  FakeSensor(vesk_core::backend::SensorId id, FakeSensorBehaviour behaviour);

  // The one-shot body that runs this sensor.
  vesk_core::backend::SensorHandlerBody handler_body();

  const vesk_core::backend::SensorId& id() const { return id_; }
  // Takes every message queued for the sensor now, answering and ending as it would.
  void pump();
  // Sends a reply to the backend; false once the handler has ended.
  bool respond(vesk_core::backend::SensorResponse response);
  // The device goes away: the handler ends, its reply channel closes at once.
  void vanish();
  // Learns the identity from the device (fills the shared pending cell).
  bool complete_identity(vesk_core::backend::UniqueId facts);

  std::vector<vesk_core::backend::SensorMessage> messages() const;
  template <class T>
  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& m : messages()) n += holds(m, static_cast<const T*>(nullptr));
    return n;
  }
  bool running() const;  // started and not ended
  bool ended() const;
  // Waits (real time) until the handler body has been called.
  bool wait_started(vesk_core::util::Duration timeout) const;
  // Waits (real time) until the thread body has returned.
  bool wait_returned(vesk_core::util::Duration timeout) const;

 private:
  static bool holds(const vesk_core::backend::SensorMessage& m, const vesk_core::wire::Command*) {
    return std::holds_alternative<vesk_core::wire::CommandBox>(m);
  }
  template <class T>
  static bool holds(const vesk_core::backend::SensorMessage& m, const T*) {
    if constexpr (std::is_same_v<T, vesk_core::backend::sensor_message::StatusCheck> ||
                  std::is_same_v<T, vesk_core::backend::sensor_message::FailedStatusCheck>) {
      return std::holds_alternative<T>(m);
    } else {
      const auto* command = std::get_if<vesk_core::wire::CommandBox>(&m);
      return command != nullptr && std::holds_alternative<T>(command->get());
    }
  }

  void run(vesk_core::util::Receiver<vesk_core::backend::SensorMessage> commands,
           vesk_core::util::Sender<vesk_core::backend::SensorResponse> responses,
           vesk_core::util::Sender<vesk_core::wire::ServerEvent> events);
  void pump_locked();
  void end_locked();

  vesk_core::backend::SensorId id_;
  FakeSensorBehaviour behaviour_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<vesk_core::util::Receiver<vesk_core::backend::SensorMessage>> commands_;
  std::optional<vesk_core::util::Sender<vesk_core::backend::SensorResponse>> responses_;
  std::optional<vesk_core::util::Sender<vesk_core::wire::ServerEvent>> events_;
  std::vector<vesk_core::backend::SensorMessage> messages_;
  bool started_ = false;
  bool ended_ = false;
  bool returned_ = false;
};

}  // namespace vesk_test
