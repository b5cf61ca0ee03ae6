// An in-process client connection whose writes and reads follow a script.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/websocket_server/client_connection.h"

namespace vesk_core::server::websocket_server {

class FakeClientConnection final : public ClientConnection {
 public:
  using Step = std::function<ReadResult()>;

  // Outcomes of the next write_message calls (Written once the script is used up).
  std::deque<WriteResult::Status> write_script;
  // Outcomes of the next flush calls (Done once used up).
  std::deque<FlushResult::Status> flush_script;
  // The next reads; once used up the connection reports it is closed.
  std::deque<Step> read_script;

  std::vector<std::string> offered;  // every payload offered to write_message
  std::vector<std::string> taken;    // the payloads the connection took
  std::vector<std::string> calls;    // "write x", "flush", "read", "wait 10ms", "close 1001", in order
  int wakes = 0;                     // wake() calls (the tests make them on their own thread)
  bool awaiting_close = false;       // what closing() tells

  static OutgoingMessage message(const std::string& text) {
    return OutgoingMessage::binary_message(std::vector<std::uint8_t>(text.begin(), text.end()));
  }
  static Step nothing() { return [] { return ReadResult{ReadResult::Status::WouldBlock, {}, {}}; }; }
  static Step text(std::string payload) { return incoming(IncomingMessage::Kind::Text, std::move(payload)); }
  static Step incoming(IncomingMessage::Kind kind, std::string payload) {
    return [kind, payload] { return ReadResult{ReadResult::Status::Message, IncomingMessage{kind, payload}, {}}; };
  }
  static Step fails(std::string error) {
    return [error] { return ReadResult{ReadResult::Status::Failed, {}, error}; };
  }
  // Runs `action`, then reports nothing to read.
  static Step then_nothing(std::function<void()> action) {
    return [action] {
      action();
      return ReadResult{ReadResult::Status::WouldBlock, {}, {}};
    };
  }

  WriteResult write_message(OutgoingMessage message) override {
    const std::string payload(message.payload.begin(), message.payload.end());
    offered.push_back(payload);
    calls.push_back("write " + payload);
    WriteResult::Status status = WriteResult::Status::Written;
    if (!write_script.empty()) {
      status = write_script.front();
      write_script.pop_front();
    }
    if (status == WriteResult::Status::BlockedNotTaken) return {status, std::move(message), {}};
    if (status == WriteResult::Status::Failed) return {status, std::nullopt, "ConnectionReset"};
    taken.push_back(payload);
    return {status, std::nullopt, {}};
  }

  FlushResult flush() override {
    calls.push_back("flush");
    FlushResult::Status status = FlushResult::Status::Done;
    if (!flush_script.empty()) {
      status = flush_script.front();
      flush_script.pop_front();
    }
    return {status, status == FlushResult::Status::Failed ? "ConnectionReset" : ""};
  }

  void wait_ready(std::chrono::nanoseconds timeout) override {
    calls.push_back(fmt::format("wait {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  }
  void wake() override { ++wakes; }
  // Waits for the peer's answer from now on (closing()).
  void close_going_away() override {
    calls.push_back("close 1001");
    awaiting_close = true;
  }
  bool closing() const override { return awaiting_close; }

  ReadResult read_message() override {
    calls.push_back("read");
    if (read_script.empty()) return {ReadResult::Status::Closed, {}, {}};
    Step step = std::move(read_script.front());
    read_script.pop_front();
    return step();
  }
};

}  // namespace vesk_core::server::websocket_server
