// The window event loop of the main thread: it hands the tray one event at a time
// and sleeps between them as the tray's control flow says.
#pragma once

#include <functional>

#include "platform/ui_event.h"
#include "util/clock.h"

namespace vesk_core::platform {

struct LoopEvent {
  enum class Kind {
    Started,            // the loop's first event
    User,               // a UiEvent posted through the loop's proxy
    MenuActivity,       // something was clicked in the tray's menu
    CloseRequested,     // the desktop or the user (a signal) asks the program to end
    ResumeTimeReached,  // the instant of WaitUntil has come
  };
  Kind kind;
  UiEvent user{UiEvent::Kind::HandlerInit};  // User only

  static LoopEvent Started() { return {Kind::Started}; }
  static LoopEvent User(UiEvent event) { return {Kind::User, event}; }
  static LoopEvent MenuActivity() { return {Kind::MenuActivity}; }
  static LoopEvent CloseRequested() { return {Kind::CloseRequested}; }
  static LoopEvent ResumeTimeReached() { return {Kind::ResumeTimeReached}; }
};

// Wait, WaitUntil(instant) or ExitWithCode(code); once ExitWithCode, nothing changes it.
class ControlFlow {
 public:
  enum class Kind { Wait, WaitUntil, ExitWithCode };

  void set_wait() { set(Kind::Wait); }
  void set_wait_until(util::Instant deadline) {
    if (set(Kind::WaitUntil)) deadline_ = deadline;
  }
  void set_exit_with_code(int code) {
    if (set(Kind::ExitWithCode)) code_ = code;
  }

  Kind kind() const { return kind_; }
  util::Instant deadline() const { return deadline_; }
  int exit_code() const { return code_; }

 private:
  bool set(Kind kind) {
    if (kind_ == Kind::ExitWithCode) return false;
    kind_ = kind;
    return true;
  }
  Kind kind_ = Kind::Wait;
  util::Instant deadline_{};
  int code_ = 0;
};

using LoopHandler = std::function<void(const LoopEvent&, ControlFlow&)>;

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // ui_events: posts reach `run`'s handler as User events, in order.
  virtual UiEventProxy proxy() = 0;
  // Runs the loop on the calling (main) thread until the handler sets ExitWithCode;
  // returns that code. Started comes first.
  virtual int run(const LoopHandler& handler) = 0;
};

}  // namespace vesk_core::platform
