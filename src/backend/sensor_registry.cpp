/*
 * Keeps the sensor lists as plain vectors and searches them linearly, without taking a lock. A
 * scan result enters through take_scan, which turns what disappeared into the vanished list and
 * admits new sensors to the visible one unless a pending entry holds them back. Running entries
 * come and go separately, through register_active and the removals. Pending entries are tested
 * against two limits, the deadline itself and a later one, and prune_pending goes by the later.
 */
#include "backend/sensor_registry.h"

#include <algorithm>
#include <chrono>

namespace vesk_core::backend {

namespace {

bool has_id(const std::vector<SensorId>& sensors, std::string_view id) {
  return std::any_of(sensors.begin(), sensors.end(), [&](const SensorId& s) { return s.instance_id == id; });
}

// Whole milliseconds since `deadline`; zero while it is ahead.
std::uint64_t millis_past(util::Instant deadline, util::Instant now) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(util::saturating_elapsed(deadline, now)).count());
}

}  // namespace

bool still_holds_back(const PendingSensor& pending, util::Instant now) {
  // The cast to whole milliseconds truncates and the limit is inclusive: with a deadline at 10 s,
  // the entry still counts at 13.0009 s (3000) and stops counting at 13.001 s (3001).
  return millis_past(pending.deadline, now) <= kPendingAfterDeadlineMs;
}

// The pointer leads into the vector, so registering or removing an entry can leave it dangling;
// look the entry up again after either.
ActiveSensor* SensorRegistry::find_active(std::string_view instance_id) {
  auto found = std::find_if(active_.begin(), active_.end(),
                            [&](const ActiveSensor& s) { return s.sensor_id.instance_id == instance_id; });
  return found == active_.end() ? nullptr : &*found;
}

bool SensorRegistry::is_active(std::string_view instance_id) const {
  return std::any_of(active_.begin(), active_.end(),
                     [&](const ActiveSensor& s) { return s.sensor_id.instance_id == instance_id; });
}

const ActiveSensor* SensorRegistry::find_active_by_serial(std::string_view serial_number) const {
  auto found = std::find_if(active_.begin(), active_.end(),
                            [&](const ActiveSensor& s) { return s.sensor_id.serial_number == serial_number; });
  return found == active_.end() ? nullptr : &*found;
}

bool SensorRegistry::register_active(ActiveSensor entry) {
  if (is_active(entry.sensor_id.instance_id)) return false;
  // newest() relies on the entry going to the back.
  active_.push_back(std::move(entry));
  return true;
}

template <class Pred>
bool SensorRegistry::remove_active_if(Pred removed) {
  bool listed = false;
  std::erase_if(active_, [&](const ActiveSensor& s) {
    if (!removed(s)) return false;
    // Read while the entry still exists. An entry awaiting its identity is erased too but does not
    // count, so a removal can take place and still return false.
    listed = listed || s.is_registered();
    return true;
  });
  return listed;
}

bool SensorRegistry::remove_active(std::string_view instance_id) {
  return remove_active_if([&](const ActiveSensor& s) { return s.sensor_id.instance_id == instance_id; });
}

bool SensorRegistry::remove_active(std::span<const SensorId> sensors) {
  return remove_active_if([&](const ActiveSensor& s) {
    return std::any_of(sensors.begin(), sensors.end(),
                       [&](const SensorId& c) { return c.instance_id == s.sensor_id.instance_id; });
  });
}

void SensorRegistry::close_all() { active_.clear(); }

std::vector<std::string> SensorRegistry::listed_ids() const {
  std::vector<std::string> ids;
  ids.reserve(active_.size());
  for (const auto& sensor : active_) {
    if (sensor.is_registered()) ids.push_back(sensor.sensor_id.instance_id);
  }
  return ids;
}

bool SensorRegistry::registrations_waiting() const {
  return std::any_of(active_.begin(), active_.end(), [](const ActiveSensor& s) { return !s.is_registered(); });
}

void SensorRegistry::refresh_identities() {
  for (auto& active : active_) active.sensor_id.update_sensor_info();
  for (auto& visible : visible_) visible.update_sensor_info();
}

void SensorRegistry::take_scan(const std::vector<SensorId>& scanned, util::Instant now) {
  // The vanished sensors are gathered before the visible list is trimmed, since afterwards nothing
  // would tell which ones went. With A and B visible and a scan of B and C, A becomes vanished, B
  // stays and C is added.
  vanished_.clear();
  for (const auto& visible : visible_) {
    if (!has_id(scanned, visible.instance_id)) vanished_.push_back(visible);
  }
  std::erase_if(visible_, [&](const SensorId& s) { return !has_id(scanned, s.instance_id); });
  for (const auto& sensor : scanned) {
    // The hold applies to newcomers: a sensor already visible stays so while the scan sees it,
    // pending or not.
    if (!held_back(sensor.instance_id, now)) keep_visible(sensor);
  }
}

void SensorRegistry::keep_visible(const SensorId& sensor) {
  if (!has_id(visible_, sensor.instance_id)) visible_.push_back(sensor);
}

// A hidden sensor is not marked vanished, and a later scan that sees it lists it again unless it
// is held back.
void SensorRegistry::hide(std::string_view instance_id) {
  std::erase_if(visible_, [&](const SensorId& s) { return s.instance_id == instance_id; });
}

void SensorRegistry::hold_back(SensorId sensor, util::Instant deadline) {
  pending_.push_back(PendingSensor{std::move(sensor), deadline});
}

bool SensorRegistry::held_back(std::string_view instance_id, util::Instant now) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const PendingSensor& p) {
    return p.sensor_id.instance_id == instance_id && p.deadline > now;
  });
}

bool SensorRegistry::holds_back_serial(std::string_view serial_number, util::Instant now) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const PendingSensor& p) {
    return p.sensor_id.serial_number == serial_number && still_holds_back(p, now);
  });
}

// Entries outlive their deadline here because holds_back_serial still needs them for the time
// after it.
void SensorRegistry::prune_pending(util::Instant now) {
  std::erase_if(pending_, [&](const PendingSensor& p) { return !still_holds_back(p, now); });
}

bool SensorRegistry::is_vanished(std::string_view instance_id) const { return has_id(vanished_, instance_id); }

void SensorRegistry::mark_vanished(SensorId sensor) { vanished_.push_back(std::move(sensor)); }

void SensorRegistry::forget_vanished(std::string_view instance_id) {
  std::erase_if(vanished_, [&](const SensorId& s) { return s.instance_id == instance_id; });
}

}  // namespace vesk_core::backend
