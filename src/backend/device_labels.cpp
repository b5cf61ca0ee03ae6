/*
 * Keeps, for each product, a list of the sensors seen, with their position, restart count and last
 * firmware update. The methods that take a product and a serial number reach their entry through
 * find_or_add inside with_device_labels, so even a query adds a sensor that was not known. An
 * update goes from started to completed, which leaves it awaiting a check, and then to verified or
 * failed, which both end that wait. The free functions at the end forward to one store shared by
 * the whole process.
 */
#include "backend/device_labels.h"

#include <algorithm>
#include <random>

#include "log/log.h"

namespace vesk_core::backend {

namespace {
constexpr std::string_view log_target = "vesk_core::backend::device_labels";

// The sensor's entry and its 1-based position, appended when it is new.
std::pair<SensorInfo&, std::uint32_t> find_or_add(DeviceLabelMap& labels, std::string_view product,
                                                  std::string_view serial) {
  auto it = labels.find(product);
  if (it == labels.end()) it = labels.emplace(std::string(product), std::vector<SensorInfo>{}).first;
  auto& sensors = it->second;
  const auto found = std::find_if(sensors.begin(), sensors.end(),
                                  [&](const SensorInfo& s) { return s.serial_number == serial; });
  if (found != sensors.end()) {
    // The position is the device number: a match at index 2 gives 3. Erasing or reordering entries
    // would therefore renumber the sensors behind them.
    return {*found, static_cast<std::uint32_t>(found - sensors.begin() + 1)};
  }
  // The push may move the vector's elements, so a reference from an earlier call for this product
  // must not be kept across it. The new entry's number is the new size.
  sensors.push_back(SensorInfo{std::string(serial), std::nullopt, 0});
  return {sensors.back(), static_cast<std::uint32_t>(sensors.size())};
}

// Uniform in [0, 1) with 24-bit resolution, from this thread's own generator.
double random_unit() {
  thread_local std::mt19937 generator{std::random_device{}()};
  // The shift leaves 24 bits, so the largest draw is 16777215 / 16777216, which stays below 1.
  return static_cast<double>(generator() >> 8) / static_cast<double>(1u << 24);
}
}  // namespace

// The record prints as SensorFwUpdateInfo, which differs from the type's name.
void fmt_debug(util::DebugWriter& w, const SensorFirmwareUpdateInfo& info) {
  w.record("SensorFwUpdateInfo")
      .field("started", info.started)
      .field("completed", info.completed)
      .field("failed", info.failed)
      .field("failed_attempts", info.failed_attempts)
      .field("awaiting_check", info.awaiting_check)
      .field("asked_again", info.asked_again)
      .finish();
}

void fmt_debug(util::DebugWriter& w, const SensorInfo& info) {
  w.record("SensorInfo")
      .field("serial_number", info.serial_number)
      .field("last_fw_update", info.last_fw_update)
      .field("restart_count", info.restart_count)
      .finish();
}

// Writes the error line as well as building the error, so each call adds a line to the log.
wire::VeskError DeviceLabels::poisoned_error() {
  const std::string text = "Device-labels data has been corrupted: Poisoned(..)";
  VLOG_ERROR("{}", text);
  return wire::VeskError::UnknownOrOther(text);
}

void DeviceLabels::back_off() {
  // The cast drops the fraction, so the wait is 10 to 109 whole milliseconds; a draw of 0.5 gives
  // 60. Since each thread has its own generator, threads that back off together tend to wake at
  // different times.
  const auto millis = static_cast<std::int64_t>(10.0 + 100.0 * random_unit());
  clock_->sleep(std::chrono::milliseconds(millis));
}

// Numbers follow the order in which a product's serial numbers were first named to the store, and
// each product counts from 1.
wire::Result<std::uint32_t> DeviceLabels::get_device_number(std::string_view product, std::string_view serial) {
  return with_device_labels([&](DeviceLabelMap& m) { return find_or_add(m, product, serial).second; });
}

wire::Result<std::uint32_t> DeviceLabels::get_restart_count(std::string_view product, std::string_view serial) {
  return with_device_labels(
      [&](DeviceLabelMap& m) { return find_or_add(m, product, serial).first.restart_count; });
}

wire::Result<std::uint32_t> DeviceLabels::count_restart(std::string_view product, std::string_view serial) {
  return with_device_labels([&](DeviceLabelMap& m) {
    // A sensor not seen before starts at 0, so its first counted restart returns 1.
    auto& entry = find_or_add(m, product, serial).first;
    entry.restart_count += 1;  // unsigned: wraps at 32 bits
    return entry.restart_count;
  });
}

wire::Result<SensorFirmwareUpdateInfo> DeviceLabels::record_firmware_update_started(std::string_view product,
                                                                  std::string_view serial) {
  // Read before the map is entered, so the stamp marks the call and not the moment the entry is
  // written.
  const util::Instant now = clock_->now();
  return with_device_labels([&](DeviceLabelMap& m) {
    auto& entry = find_or_add(m, product, serial).first;
    // A new attempt keeps the count of those that failed before it.
    const std::uint32_t failed = entry.last_fw_update ? entry.last_fw_update->failed_attempts : 0;
    // The whole record is replaced: the completed and failed times are cleared and the flags
    // return to their defaults. After two failed attempts the new record still says 2.
    entry.last_fw_update = SensorFirmwareUpdateInfo{now, std::nullopt, std::nullopt, failed};
    return *entry.last_fw_update;
  });
}

wire::Result<SensorFirmwareUpdateInfo> DeviceLabels::record_firmware_update_completed(std::string_view product,
                                                                    std::string_view serial) {
  const util::Instant now = clock_->now();
  return with_device_labels([&](DeviceLabelMap& m) {
    auto& entry = find_or_add(m, product, serial).first;
    if (entry.last_fw_update) {
      // The count of failures goes on: only the version check after the boot shows
      // whether the image took.
      entry.last_fw_update->completed = now;
      entry.last_fw_update->failed.reset();
    } else {
      // No start was recorded, so the completion time stands in for it too.
      entry.last_fw_update = SensorFirmwareUpdateInfo{now, now};
    }
    // Set on both paths; a later verified or failed report clears it.
    entry.last_fw_update->awaiting_check = true;
    // The caller gets a new record with both times set to now. The stored start time, failure
    // count and awaiting_check are not in it.
    return SensorFirmwareUpdateInfo{now, now};
  });
}

// An empty optional inside a successful result means that no update is on record for the sensor,
// which is different from an error in reaching the data.
wire::Result<std::optional<SensorFirmwareUpdateInfo>> DeviceLabels::get_last_firmware_update(std::string_view product,
                                                                           std::string_view serial) {
  return with_device_labels(
      [&](DeviceLabelMap& m) { return find_or_add(m, product, serial).first.last_fw_update; });
}

wire::Result<std::uint32_t> DeviceLabels::record_firmware_update_failed(std::string_view product, std::string_view serial) {
  const util::Instant now = clock_->now();
  return with_device_labels([&](DeviceLabelMap& m) {
    auto& entry = find_or_add(m, product, serial).first;
    // A failure may arrive with no start on record; the record is then made here, so that the
    // lines below have one to write to.
    if (!entry.last_fw_update) entry.last_fw_update = SensorFirmwareUpdateInfo{now, std::nullopt};
    entry.last_fw_update->failed = now;
    entry.last_fw_update->awaiting_check = false;
    // Returns the count with this failure included: 1 for the first. The completed time is left
    // alone, so an image that was written but failed its check has both times.
    return ++entry.last_fw_update->failed_attempts;
  });
}

wire::Result<void> DeviceLabels::record_firmware_update_verified(std::string_view product, std::string_view serial) {
  return with_device_labels([&](DeviceLabelMap& m) {
    auto& entry = find_or_add(m, product, serial).first;
    // Without a record there is nothing to confirm, and the call still succeeds. Otherwise the
    // start and completion times stay and only the marks of failure and waiting go.
    if (!entry.last_fw_update) return;
    entry.last_fw_update->failed.reset();
    entry.last_fw_update->failed_attempts = 0;
    entry.last_fw_update->awaiting_check = false;
  });
}

// The flag lasts until the record is replaced by a new start or forgotten; without a record
// nothing is noted.
wire::Result<void> DeviceLabels::record_firmware_update_asked_again(std::string_view product, std::string_view serial) {
  return with_device_labels([&](DeviceLabelMap& m) {
    auto& entry = find_or_add(m, product, serial).first;
    if (entry.last_fw_update) entry.last_fw_update->asked_again = true;
  });
}

wire::Result<void> DeviceLabels::forget_firmware_update(std::string_view product, std::string_view serial) {
  // The failure count goes with the record, so the next start counts from 0. The sensor's entry
  // stays, and with it the device number and restart count.
  return with_device_labels([&](DeviceLabelMap& m) { find_or_add(m, product, serial).first.last_fw_update.reset(); });
}

wire::Result<DeviceLabelMap> DeviceLabels::device_labels_snapshot() {
  // The lambda returns by value, so the map is copied during the access and the caller's copy does
  // not follow later changes.
  return with_device_labels([](DeviceLabelMap& m) { return m; });
}

DeviceLabels& device_labels() {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static DeviceLabels store;
  return store;
}

wire::Result<std::uint32_t> get_device_number(std::string_view product, std::string_view serial) {
  return device_labels().get_device_number(product, serial);
}
wire::Result<std::uint32_t> get_restart_count(std::string_view product, std::string_view serial) {
  return device_labels().get_restart_count(product, serial);
}
wire::Result<std::uint32_t> count_restart(std::string_view product, std::string_view serial) {
  return device_labels().count_restart(product, serial);
}
wire::Result<SensorFirmwareUpdateInfo> record_firmware_update_started(std::string_view product, std::string_view serial) {
  return device_labels().record_firmware_update_started(product, serial);
}
wire::Result<SensorFirmwareUpdateInfo> record_firmware_update_completed(std::string_view product, std::string_view serial) {
  return device_labels().record_firmware_update_completed(product, serial);
}
wire::Result<std::optional<SensorFirmwareUpdateInfo>> get_last_firmware_update(std::string_view product,
                                                             std::string_view serial) {
  return device_labels().get_last_firmware_update(product, serial);
}
wire::Result<DeviceLabelMap> device_labels_snapshot() { return device_labels().device_labels_snapshot(); }

}  // namespace vesk_core::backend
