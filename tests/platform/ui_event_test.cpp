/*
 * Checks the debug texts of UI events and what a proxy does with an event once its loop is closed.
 */
#include "platform/ui_event.h"

#include <gtest/gtest.h>

#include "support/fake_ui_events.h"

namespace {

using vesk_core::UiErrorKind;
using vesk_core::UiEvent;
using vesk_core::util::debug_string;

TEST(UiEvent, DebugTexts) {
  EXPECT_EQ(debug_string(UiEvent::HandlerTick()), "HandlerTick");
  EXPECT_EQ(debug_string(UiEvent::HandlerError(UiErrorKind::DeviceInUse)), "HandlerError(DeviceInUse)");
  EXPECT_EQ(debug_string(UiEvent::HandlerErrorResolved(UiErrorKind::TindrakeDriverRequired)),
            "HandlerErrorResolved(TindrakeDriverRequired)");
  EXPECT_EQ(fmt::format("{}", vesk_core::EventLoopClosed{UiEvent::HandlerInit()}),
            "EventLoopClosed(HandlerInit)");
}

TEST(UiEventProxy, QueuesOnlyWhenTheLoopCouldBeWoken) {
  vesk_test::FakeUiEvents ui;
  const auto proxy = ui.proxy();
  ASSERT_TRUE(proxy.post(UiEvent::HandlerInit()));
  ui.close();
  auto failed = proxy.post(UiEvent::HandlerTick());
  ASSERT_FALSE(failed);
  // The refused event comes back in the error, so the caller still has it, and it must not show up
  // in the queue.
  EXPECT_EQ(failed.error().event, UiEvent::HandlerTick());
  EXPECT_EQ(ui.events(), (std::vector<UiEvent>{UiEvent::HandlerInit()}));
  // A proxy made without a loop refuses the event just as one with a closed loop does.
  EXPECT_FALSE(vesk_core::UiEventProxy().post(UiEvent::HandlerExit()));
}

}  // namespace
