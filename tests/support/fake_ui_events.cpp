/*
 * Joins a proxy to a queue the test drains: events() moves new posts into seen_ and returns the
 * whole history.
 */
#include "support/fake_ui_events.h"

namespace vesk_test {

FakeUiEvents::FakeUiEvents() : waker_(std::make_shared<Waker>()) {
  auto [tx, rx] = vesk_core::util::channel<vesk_core::UiEvent>();
  queue_ = std::move(rx);
  proxy_ = vesk_core::UiEventProxy(waker_, std::move(tx));
}

std::vector<vesk_core::UiEvent> FakeUiEvents::events() {
  while (auto event = queue_.try_recv()) seen_.push_back(*event);
  return seen_;
}

}  // namespace vesk_test
