/*
 * Compares and prints the tray's user events and posts them to the event loop. A post wakes the
 * loop and then queues the event, and a failure of either step returns the event inside
 * EventLoopClosed.
 */
#include "platform/ui_event.h"

namespace vesk_core {

// error_kind counts only for the two kinds that carry it; two HandlerTick events are equal
// whatever it holds.
bool UiEvent::operator==(const UiEvent& other) const {
  const bool has_kind = kind == Kind::HandlerError || kind == Kind::HandlerErrorResolved;
  return kind == other.kind && (!has_kind || error_kind == other.error_kind);
}

std::string_view kind_name(UiErrorKind kind) {
  // Indexed by the enumerator's value, so PortsInUse (1) gives names[1]; keep the order and length
  // in step with UiErrorKind.
  static constexpr std::string_view names[] = {"DNSLookup", "PortsInUse", "TindrakeDriverRequired",
                                               "DeviceInUse", "Other"};
  return names[static_cast<std::size_t>(kind)];
}

void fmt_debug(util::DebugWriter& w, UiErrorKind kind) { w.raw(kind_name(kind)); }

void fmt_debug(util::DebugWriter& w, const UiEvent& event) {
  switch (event.kind) {
    case UiEvent::Kind::HandlerInit: w.raw("HandlerInit"); break;
    case UiEvent::Kind::HandlerTick: w.raw("HandlerTick"); break;
    case UiEvent::Kind::HandlerError: w.tuple("HandlerError").field(event.error_kind).finish(); break;
    case UiEvent::Kind::HandlerErrorResolved:
      w.tuple("HandlerErrorResolved").field(event.error_kind).finish();
      break;
    case UiEvent::Kind::HandlerExit: w.raw("HandlerExit"); break;
  }
}

void fmt_debug(util::DebugWriter& w, const EventLoopClosed& error) {
  w.tuple("EventLoopClosed").field(error.event).finish();
}

util::Expected<void, EventLoopClosed> UiEventProxy::post(UiEvent event) const {
  // A default-constructed proxy has no waker, so its posts fail here.
  if (!waker_ || !waker_->wake()) return util::unexpected(EventLoopClosed{event});
  if (!queue_.send(event)) return util::unexpected(EventLoopClosed{event});
  return {};
}

}  // namespace vesk_core
