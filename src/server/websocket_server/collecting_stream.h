// A stream layer under the WebSocket stream that, once collecting, keeps every write
// instead of sending it: a pass's messages and any control frame the WebSocket library
// writes meanwhile go to the layer below in one write, in the order written. Included
// by tls_websocket.cpp only; used by one thread through one io_context.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vesk_core::server::websocket_server {

template <class Next>
class CollectingStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using error_code = boost::beast::error_code;

  template <class... Args>
  explicit CollectingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // From now on writes are collected (before: passed straight on, for the handshakes).
  void start_collecting() { collecting_ = true; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Collecting: takes every byte at once (or fails with the error of an earlier send).
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (!collecting_) return next_.async_write_some(buffers, std::forward<Handler>(handler));
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto completion, const ConstBuffers& data) {
          std::size_t taken = 0;
          if (!error_) {
            taken = boost::asio::buffer_size(data);
            const std::size_t at = collected_.size();
            collected_.resize(at + taken);
            boost::asio::buffer_copy(boost::asio::buffer(collected_.data() + at, taken), data);
          }
          boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::move(completion), error_, taken));
        },
        handler, buffers);
  }

  // Appends bytes the caller framed itself.
  void collect(std::span<const std::uint8_t> bytes) { collected_.insert(collected_.end(), bytes.begin(), bytes.end()); }

  std::size_t collected() const { return collected_.size(); }
  bool sending() const { return sending_now_; }
  // The error that ended a send; every later write fails with it.
  const error_code& error() const { return error_; }

  // Hands everything collected to the layer below, unless a send is still running (its
  // end starts the next one).
  void send_collected() {
    if (sending_now_) return;
    if (error_ || collected_.empty()) {
      if (after_sent_) boost::asio::post(get_executor(), [this] { finish_sending(); });
      return;
    }
    sending_.swap(collected_);
    sending_now_ = true;
    boost::asio::async_write(next_, boost::asio::buffer(sending_), [this](error_code ec, std::size_t) {
      sending_now_ = false;
      sending_.clear();
      // A buffer grown for a large message is not kept for the small ones after it.
      if (sending_.capacity() > kKeptBufferBytes) std::vector<std::uint8_t>().swap(sending_);
      if (ec) error_ = ec;
      if (after_sent_) send_collected();
    });
  }

  // Sends everything collected, then runs `done` with the error, if any.
  void after_sending_all(std::function<void(error_code)> done) {
    after_sent_ = std::move(done);
    send_collected();
  }

 private:
  static constexpr std::size_t kKeptBufferBytes = 1024 * 1024;

  void finish_sending() {
    if (sending_now_ || (!error_ && !collected_.empty()) || !after_sent_) return;
    auto done = std::move(after_sent_);
    after_sent_ = nullptr;
    done(error_);
  }

  Next next_;
  bool collecting_ = false;
  std::vector<std::uint8_t> collected_;
  std::vector<std::uint8_t> sending_;
  bool sending_now_ = false;
  error_code error_;
  std::function<void(error_code)> after_sent_;
};

// The WebSocket library's end of a connection: what was collected goes out first (a
// close frame, say), then the layer below is torn down.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CollectingStream<Next>& stream, Handler&& handler) {
  auto held = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  stream.after_sending_all([&stream, role, held](boost::beast::error_code ec) {
    if (ec) {
      boost::asio::post(stream.get_executor(), boost::beast::bind_front_handler(std::move(*held), ec));
      return;
    }
    boost::beast::async_teardown(role, stream.next_layer(), std::move(*held));
  });
}

}  // namespace vesk_core::server::websocket_server
