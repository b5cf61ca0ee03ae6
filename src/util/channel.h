// The one channel type of the service: unbounded, many senders, one receiver.
//
// A send never blocks; it fails (handing the message back) once the receiver is gone.
// A receive reports Disconnected once every sender is gone and the queue is empty.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/debug_text.h"
#include "util/expected.h"
#include "util/ring_queue.h"

namespace vesk_core::util {

inline constexpr std::string_view kSendErrorText = "sending on a closed channel";
inline constexpr std::string_view kRecvErrorText = "receiving on a closed channel";

// A failed send; holds the message that could not be delivered.
template <class T>
struct SendError {
  T value;
};

// A blocking receive on a channel without senders.
struct RecvError {
  bool operator==(const RecvError&) const = default;
};

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

template <class T>
void fmt_debug(DebugWriter& w, const SendError<T>&) {
  w.raw("SendError { .. }");
}
inline void fmt_debug(DebugWriter& w, const RecvError&) { w.raw("RecvError"); }
inline void fmt_debug(DebugWriter& w, TryRecvError e) {
  w.raw(e == TryRecvError::Empty ? "Empty" : "Disconnected");
}
inline void fmt_debug(DebugWriter& w, RecvTimeoutError e) {
  w.raw(e == RecvTimeoutError::Timeout ? "Timeout" : "Disconnected");
}

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  RingQueue<T> queue;  // no allocation per message once grown
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> wake;  // run after a send onto an empty queue, under the lock
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // A sender of no channel: every send fails.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  Expected<void, SendError<T>> send(T value) const {
    if (!state_) return unexpected(SendError<T>{std::move(value)});
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return unexpected(SendError<T>{std::move(value)});
      const bool was_empty = state_->queue.empty();
      state_->queue.push_back(std::move(value));
      if (was_empty && state_->wake) state_->wake();
    }
    state_->ready.notify_one();
    return {};
  }

  // Sends `values` in order under one lock, moving from them; one wake for all of them.
  // Fails, sending none, once the receiver is gone.
  template <class Values>
  bool send_many(Values& values) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      const bool was_empty = state_->queue.empty();
      for (auto& value : values) state_->queue.push_back(std::move(value));
      if (was_empty && state_->wake) state_->wake();
    }
    state_->ready.notify_one();
    return true;
  }
  // Whether the receiving end still exists.
  bool is_connected() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  // A receiver of no channel: always disconnected.
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits for the next message; fails once no sender is left and the queue is empty.
  Expected<T, RecvError> recv() {
    if (!state_) return unexpected(RecvError{});
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  Expected<T, TryRecvError> try_recv() {
    if (!state_) return unexpected(TryRecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    }
    return pop(lock);
  }

  // Moves up to `max` queued messages, in order, onto the end of `out` under one lock;
  // how many. Empty or Disconnected as try_recv when there is none.
  template <class Out>
  Expected<std::size_t, TryRecvError> try_recv_many(Out& out, std::size_t max) {
    if (!state_) return unexpected(TryRecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    if (state_->queue.empty()) {
      return unexpected(state_->senders == 0 ? TryRecvError::Disconnected : TryRecvError::Empty);
    }
    std::size_t taken = 0;
    for (; taken < max && !state_->queue.empty(); ++taken) out.push_back(pop(lock));
    return taken;
  }

  Expected<T, RecvTimeoutError> recv_timeout(Duration timeout) {
    if (!state_) return unexpected(RecvTimeoutError::Disconnected);
    std::unique_lock lock(state_->mutex);
    const bool ready = state_->ready.wait_for(
        lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
    if (!state_->queue.empty()) return pop(lock);
    return unexpected(ready ? RecvTimeoutError::Disconnected : RecvTimeoutError::Timeout);
  }

  // Waits until a message is queued or no sender is left, at most `timeout` on `clock`
  // (a test clock sleeps the whole time). Takes nothing from the queue.
  void wait_for(Duration timeout, const Clock& clock) {
    if (!state_) return clock.sleep(timeout);
    std::unique_lock lock(state_->mutex);
    clock.wait_for(state_->ready, lock, timeout,
                   [&] { return !state_->queue.empty() || state_->senders == 0; });
  }

  // From now on `wake` runs after every send onto an empty queue, under the channel's
  // lock, so it must not use the channel; once this returns with an empty function it
  // runs no more. For a receiver that waits on something else as well (a socket): it
  // waits only once it has found the queue empty, so one wake per empty queue is enough.
  void set_wake(std::function<void()> wake) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wake = std::move(wake);
  }

  // Number of queued messages.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  Expected<T, RecvError> take(std::unique_lock<std::mutex>& lock) {
    if (state_->queue.empty()) return unexpected(RecvError{});
    return pop(lock);
  }
  T pop(std::unique_lock<std::mutex>&) {
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }
  void close() {
    if (!state_) return;
    RingQueue<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->wake = nullptr;
      dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vesk_core::util

template <class T>
struct fmt::formatter<vesk_core::util::SendError<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_core::util::SendError<T>&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk_core::util::kSendErrorText, ctx);
  }
};

template <>
struct fmt::formatter<vesk_core::util::RecvError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk_core::util::RecvError&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vesk_core::util::kRecvErrorText, ctx);
  }
};
