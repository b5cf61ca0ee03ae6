// A client of device pipes, as another program would ask this one for a device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/abstract_socket.h"

namespace vesk_test {

// Connects to the device's pipe, waiting up to 2 s for the pipe to appear.
std::optional<vesk_core::platform::UniqueFd> connect_device_pipe(std::string_view device_path);
// Whether the device's pipe accepts connections right now.
bool device_pipe_exists(std::string_view device_path);
// Sends raw bytes as one message; the answer decoded from UTF-16, or nothing when
// none came within the wait.
std::optional<std::string> ask(const vesk_core::platform::UniqueFd& pipe, const std::vector<std::uint8_t>& message,
                               std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
std::optional<std::string> ask(const vesk_core::platform::UniqueFd& pipe, std::string_view message);
// Little-endian UTF-16 of the text, optionally with a terminating NUL.
std::vector<std::uint8_t> utf16(std::string_view text, bool terminator = false);
// A device path unique to this process and tag, so parallel test runs never meet.
std::string test_device_path(std::string_view tag);

}  // namespace vesk_test
