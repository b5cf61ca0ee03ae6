// The backend's account of sensors: those the scans see, those whose threads run,
// those held back for a while and those gone and still to be cleaned up. Only the
// operations here change the four lists; every match is by instance id.
//
// What it keeps true: at most one running entry per instance id (a second registration
// of one is refused, so one device never gets two handlers); removing an entry releases
// its thread's channel ends; every list keeps the order of what remains.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/messages.h"
#include "backend/sensor.h"
#include "util/channel.h"
#include "util/clock.h"

namespace vesk_core::backend {

// Who started a sensor thread: the text of a registration that gives up says so.
enum class StartedBy { ConnectionPass, Serial };

// One running sensor thread.
struct ActiveSensor {
  util::Sender<SensorMessage> sensor_commands;  // releasing it closes the thread's channel
  util::Receiver<SensorResponse> sensor_responses;
  SensorId sensor_id;             // its instance_id is the key of the entry
  util::Instant last_response;    // the registration time at first
  std::uint32_t error_count = 0;  // status passes that found the sensor silent
  // While the thread's identity is still awaited: when the wait gives up. Until then the
  // sensor is neither listed nor status-checked, but it is reached by commands.
  std::optional<util::Instant> identity_deadline;
  StartedBy started_by = StartedBy::ConnectionPass;
  // The latest StartSampling naming it, while that has had neither its start record nor
  // its refusal: the sensor leaving now is reported as a start that did not happen.
  std::optional<StartId> pending_start = std::nullopt;

  bool is_registered() const { return !identity_deadline; }
};

// A sensor whose connection is delayed until `deadline`.
struct PendingSensor {
  SensorId sensor_id;
  util::Instant deadline;
};

// A pending entry still holds a Bluetooth sensor back this long after its deadline.
inline constexpr std::uint32_t kPendingAfterDeadlineMs = 3000;

// Whether a pending entry still holds its sensor back at `now`.
bool still_holds_back(const PendingSensor& pending, util::Instant now);

class SensorRegistry {
 public:
  // --- running sensor threads, in order of registration ---

  // The entries; their fields may change, the list only through the operations below.
  std::span<ActiveSensor> active() { return active_; }
  std::span<const ActiveSensor> active() const { return active_; }
  ActiveSensor* find_active(std::string_view instance_id);
  bool is_active(std::string_view instance_id) const;
  // The first entry with that serial number, or null.
  const ActiveSensor* find_active_by_serial(std::string_view serial_number) const;
  // Appends the entry: false, and the entry released, when its instance id runs already.
  bool register_active(ActiveSensor entry);
  // The entry just registered.
  ActiveSensor& newest() { return active_.back(); }
  // Releases every entry with that instance id (its thread sees its channel closed);
  // whether a listed one was among them.
  bool remove_active(std::string_view instance_id);
  // Releases every entry whose instance id is one of the sensors'; whether a listed one
  // was among them.
  bool remove_active(std::span<const SensorId> sensors);
  // Releases every entry: each thread sees its channel closed.
  void close_all();
  // The instance ids of the listed entries (not those whose identity is awaited).
  std::vector<std::string> listed_ids() const;
  bool registrations_waiting() const;

  // --- what the scans see ---

  const std::vector<SensorId>& visible() const { return visible_; }
  // The facts their threads have learned, on every running and every visible identity.
  void refresh_identities();
  // A scan's result at `now`: the visible sensors it no longer sees become the vanished
  // ones (replacing those of before) and leave the visible list; the scanned sensors not
  // held back and not yet visible are appended.
  void take_scan(const std::vector<SensorId>& scanned, util::Instant now);
  // Appends the sensor when it is not visible yet.
  void keep_visible(const SensorId& sensor);
  // Removes the sensors with that instance id from the visible list.
  void hide(std::string_view instance_id);

  // --- held back ---

  const std::vector<PendingSensor>& pending() const { return pending_; }
  void hold_back(SensorId sensor, util::Instant deadline);
  // Whether an entry with that instance id has its deadline still ahead of `now`.
  bool held_back(std::string_view instance_id, util::Instant now) const;
  // Whether an entry with that serial number still holds back at `now`.
  bool holds_back_serial(std::string_view serial_number, util::Instant now) const;
  // Drops the entries that can no longer hold anything back.
  void prune_pending(util::Instant now);

  // --- gone, to be cleaned up ---

  const std::vector<SensorId>& vanished() const { return vanished_; }
  bool is_vanished(std::string_view instance_id) const;
  void mark_vanished(SensorId sensor);
  // Removes every vanished entry with that instance id.
  void forget_vanished(std::string_view instance_id);

 private:
  template <class Pred>
  bool remove_active_if(Pred removed);

  std::vector<SensorId> visible_;
  std::vector<ActiveSensor> active_;
  std::vector<PendingSensor> pending_;
  std::vector<SensorId> vanished_;
};

}  // namespace vesk_core::backend
