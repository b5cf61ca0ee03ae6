/*
 * Stands in for the HID layer with two parts, each under its own mutex. The library keeps the list
 * of devices, answers enumerate and open_path from it, and logs calls in order. Opening a listed
 * path yields a device that passes reads and writes to the peer behind that path and reports back
 * to the library when destroyed. The scripted peer plays its queued reads one at a time and can be
 * made to fail by a queued write error or by an unplug, which overrides everything queued.
 */
#include "support/fake_hid_library.h"

#include <algorithm>
#include <fmt/format.h>

#include "wire/zerezedi/usb_ids.h"

namespace vesk_test {

using vesk_core::util::unexpected;
using vesk_core::sensors::zerezedi::usbhid::HidBusType;
using vesk_core::sensors::zerezedi::usbhid::HidDeviceInfo;
using vesk_core::sensors::zerezedi::usbhid::HidDevicePtr;
using vesk_core::sensors::zerezedi::usbhid::HidError;
using vesk_core::sensors::zerezedi::usbhid::HidResult;

namespace {
std::string text_of(std::span<const std::uint8_t> path) { return std::string(path.begin(), path.end()); }
}  // namespace

void ScriptedHidPeer::push_read(ReadStep step) {
  std::lock_guard lock(mutex_);
  reads_.push_back(std::move(step));
}

// The length byte is sent as given and not checked against the chunk, so a test can build a report
// whose length disagrees with its data. Length 5 with the chunk {1, 2} gives 5, 1, 2 and then 61
// zeros. Bytes of the chunk past the 63rd are dropped.
void ScriptedHidPeer::push_report(std::uint8_t chunk_length, std::span<const std::uint8_t> chunk) {
  std::vector<std::uint8_t> report(64, 0);
  report[0] = chunk_length;
  std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), 63), report.begin() + 1);
  push_read(std::move(report));
}

void ScriptedHidPeer::push_write_error(std::string text) {
  std::lock_guard lock(mutex_);
  write_errors_.push_back(std::move(text));
}

void ScriptedHidPeer::unplug(std::string text) {
  std::lock_guard lock(mutex_);
  unplugged_ = std::move(text);
}

std::vector<std::vector<std::uint8_t>> ScriptedHidPeer::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::vector<int> ScriptedHidPeer::read_timeouts() const {
  std::lock_guard lock(mutex_);
  return read_timeouts_;
}

std::size_t ScriptedHidPeer::pending_reads() const {
  std::lock_guard lock(mutex_);
  return reads_.size();
}

HidResult<std::size_t> ScriptedHidPeer::write_report(std::span<const std::uint8_t> report) {
  std::lock_guard lock(mutex_);
  // An unplug wins over queued errors and leaves them in the queue. Otherwise each queued error
  // fails one write, and a failed write is not added to writes_.
  if (unplugged_) return unexpected(HidError{*unplugged_});
  if (!write_errors_.empty()) {
    HidError error{std::move(write_errors_.front())};
    write_errors_.pop_front();
    return unexpected(std::move(error));
  }
  writes_.emplace_back(report.begin(), report.end());
  return report.size();
}

HidResult<std::size_t> ScriptedHidPeer::read_report(std::span<std::uint8_t> buffer, int timeout_ms) {
  std::function<void(int)> idle;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any outcome is chosen, so failed and empty reads show up in read_timeouts()
    // too.
    read_timeouts_.push_back(timeout_ms);
    if (unplugged_) return unexpected(HidError{*unplugged_});
    if (!reads_.empty()) {
      ReadStep step = std::move(reads_.front());
      reads_.pop_front();
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&step)) {
        const std::size_t n = std::min(bytes->size(), buffer.size());
        std::copy_n(bytes->begin(), n, buffer.begin());
        // An empty byte vector delivers nothing, so it goes on to the idle callback just as
        // Nothing does. A report longer than the buffer is cut: the step has already left the
        // queue, so its tail is not given to the next read.
        if (n > 0) return n;
      } else if (auto* error = std::get_if<HidError>(&step)) {
        return unexpected(std::move(*error));
      }
    }
    // Copied here and called after the lock is released, so the callback may use this peer, for
    // example push the next report. This read still returns 0; the pushed report comes with the
    // following one.
    idle = on_empty_read;
  }
  if (idle) idle(timeout_ms);
  return std::size_t{0};
}

