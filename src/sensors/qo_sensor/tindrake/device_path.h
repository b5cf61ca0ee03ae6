// The stable texts a Qo sensor on libusb is known by: its instance id (what the
// backend, the device lock and the client see) and the text of its root hub.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk_core::sensors::qo_sensor::tindrake {

// The serial as it may appear inside an instance id: ASCII letters in lower case;
// bytes outside printable ASCII, and ' ', '#', '%', '/' and '\', as "%xx".
std::string serial_path_part(std::string_view serial);

// "usb#vid_06ec&pid_0001#<serial part>#<bus>-<port path>", e.g.
// "usb#vid_06ec&pid_0001#qo-kor-000001#1-2.3". The port path is the port numbers
// from the root hub joined by '.', or "0" when they are unknown.
std::string instance_id_for(std::string_view serial, std::uint8_t bus, std::span<const std::uint8_t> ports);

// The root hub of a bus: one bus is one start-of-frame counter, which is what
// sensors started together must share. "usb1" for bus 1.
std::string root_hub_text(std::uint8_t bus);

// The third '#'-separated part of an instance id, or nothing when it has fewer parts.
std::optional<std::string_view> serial_part_of(std::string_view instance_id);

// True when the serial part begins with "rdv-", "qo-" or "kv-" (byte for byte).
bool has_qo_serial_prefix(std::string_view serial_part);

// ASCII upper case; other bytes unchanged.
std::string ascii_upper(std::string_view text);

}  // namespace vesk_core::sensors::qo_sensor::tindrake
