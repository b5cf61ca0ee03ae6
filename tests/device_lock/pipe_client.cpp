/*
 * Plays the other program at a device pipe: it derives the socket name from the device path,
 * connects, sends one UTF-16 message and decodes the reply to UTF-8.
 */
#include "device_lock/pipe_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "device_lock/names.h"
#include "util/utf16.h"

namespace vesk_test {

using namespace vesk_core;

std::optional<platform::UniqueFd> connect_device_pipe(std::string_view device_path) {
  const std::string name = device_lock::device_pipe_name(device_path);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto pipe = platform::connect_abstract(name);
    if (pipe) return std::move(*pipe);
    // The deadline is looked at after a failed try, so at least one attempt is made.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool device_pipe_exists(std::string_view device_path) {
  // Makes a single attempt, and the connection it opens closes again at once.
  return platform::connect_abstract(device_lock::device_pipe_name(device_path)).has_value();
}

std::optional<std::string> ask(const platform::UniqueFd& pipe, const std::vector<std::uint8_t>& message,
                               std::chrono::milliseconds wait) {
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
  // program.
  if (::send(pipe.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
    return std::nullopt;
  }
  auto answer = platform::receive_message(pipe, wait);
  if (!answer) return std::nullopt;
  return util::utf16le_to_utf8_lossy(*answer);
}

std::optional<std::string> ask(const platform::UniqueFd& pipe, std::string_view message) {
  return ask(pipe, utf16(message));
}

std::vector<std::uint8_t> utf16(std::string_view text, bool terminator) {
  auto bytes = util::utf8_to_utf16le(text);
  if (terminator) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

std::string test_device_path(std::string_view tag) {
  // The process id and tag sit in the third # part, the last one kept in lock and pipe names.
  // Doubled braces print as single ones.
  return fmt::format("\\\\?\\usb#vid_06ec&pid_0001#vesk-test-{}-{}#{{a5dcbf10-6530-11d2-901f-00c04fb951ed}}",
                     ::getpid(), tag);
}

}  // namespace vesk_test
