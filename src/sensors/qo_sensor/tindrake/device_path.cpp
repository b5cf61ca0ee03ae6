/*
 * Builds the '#'-separated instance id of a sensor and takes its serial part out again. The serial
 * is escaped before it is placed between two '#', so a '#' inside it cannot be mistaken for a
 * separator. Prefixes are compared in lower case, the form the escaping leaves letters in.
 */
#include "sensors/qo_sensor/tindrake/device_path.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vesk_core::sensors::qo_sensor::tindrake {

std::string serial_path_part(std::string_view serial) {
  std::string part;
  part.reserve(serial.size());
  for (const char c : serial) {
    const auto byte = static_cast<unsigned char>(c);
    // '%' is escaped too, so a literal one cannot be read as an escape: "QO 1" becomes "qo%201"
    // and "a%b" becomes "a%25b".
    const bool plain = byte > 0x20 && byte < 0x7F && c != '#' && c != '%' && c != '/' && c != '\\';
    if (!plain) {
      part += fmt::format("%{:02x}", byte);
    } else if (c >= 'A' && c <= 'Z') {
      part += static_cast<char>(c - 'A' + 'a');
    } else {
      part += c;
    }
  }
  return part;
}

std::string instance_id_for(std::string_view serial, std::uint8_t bus, std::span<const std::uint8_t> ports) {
  std::string port_path = ports.empty() ? std::string("0") : fmt::format("{}", fmt::join(ports, "."));
  return fmt::format("usb#vid_06ec&pid_0001#{}#{}-{}", serial_path_part(serial), bus, port_path);
}

std::string root_hub_text(std::uint8_t bus) { return fmt::format("usb{}", bus); }

std::optional<std::string_view> serial_part_of(std::string_view instance_id) {
  std::size_t start = 0;
  // Skips two separators: in "usb#vid_06ec&pid_0001#qo-1#1-2" `start` ends at the 'q'. The view
  // returned points into the caller's text and must not outlive it.
  for (int part = 0; part < 2; ++part) {
    const auto hash = instance_id.find('#', start);
    if (hash == std::string_view::npos) return std::nullopt;
    start = hash + 1;
  }
  const auto end = instance_id.find('#', start);
  return instance_id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool has_qo_serial_prefix(std::string_view serial_part) {
  static constexpr std::array<std::string_view, 3> prefixes = {"rdv-", "qo-", "kv-"};
  for (const auto prefix : prefixes) {
    if (serial_part.starts_with(prefix)) return true;
  }
  return false;
}

std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace vesk_core::sensors::qo_sensor::tindrake
