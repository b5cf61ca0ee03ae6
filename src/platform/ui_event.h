// What other threads tell the tray: user events posted through the event loop's proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "util/channel.h"
#include "util/debug_text.h"
#include "util/expected.h"

namespace vesk_core {

enum class UiErrorKind : std::uint8_t {
  DNSLookup,               // the listener's host name did not resolve
  PortsInUse,              // every server port is in use
  TindrakeDriverRequired,  // the Tindrake driver is missing
  DeviceInUse,             // a device is held by another application
  Other,                   // any other failure to start the server
};

struct UiEvent {
  enum class Kind : std::uint8_t { HandlerInit, HandlerTick, HandlerError, HandlerErrorResolved, HandlerExit };

  Kind kind;
  UiErrorKind error_kind = UiErrorKind::Other;  // HandlerError and HandlerErrorResolved only

  static UiEvent HandlerInit() { return {Kind::HandlerInit}; }
  static UiEvent HandlerTick() { return {Kind::HandlerTick}; }
  static UiEvent HandlerError(UiErrorKind kind) { return {Kind::HandlerError, kind}; }
  static UiEvent HandlerErrorResolved(UiErrorKind kind) { return {Kind::HandlerErrorResolved, kind}; }
  static UiEvent HandlerExit() { return {Kind::HandlerExit}; }

  bool operator==(const UiEvent& other) const;
};

std::string_view kind_name(UiErrorKind kind);
void fmt_debug(util::DebugWriter& w, UiErrorKind kind);
// HandlerTick, HandlerError(DeviceInUse), ...
void fmt_debug(util::DebugWriter& w, const UiEvent& event);

// A post that could not wake the event loop (it is gone); carries the event back.
struct EventLoopClosed {
  UiEvent event;
};
void fmt_debug(util::DebugWriter& w, const EventLoopClosed& error);

// Wakes the event loop so it takes the queued events; false once the loop is gone.
class UiEventWaker {
 public:
  virtual ~UiEventWaker() = default;
  virtual bool wake() = 0;
};

// ui_events: copyable, usable from any thread. A post wakes the loop first and queues
// the event only when the wake-up was delivered.
class UiEventProxy {
 public:
  UiEventProxy() = default;
  UiEventProxy(std::shared_ptr<UiEventWaker> waker, util::Sender<UiEvent> queue)
      : waker_(std::move(waker)), queue_(std::move(queue)) {}

  util::Expected<void, EventLoopClosed> post(UiEvent event) const;

 private:
  std::shared_ptr<UiEventWaker> waker_;
  util::Sender<UiEvent> queue_;
};

}  // namespace vesk_core

template <>
struct fmt::formatter<vesk_core::EventLoopClosed>
    : vesk_core::util::DisplayAsDebug<vesk_core::EventLoopClosed> {};