// An open fake device: forwards to the peer and tells the library when it closes.
class FakeHidDevice final : public vesk_core::sensors::zerezedi::usbhid::HidDevice {
 public:
  FakeHidDevice(FakeHidLibrary& library, std::string path, std::shared_ptr<HidPeer> peer)
      : library_(library), path_(std::move(path)), peer_(std::move(peer)) {}
  FakeHidDevice(const FakeHidDevice&) = delete;
  FakeHidDevice& operator=(const FakeHidDevice&) = delete;
  // The close is logged through the library, which must therefore outlive every device it opened.
  ~FakeHidDevice() override { library_.device_closed(path_); }

  HidResult<std::size_t> write(std::span<const std::uint8_t> report) override { return peer_->write_report(report); }
  HidResult<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    return peer_->read_report(buffer, timeout_ms);
  }

 private:
  FakeHidLibrary& library_;
  std::string path_;
  // Shared with the library's entry, so an open device keeps working after remove_device has
  // erased that entry.
  std::shared_ptr<HidPeer> peer_;
};

HidDeviceInfo FakeHidLibrary::ze_rezedi_info(std::string_view path, std::optional<std::string> serial,
                                             int interface_number) {
  HidDeviceInfo info;
  info.path.assign(path.begin(), path.end());
  info.vendor_id = vesk_core::wire::zerezedi::kZeRezediVendorId;
  info.product_id = vesk_core::wire::zerezedi::kZeRezediProductId;
  info.serial_number = std::move(serial);
  info.interface_number = interface_number;
  info.bus_type = HidBusType::Usb;
  return info;
}

void FakeHidLibrary::add_device(HidDeviceInfo info, std::shared_ptr<HidPeer> peer) {
  std::lock_guard lock(mutex_);
  devices_.push_back(Entry{std::move(info), std::move(peer)});
}

void FakeHidLibrary::remove_device(std::string_view path) {
  std::lock_guard lock(mutex_);
  // Erases every entry with this path, duplicates included.
  std::erase_if(devices_, [&](const Entry& e) { return text_of(e.info.path) == path; });
}

void FakeHidLibrary::fail_open(std::string_view path, std::string text) {
  std::lock_guard lock(mutex_);
  // Stays in force for every later open of this path, and a second call replaces the text.
  open_errors_[std::string(path)] = std::move(text);
}

std::vector<std::string> FakeHidLibrary::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeHidLibrary::open_devices() const {
  std::lock_guard lock(mutex_);
  return open_devices_;
}

void FakeHidLibrary::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Takes the library's mutex, so a device must not be destroyed while that mutex is held.
void FakeHidLibrary::device_closed(const std::string& path) {
  std::lock_guard lock(mutex_);
  calls_.push_back("close " + path);
  --open_devices_;
}

HidResult<void> FakeHidLibrary::init() {
  record("init");
  if (init_error) return unexpected(HidError{*init_error});
  return {};
}

HidResult<std::vector<HidDeviceInfo>> FakeHidLibrary::enumerate(std::uint16_t vendor_id, std::uint16_t product_id) {
  std::lock_guard lock(mutex_);
  // Logged directly and not through record(), which would lock the mutex already held here.
  calls_.push_back(fmt::format("enumerate {:04x}:{:04x}", vendor_id, product_id));
  if (enumerate_error) return unexpected(HidError{*enumerate_error});
  std::vector<HidDeviceInfo> out;
  for (const Entry& e : devices_) {
    // An id of 0 matches any value, as in hidapi: vendor 0x08f7 with product 0 lists every product
    // of that vendor.
    if ((vendor_id == 0 || e.info.vendor_id == vendor_id) && (product_id == 0 || e.info.product_id == product_id)) {
      out.push_back(e.info);
    }
  }
  return out;
}

HidResult<HidDevicePtr> FakeHidLibrary::open_path(std::span<const std::uint8_t> path) {
  std::lock_guard lock(mutex_);
  const std::string text = text_of(path);
  calls_.push_back("open " + text);
  // Checked before the device list, so a path set to fail does so whether or not it was added. The
  // attempt is already in the log, but open_devices_ counts successes only.
  if (auto failing = open_errors_.find(text); failing != open_errors_.end()) {
    return unexpected(HidError{failing->second});
  }
  // With two entries on one path, the one added first is opened.
  for (const Entry& e : devices_) {
    if (e.info.path == std::vector<std::uint8_t>(path.begin(), path.end())) {
      ++open_devices_;
      return HidDevicePtr(std::make_unique<FakeHidDevice>(*this, text, e.peer));
    }
  }
  return unexpected(HidError{"No such file or directory"});
}

}  // namespace vesk_test
