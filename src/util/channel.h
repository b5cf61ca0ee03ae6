// The one channel type of the service: unbounded, many senders, one receiver.
//
// A send never blocks; it fails (handing the message back) once the receiver is gone.
// A receive reports Disconnected once every sender is gone and the queue is empty.
//
// A receiver that serves (serve) hands the queue to one function, a batch at a time;
// a sender's deliver / deliver_many may then run that function on the sender's own
// thread, which spares a wake-up of the receiver's thread for every send on a busy path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
  std::function<void()> wake;  // run after a send onto an empty queue, see set_wake
  std::atomic<std::size_t> waking{0};  // wakes running now, outside the lock
  // While the receiver serves: what it delivers to, a batch at most, and whether some
  // thread runs it now (one delivery at a time, in queue order).
  std::function<void(std::vector<T>&)>* deliver = nullptr;
  std::size_t deliver_batch = 0;
  bool delivering = false;
  std::vector<T> delivery;  // the batch of the delivery running now
};

// Under the lock, before `wake` is changed: waits for the wakes running now. No other
// can start meanwhile, as starting one takes the lock.
template <class T>
void wait_for_wakes(ChannelState<T>& state) {
  while (state.waking.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

// Rounds of delivery a sender runs at most before it leaves the rest to the receiver's
// thread: a sender on a busy channel is not kept delivering others' messages for long.
inline constexpr std::size_t kSenderDeliveryRounds = 4;

// Runs one delivery: takes a batch under `lock`, delivers it without the lock, then
// locks again. The caller has set `delivering`; should the delivery throw, it is
// cleared (and the receiver's thread woken) before the exception goes on.
template <class T>
void run_delivery(ChannelState<T>& state, std::unique_lock<std::mutex>& lock) {
  state.delivery.clear();
  for (std::size_t taken = 0; taken < state.deliver_batch && !state.queue.empty(); ++taken) {
    state.delivery.push_back(std::move(state.queue.front()));
    state.queue.pop_front();
  }
  auto& deliver = *state.deliver;
  lock.unlock();
  struct ClearOnThrow {
    ChannelState<T>& state;
    bool done = false;
    ~ClearOnThrow() {
      if (done) return;
      {
        std::lock_guard relock(state.mutex);
        state.delivering = false;
      }
      state.ready.notify_all();
    }
  } guard{state};
  deliver(state.delivery);
  state.delivery.clear();
  guard.done = true;
  lock.lock();
}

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
    bool notify;
    bool wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return unexpected(SendError<T>{std::move(value)});
      wake = wake_due();
      state_->queue.push_back(std::move(value));
      notify = !state_->delivering;  // the delivery running now takes it
    }
    if (wake) run_wake();
    if (notify) state_->ready.notify_one();
    return {};
  }

  // Sends `values` in order under one lock, moving from them; one wake for all of them.
  // Fails, sending none, once the receiver is gone.
  template <class Values>
  bool send_many(Values& values) const {
    if (!state_) return false;
    bool notify;
    bool wake;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      wake = queue_all(values);
      notify = !state_->delivering;
    }
    if (wake) run_wake();
    if (notify) state_->ready.notify_one();
    return true;
  }

  // Sends `values` as send_many does; then, when the receiver serves and no delivery
  // runs, delivers on this thread what is queued (what came before them, then these), a
  // few batches at most, and leaves any rest to the receiver's thread. For a sender that
  // holds no lock the receiver's delivery may take: it runs with none of the channel's.
  template <class Values>
  bool deliver_many(Values& values) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    if (queue_all(values)) {
      lock.unlock();
      run_wake();
      lock.lock();
    }
    if (state_->delivering) return true;  // the delivery running now takes them
    if (state_->deliver == nullptr) {
      lock.unlock();
      state_->ready.notify_one();
      return true;
    }
    state_->delivering = true;
    for (std::size_t round = 0; round < detail::kSenderDeliveryRounds && !state_->queue.empty(); ++round) {
      detail::run_delivery(*state_, lock);
    }
    state_->delivering = false;
    const bool rest = !state_->queue.empty();
    lock.unlock();
    if (rest) state_->ready.notify_one();
    return true;
  }
  // One value, as deliver_many.
  bool deliver(T value) const {
    T values[1] = {std::move(value)};
    return deliver_many(values);
  }

  // Whether every value sent so far has left the queue and no delivery of them still
  // runs: a serving receiver has handed them all on. True once the receiver is gone.
  bool all_taken() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->queue.empty() && !state_->delivering;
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

  // Under the lock, before a send: whether it is onto an empty queue of a receiver that
  // wants a wake; if so the wake is counted as running from now on (run_wake).
  bool wake_due() const {
    if (!state_->queue.empty() || !state_->wake) return false;
    state_->waking.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  // Under the lock, the receiver alive: queues every value; whether a wake is due.
  template <class Values>
  bool queue_all(Values& values) const {
    const bool wake = !std::empty(values) && wake_due();
    for (auto& value : values) state_->queue.push_back(std::move(value));
    return wake;
  }
  // Without the lock, so that the receiver it wakes does not find the lock still held.
  void run_wake() const {
    state_->wake();
    state_->waking.fetch_sub(1, std::memory_order_release);
  }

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

  // From now on `wake` runs after every send onto an empty queue, on the sender's thread
  // once the send has let go of the channel's lock; it must not use the channel. Once
  // this returns with an empty function, no wake runs any more, nor is one still
  // running. For a receiver that waits on something else as well (a socket): it waits
  // only once it has found the queue empty, so one wake per empty queue is enough.
  void set_wake(std::function<void()> wake) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    detail::wait_for_wakes(*state_);
    state_->wake = std::move(wake);
  }

  // Hands the queued messages to `deliver`, in order, at most `batch` at a time, until
  // no sender is left and the queue is empty. Meanwhile a sender's deliver_many may run
  // `deliver` on its own thread instead: never two deliveries at once.
  void serve(std::function<void(std::vector<T>&)> deliver, std::size_t batch) {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->deliver = &deliver;
    state_->deliver_batch = batch > 0 ? batch : 1;
    try {
      for (;;) {
        state_->ready.wait(lock, [&] {
          return (!state_->queue.empty() || state_->senders == 0) && !state_->delivering;
        });
        if (state_->queue.empty()) break;  // no sender left
        state_->delivering = true;
        detail::run_delivery(*state_, lock);
        state_->delivering = false;
      }
    } catch (...) {
      std::lock_guard relock(state_->mutex);  // the delivery that threw left it unlocked
      state_->deliver = nullptr;
      throw;
    }
    state_->deliver = nullptr;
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
      detail::wait_for_wakes(*state_);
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
