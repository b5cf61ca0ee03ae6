// A fake HID library: devices are added by the test with whatever answers behind
// them (scripted reports or a simulated sensor), and calls are recorded in order.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sensors/zerezedi/usbhid/hid_library.h"

namespace vesk_test {

// What answers behind one device path. Called by one thread at a time per open device.
class HidPeer {
 public:
  virtual ~HidPeer() = default;
  virtual vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> write_report(std::span<const std::uint8_t> report) = 0;
  // The next input report into `buffer`; 0 bytes when none comes within the time-out.
  virtual vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> read_report(std::span<std::uint8_t> buffer,
                                                                       int timeout_ms) = 0;
};

// Input reports and failures given in order; once used up, every read gives nothing.
class ScriptedHidPeer final : public HidPeer {
 public:
  struct Nothing {};
  using ReadStep = std::variant<std::vector<std::uint8_t>, Nothing, vesk_core::sensors::zerezedi::usbhid::HidError>;

  // One read delivering exactly these bytes (as many as given, at most the buffer).
  void push_read(ReadStep step);
  // A report [K, chunk…] padded with zeros to 64 bytes.
  void push_report(std::uint8_t chunk_length, std::span<const std::uint8_t> chunk);
  void push_write_error(std::string text);
  // Every later read and write fails with this text, as after an unplug.
  void unplug(std::string text = "No such device");

  // Runs with the time-out of every read that delivers nothing (tests move a clock).
  std::function<void(int timeout_ms)> on_empty_read;

  std::vector<std::vector<std::uint8_t>> writes() const;
  std::vector<int> read_timeouts() const;
  std::size_t pending_reads() const;

  vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> write_report(std::span<const std::uint8_t> report) override;
  vesk_core::sensors::zerezedi::usbhid::HidResult<std::size_t> read_report(std::span<std::uint8_t> buffer,
                                                               int timeout_ms) override;

 private:
  mutable std::mutex mutex_;
  std::deque<ReadStep> reads_;
  std::deque<std::string> write_errors_;
  std::optional<std::string> unplugged_;
  std::vector<std::vector<std::uint8_t>> writes_;
  std::vector<int> read_timeouts_;
};

class FakeHidLibrary final : public vesk_core::sensors::zerezedi::usbhid::HidLibrary {
 public:
  std::optional<std::string> init_error;
  std::optional<std::string> enumerate_error;

  // The record of a Ze Rezedi sensor at `path` on USB.
  static vesk_core::sensors::zerezedi::usbhid::HidDeviceInfo ze_rezedi_info(std::string_view path,
                                                                std::optional<std::string> serial = "0001",
                                                                int interface_number = 0);

  // Listed by enumeration (when its ids match) and openable until removed.
  void add_device(vesk_core::sensors::zerezedi::usbhid::HidDeviceInfo info, std::shared_ptr<HidPeer> peer);
  // No longer listed nor openable; devices already open keep their peer.
  void remove_device(std::string_view path);
  // Opening this path fails with the text.
  void fail_open(std::string_view path, std::string text);

  // "init", "enumerate 08f7:0010", "open <path>", "close <path>", in call order.
  std::vector<std::string> calls() const;
  int open_devices() const;

  vesk_core::sensors::zerezedi::usbhid::HidResult<void> init() override;
  vesk_core::sensors::zerezedi::usbhid::HidResult<std::vector<vesk_core::sensors::zerezedi::usbhid::HidDeviceInfo>> enumerate(
      std::uint16_t vendor_id, std::uint16_t product_id) override;
  vesk_core::sensors::zerezedi::usbhid::HidResult<vesk_core::sensors::zerezedi::usbhid::HidDevicePtr> open_path(
      std::span<const std::uint8_t> path) override;

 private:
  struct Entry {
    vesk_core::sensors::zerezedi::usbhid::HidDeviceInfo info;
    std::shared_ptr<HidPeer> peer;
  };
  friend class FakeHidDevice;
  void record(std::string call);
  void device_closed(const std::string& path);

  mutable std::mutex mutex_;
  std::vector<Entry> devices_;
  std::map<std::string, std::string, std::less<>> open_errors_;
  std::vector<std::string> calls_;
  int open_devices_ = 0;
};

}  // namespace vesk_test
