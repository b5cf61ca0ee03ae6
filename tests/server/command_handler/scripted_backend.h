// A backend the test drives: it records what it is sent and how it is run, and ends its
// loop when its commands channel closes or when the test ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/command_handler/supervised_backend.h"

namespace vesk_test {

class BackendScript {
 public:
  struct Built {
    std::vector<vesk_core::backend::BackendCommand> received;
    std::size_t received_before_run = 0;  // already queued when its loop started
    bool scanning_on = false;
    bool scanning_before_run = false;
    bool ran = false;
    bool ended = false;
    bool end_requested = false;
    bool senders_dropped = false;  // its loop has ended and let go of its sending ends
    bool may_finish = true;        // whether its thread may end once its loop has ended
    bool releasing = false;        // being released: its commands channel is closed
    bool may_release = true;       // whether its release may complete
    vesk_core::util::Sender<std::string> sensor_disconnects;
    vesk_core::util::Sender<vesk_core::backend::BackendResponse> backend_responses;
  };

  // Makes the next builds fail.
  void fail_builds() {
    std::lock_guard lock(mutex_);
    fail_ = true;
  }
  // Ends the loop of backend number i (counted from 0).
  void end(std::size_t i) {
    std::lock_guard lock(mutex_);
    built_.at(i)->end_requested = true;
  }
  // Backend number i, once its loop has ended, keeps its thread running until finish(i).
  void hold_end(std::size_t i) {
    std::lock_guard lock(mutex_);
    built_.at(i)->may_finish = false;
  }
  void finish(std::size_t i) {
    std::lock_guard lock(mutex_);
    built_.at(i)->may_finish = true;
    changed_.notify_all();
  }
  // Backend number i, when released, closes its commands channel and then takes until
  // complete_release(i), as a backend with slow transports would.
  void hold_release(std::size_t i) {
    std::lock_guard lock(mutex_);
    built_.at(i)->may_release = false;
  }
  void complete_release(std::size_t i) {
    std::lock_guard lock(mutex_);
    built_.at(i)->may_release = true;
    changed_.notify_all();
  }
  void finish_all() {
    std::lock_guard lock(mutex_);
    for (auto& b : built_) b->may_finish = b->may_release = true;
    changed_.notify_all();
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return built_.size();
  }
  // A copy of what backend number i has seen so far.
  Built at(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return *built_.at(i);
  }
  std::size_t received_count(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return built_.at(i)->received.size();
  }

  vesk_core::server::command_handler::BackendStarter starter() {
    return [this](vesk_core::server::command_handler::BackendEnds ends)
               -> vesk_core::wire::Result<vesk_core::server::command_handler::BackendPtr> {
      std::lock_guard lock(mutex_);
      if (fail_) return vesk_core::wire::fail(vesk_core::wire::VeskError::BackendFailed("no transports"));
      auto built = std::make_shared<Built>();
      built->sensor_disconnects = std::move(ends.sensor_disconnects);
      built->backend_responses = std::move(ends.backend_responses);
      built_.push_back(built);
      return std::make_unique<Scripted>(*this, built, std::move(ends.backend_commands));
    };
  }

 private:
  class Scripted final : public vesk_core::server::command_handler::SupervisedBackend {
   public:
    Scripted(BackendScript& script, std::shared_ptr<Built> built,
             vesk_core::util::Receiver<vesk_core::backend::BackendCommand> commands)
        : script_(script), built_(std::move(built)), commands_(std::move(commands)) {}
    // A backend that never ran still shows what was queued for it.
    ~Scripted() override {
      while (auto c = commands_.try_recv()) record(std::move(*c));
      commands_ = {};
      std::unique_lock lock(script_.mutex_);
      built_->sensor_disconnects = {};
      built_->backend_responses = {};
      built_->releasing = true;
      script_.changed_.wait(lock, [&] { return built_->may_release; });
      built_->ended = true;
    }

    vesk_core::wire::Result<void> set_scanning(bool on) override {
      std::lock_guard lock(script_.mutex_);
      built_->scanning_on = on;
      built_->scanning_before_run = !built_->ran;
      return {};
    }

    vesk_core::wire::Result<void> run(const vesk_core::UiEventProxy&) override {
      auto ended = loop();
      std::unique_lock lock(script_.mutex_);
      built_->sensor_disconnects = {};
      built_->backend_responses = {};
      built_->senders_dropped = true;
      script_.changed_.wait(lock, [&] { return built_->may_finish; });
      return ended;
    }

   private:
    vesk_core::wire::Result<void> loop() {
      std::size_t queued = 0;
      while (auto c = commands_.try_recv()) {
        record(std::move(*c));
        ++queued;
      }
      {
        std::lock_guard lock(script_.mutex_);
        built_->ran = true;
        built_->received_before_run = queued;
      }
      for (;;) {
        auto c = commands_.recv_timeout(std::chrono::milliseconds(1));
        if (c) {
          record(std::move(*c));
        } else if (c.error() == vesk_core::util::RecvTimeoutError::Disconnected) {
          return vesk_core::wire::fail(vesk_core::wire::VeskError::BackendFailed("receiving on a closed channel"));
        }
        std::lock_guard lock(script_.mutex_);
        if (built_->end_requested) return vesk_core::wire::fail(vesk_core::wire::VeskError::BackendFailed("scripted end"));
      }
    }

    void record(vesk_core::backend::BackendCommand c) {
      std::lock_guard lock(script_.mutex_);
      built_->received.push_back(std::move(c));
    }
    BackendScript& script_;
    std::shared_ptr<Built> built_;
    vesk_core::util::Receiver<vesk_core::backend::BackendCommand> commands_;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool fail_ = false;
  std::vector<std::shared_ptr<Built>> built_;
};

}  // namespace vesk_test
