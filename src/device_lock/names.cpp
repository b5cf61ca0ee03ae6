/*
 * Derives the lock and pipe names from the device path alone, so processes that use the same path
 * arrive at the same names.
 */
#include "device_lock/names.h"

namespace vesk_core::device_lock {

// For example, \\?\hid#a#b#c is first cut to \\?\hid#a#b and then becomes hid#a#b.
std::string device_lock_name(std::string_view device_path) {
  std::string name;
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t end = device_path.find('#', start);
    if (part > 0) name += '#';
    name += device_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  static constexpr std::string_view kPrefix = "\\\\?\\";
  // The search resumes where the erased prefix stood, so two prefixes in a row both go.
  for (std::size_t at = name.find(kPrefix); at != std::string::npos; at = name.find(kPrefix, at)) {
    name.erase(at, kPrefix.size());
  }
  return name;
}

std::string device_semaphore_name(std::string_view device_path) {
  return "Global\\" + device_lock_name(device_path) + "#_Semaphore";
}

std::string device_pipe_name(std::string_view device_path) {
  return "\\\\.\\pipe\\" + device_lock_name(device_path) + "#_Semaphore_pipe";
}

}  // namespace vesk_core::device_lock
