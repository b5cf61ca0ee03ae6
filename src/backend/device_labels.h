// Device labels: a stable device number per sensor of one product, restart counts and
// the last firmware update, kept for the life of the process.
//
// The store is only ever try-locked: a caller that finds it busy backs off for a
// random 10 to 109 ms and tries again, at most five times, so no thread blocks on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "clocks/real_clock.h"
#include "util/clock.h"
#include "util/debug_text.h"
#include "util/poisoning_mutex.h"
#include "wire/error.h"

namespace vesk_core::backend {

struct SensorFirmwareUpdateInfo {
  util::Instant started;
  std::optional<util::Instant> completed;
  std::optional<util::Instant> failed = std::nullopt;  // the end of the last attempt, when it failed
  std::uint32_t failed_attempts = 0;    // failed attempts since the last that succeeded
  // Completed, and the version the sensor then runs not yet checked: a boot that
  // re-enumerates leaves the check to the sensor's next thread.
  bool awaiting_check = false;
  // A client asked for the update again after its failures: not held off as recent.
  bool asked_again = false;

  bool operator==(const SensorFirmwareUpdateInfo&) const = default;
};

struct SensorInfo {
  std::string serial_number;
  std::optional<SensorFirmwareUpdateInfo> last_fw_update;
  std::uint32_t restart_count = 0;

  bool operator==(const SensorInfo&) const = default;
};

void fmt_debug(util::DebugWriter& w, const SensorFirmwareUpdateInfo& info);
void fmt_debug(util::DebugWriter& w, const SensorInfo& info);

// Product key to that product's sensors, in the order each was first seen.
using DeviceLabelMap = std::map<std::string, std::vector<SensorInfo>, std::less<>>;

inline constexpr int kLabelsLockTries = 5;
inline constexpr std::string_view kLabelsBusyText = "Failed to get device-number (Mutex failure)";

class DeviceLabels {
 public:
  explicit DeviceLabels(const util::Clock& clock = clocks::real_clock()) : clock_(&clock) {}
  DeviceLabels(const DeviceLabels&) = delete;
  DeviceLabels& operator=(const DeviceLabels&) = delete;

  // The 1-based position of the sensor among the sensors of its product.
  wire::Result<std::uint32_t> get_device_number(std::string_view product, std::string_view serial);
  wire::Result<std::uint32_t> get_restart_count(std::string_view product, std::string_view serial);
  // Raises the restart count (wrapping at 32 bits); the new count.
  wire::Result<std::uint32_t> count_restart(std::string_view product, std::string_view serial);
  // Marks a firmware update as started now, not completed.
  wire::Result<SensorFirmwareUpdateInfo> record_firmware_update_started(std::string_view product,
                                                      std::string_view serial);
  // Marks the update completed now (started now too when none was recorded) and its
  // version check awaited; the result has both instants set to the moment of the call.
  // The failures counted so far stay: the image may yet fail its version check.
  wire::Result<SensorFirmwareUpdateInfo> record_firmware_update_completed(std::string_view product,
                                                        std::string_view serial);
  wire::Result<std::optional<SensorFirmwareUpdateInfo>> get_last_firmware_update(std::string_view product,
                                                               std::string_view serial);
  // Marks the update failed now; the failed attempts so far, this one included.
  wire::Result<std::uint32_t> record_firmware_update_failed(std::string_view product, std::string_view serial);
  // The sensor runs the version it was updated to: its failures are forgotten.
  wire::Result<void> record_firmware_update_verified(std::string_view product, std::string_view serial);
  // A client asks for the update again after failures: the count stays, but the next
  // attempt is not held off as recent (one that begins ends that).
  wire::Result<void> record_firmware_update_asked_again(std::string_view product, std::string_view serial);
  // Forgets the last update and its failures: the next one is tried at once.
  wire::Result<void> forget_firmware_update(std::string_view product, std::string_view serial);
  wire::Result<DeviceLabelMap> device_labels_snapshot();

  // The one accessor: try-locks the store with back-off, then runs `operation` on the
  // map. An exception thrown by `operation` poisons the store for good.
  template <class Operation>
  auto with_device_labels(Operation&& operation) -> wire::Result<decltype(operation(std::declval<DeviceLabelMap&>()))>;

 private:
  // Logs and builds the error of a poisoned store.
  static wire::VeskError poisoned_error();
  void back_off();

  const util::Clock* clock_;
  util::PoisoningMutex mutex_;
  DeviceLabelMap labels_;
};

template <class Operation>
auto DeviceLabels::with_device_labels(Operation&& operation)
    -> wire::Result<decltype(operation(std::declval<DeviceLabelMap&>()))> {
  for (int attempt = 0; attempt < kLabelsLockTries; ++attempt) {
    {
      auto guard = mutex_.try_lock();
      if (guard.owns_lock()) {
        if (guard.poisoned()) return wire::fail(poisoned_error());
        if constexpr (std::is_void_v<decltype(operation(labels_))>) {
          operation(labels_);
          return {};
        } else {
          return operation(labels_);
        }
      }
    }
    back_off();
  }
  return wire::fail(wire::VeskError::UnknownOrOther(std::string(kLabelsBusyText)));
}

// The process-wide store, created empty on first use.
DeviceLabels& device_labels();

// The operations on the process-wide store.
wire::Result<std::uint32_t> get_device_number(std::string_view product, std::string_view serial);
wire::Result<std::uint32_t> get_restart_count(std::string_view product, std::string_view serial);
wire::Result<std::uint32_t> count_restart(std::string_view product, std::string_view serial);
wire::Result<SensorFirmwareUpdateInfo> record_firmware_update_started(std::string_view product, std::string_view serial);
wire::Result<SensorFirmwareUpdateInfo> record_firmware_update_completed(std::string_view product, std::string_view serial);
wire::Result<std::optional<SensorFirmwareUpdateInfo>> get_last_firmware_update(std::string_view product,
                                                             std::string_view serial);
wire::Result<DeviceLabelMap> device_labels_snapshot();

}  // namespace vesk_core::backend
