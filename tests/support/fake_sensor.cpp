/*
 * Runs a scripted sensor whose state is shared, under one mutex, between the sensor thread in
 * run() and the test's calls. run() stores the three channel ends in members, so that pump() on
 * either thread can take messages and respond() can reply. Every way of ending goes through
 * end_locked(), which drops those ends and wakes the waiters.
 */
#include "support/fake_sensor.h"

#include <stdexcept>

#include "wire/command.h"

namespace vesk_test {

using namespace vesk_core;
using backend::SensorMessage;
using backend::SensorResponse;

FakeSensor::FakeSensor(backend::SensorId id, FakeSensorBehaviour behaviour) : id_(std::move(id)), behaviour_(behaviour) {}

backend::SensorHandlerBody FakeSensor::handler_body() {
  // The body holds a shared pointer, so the sensor outlives the test's own reference while the
  // thread runs. It must already be owned by a shared_ptr, or shared_from_this throws.
  return backend::make_sensor_handler([self = shared_from_this()](util::Receiver<SensorMessage> commands,
                                                               util::Sender<SensorResponse> responses,
                                                               util::Sender<wire::ServerEvent> events) {
    self->run(std::move(commands), std::move(responses), std::move(events));
  });
}

void FakeSensor::run(util::Receiver<SensorMessage> commands, util::Sender<SensorResponse> responses,
                     util::Sender<wire::ServerEvent> events) {
  std::unique_lock lock(mutex_);
  started_ = true;
  changed_.notify_all();
  // Marks the end on a normal return and on a throw alike. Declared after the lock, it is
  // destroyed before it, so its destructor still holds the mutex.
  struct Returned {
    FakeSensor& sensor;
    ~Returned() {
      sensor.end_locked();
      sensor.returned_ = true;
      sensor.changed_.notify_all();
    }
  } returned{*this};
  if (behaviour_.throws_on_start) {
    // After the registration's device-information request, so that no send of the
    // backend races with the end of the thread.
    lock.unlock();
    (void)commands.recv();
    // Taken again before the throw because the destructor of Returned changes the guarded state.
    lock.lock();
    throw std::runtime_error("the fake sensor broke");
  }
  commands_.emplace(std::move(commands));
  responses_.emplace(std::move(responses));
  events_.emplace(std::move(events));
  while (!ended_) {
    pump_locked();
    // The wait releases the mutex, which lets pump, respond and vanish in. A new message does not
    // signal changed_, so the queue is polled every millisecond.
    changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void FakeSensor::pump() {
  std::lock_guard lock(mutex_);
  pump_locked();
}

void FakeSensor::pump_locked() {
  // Does nothing until run() has stored the channels. Handling a message may end the sensor, hence
  // the check on each turn.
  while (!ended_ && commands_) {
    auto message = commands_->try_recv();
    if (!message) {
      if (message.error() == util::TryRecvError::Disconnected) end_locked();
      return;
    }
    messages_.push_back(*message);
    if (std::holds_alternative<backend::sensor_message::StatusCheck>(*message)) {
      if (behaviour_.answers_status_checks) (void)responses_->send(backend::sensor_response::Ack{});
    } else if (std::holds_alternative<backend::sensor_message::FailedStatusCheck>(*message)) {
      end_locked();
    } else if (const auto* box = std::get_if<wire::CommandBox>(&*message)) {
      if (std::holds_alternative<wire::command::CloseDevice>(box->get()) ||
          std::holds_alternative<wire::command::CloseDevices>(box->get())) {
        end_locked();
      }
    }
  }
}

// Needs the mutex held. It may run twice, as after vanish(), when Returned calls it again; the
// second call changes nothing.
void FakeSensor::end_locked() {
  commands_.reset();
  responses_.reset();
  events_.reset();
  ended_ = true;
  changed_.notify_all();
}

bool FakeSensor::respond(SensorResponse response) {
  std::lock_guard lock(mutex_);
  if (!responses_) return false;
  return responses_->send(std::move(response)).has_value();
}

void FakeSensor::vanish() {
  std::lock_guard lock(mutex_);
  end_locked();
}

// False too when the id has no pending cell to fill.
bool FakeSensor::complete_identity(backend::UniqueId facts) {
  if (!id_.incomplete) return false;
  return id_.incomplete->try_store(std::move(facts));
}

std::vector<SensorMessage> FakeSensor::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool FakeSensor::running() const {
  std::lock_guard lock(mutex_);
  return started_ && !ended_;
}

bool FakeSensor::ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

bool FakeSensor::wait_started(util::Duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return started_; });
}

bool FakeSensor::wait_returned(util::Duration timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return returned_; });
}

}  // namespace vesk_test
