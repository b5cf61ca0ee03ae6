// A tray event loop for tests: a proxy whose posts land in a queue the test reads,
// and that can be closed to make every later post fail.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ui_event.h"

namespace vesk_test {

class FakeUiEvents {
 public:
  FakeUiEvents();
  vesk_core::UiEventProxy proxy() const { return proxy_; }
  // Makes the wake-up fail, as when the loop is gone.
  void close() { waker_->open = false; }
  // Runs at every post, before the event is queued (as the tray's loop is woken first).
  void on_post(std::function<void()> hook) { waker_->hook = std::move(hook); }
  // Every event posted so far, in order (taken from the queue).
  std::vector<vesk_core::UiEvent> events();

 private:
  struct Waker final : vesk_core::UiEventWaker {
    std::atomic<bool> open{true};
    std::function<void()> hook;
    bool wake() override {
      if (hook) hook();
      return open.load();
    }
  };
  std::shared_ptr<Waker> waker_;
  vesk_core::util::Receiver<vesk_core::UiEvent> queue_;
  vesk_core::UiEventProxy proxy_;
  std::vector<vesk_core::UiEvent> seen_;
};

}  // namespace vesk_test
