#include "device_sync/usb_sof_barrier.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "util/debug_text.h"

namespace vesk_core::device_sync {

namespace {

constexpr std::string_view log_target = "vesk_core::device_sync";

struct Meeting : BarrierMeeting {
  int waiters = 0;  // arrivals blocked on it
};

}  // namespace

struct UsbSofBarrier::Shared {
  util::PoisoningMutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;
  std::deque<Meeting> meetings;  // oldest first
  std::map<std::string, BarrierDue, std::less<>> due;

  Meeting* find(std::uint64_t g) {
    auto it = std::find_if(meetings.begin(), meetings.end(), [&](const Meeting& m) { return m.generation == g; });
    return it == meetings.end() ? nullptr : &*it;
  }

  // Decided as soon as everyone still expected has arrived. A meeting everyone left
  // before arriving is closed as aborted.
  void decide_if_complete(Meeting& m, const util::Clock& clock) {
    if (m.result || m.arrivals.size() != m.expected_ids.size()) return;
    if (m.arrivals.empty()) {
      m.result = SofWaitResult::Aborted();
    } else {
      VLOG_INFO("UsbSofBarrier: generation {} all remaining devices arrived", m.generation);
      m.result = SofWaitResult::TargetSof(compute_sof_targets(m.arrivals, clock));
    }
    changed.notify_all();
  }

  // The sensor is no longer counted by the meeting (a waiter of it returns Aborted).
  void leave(Meeting& m, std::string_view id, const util::Clock& clock) {
    if (m.result) return;
    const auto expected = m.expected_ids.find(id);
    if (expected == m.expected_ids.end()) return;
    m.expected_ids.erase(expected);
    if (auto arrived = m.arrivals.find(id); arrived != m.arrivals.end()) m.arrivals.erase(arrived);
    changed.notify_all();
    decide_if_complete(m, clock);
  }

  // Kept: the latest meeting, undecided ones, those a waiter is blocked on, and those a
  // sensor is still due at (a late arrival gets their answer). A sensor is due at one
  // meeting at most, and expected by one undecided meeting at most: at most one meeting
  // a sensor is kept beside the latest.
  void prune() {
    std::erase_if(due, [](const auto& entry) { return entry.second.replaced == 0 && !entry.second.latest; });
    std::erase_if(meetings, [&](const Meeting& m) {
      if (m.generation == generation || !m.result || m.waiters > 0) return false;
      return std::none_of(due.begin(), due.end(), [&](const auto& entry) { return entry.second.latest == m.generation; });
    });
  }

  // The next start the sensor takes: one replaced (true), else its latest meeting's
  // generation, which it is then no longer due at; nothing when nothing is due.
  std::optional<std::uint64_t> take_due(std::string_view id, bool& replaced) {
    replaced = false;
    auto entry = due.find(id);
    if (entry == due.end()) return std::nullopt;
    BarrierDue& d = entry->second;
    if (d.replaced > 0) {
      d.replaced -= 1;
      replaced = true;
      return std::nullopt;
    }
    return std::exchange(d.latest, std::nullopt);
  }
};

const BarrierMeeting* BarrierState::meeting(std::uint64_t g) const {
  auto it = std::find_if(meetings.begin(), meetings.end(), [&](const BarrierMeeting& m) { return m.generation == g; });
  return it == meetings.end() ? nullptr : &*it;
}

void fmt_debug(util::DebugWriter& w, const SofWaitResult& v) {
  switch (v.kind) {
    case SofWaitResult::Kind::TargetSof: w.tuple("TargetSof").field(v.targets).finish(); return;
    case SofWaitResult::Kind::Timeout: w.raw("Timeout"); return;
    case SofWaitResult::Kind::Aborted: w.raw("Aborted"); return;
  }
}

UsbSofBarrier::UsbSofBarrier(const util::Clock& clock) : shared_(std::make_shared<Shared>()), clock_(&clock) {}

util::Expected<void, util::LockPoisoned> UsbSofBarrier::start_new_generation(
    const std::vector<std::string>& sensor_ids) {
  auto guard = shared_->mutex.lock();
  if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
  Shared& s = *shared_;
  s.generation += 1;
  Meeting opened;
  opened.generation = s.generation;
  opened.expected_ids = {sensor_ids.begin(), sensor_ids.end()};
  // Nobody will come to it.
  if (opened.expected_ids.empty()) opened.result = SofWaitResult::Aborted();
  for (const std::string& id : opened.expected_ids) {
    for (Meeting& m : s.meetings) {
      if (m.result || !m.expected_ids.contains(id)) continue;
      VLOG_INFO("UsbSofBarrier: Device {} leaves generation {} for generation {}", util::escape_debug(id),
                m.generation, s.generation);
      s.leave(m, id, *clock_);
    }
    // Its arrival for the start it was due at, before this one, meets nobody now.
    BarrierDue& due = s.due[id];
    if (due.latest) due.replaced += 1;
    due.latest = s.generation;
  }
  s.meetings.push_back(std::move(opened));
  s.prune();
  s.changed.notify_all();
  return {};
}

util::Expected<SofWaitResult, util::LockPoisoned> UsbSofBarrier::usb_sof_barrier_wait(
    std::string_view sensor_id, const SofArrival& arrival, util::Duration timeout) const {
  // Sensors are named by the serials they send: shown escaped.
  const std::string shown = util::escape_debug(sensor_id);
  auto guard = shared_->mutex.lock();
  if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
  Shared& s = *shared_;

  // The meeting of the next start it is due at; else one it arrived at already and
  // that still waits (it arrives again, and counts once).
  bool replaced = false;
  const std::optional<std::uint64_t> due = s.take_due(sensor_id, replaced);
  if (replaced) {
    VLOG_INFO("UsbSofBarrier: Device {} arrived for a start that a later one replaced", shown);
    s.prune();
    return SofWaitResult::Aborted();
  }
  Meeting* meeting = nullptr;
  if (due) {
    meeting = s.find(*due);
  } else {
    for (Meeting& m : s.meetings) {
      if (!m.result && m.arrivals.contains(sensor_id)) meeting = &m;
    }
  }
  const std::uint64_t generation = meeting ? meeting->generation : s.generation;
  if (!meeting || !meeting->expected_ids.contains(sensor_id)) {
    VLOG_WARN("UsbSofBarrier: Device {} not in expected device list for generation {}", shown, generation);
    s.prune();
    return SofWaitResult::Aborted();
  }
  if (meeting->result) {
    VLOG_INFO("UsbSofBarrier: Device {} generation {} already has result {}", shown, generation,
              util::dbg(*meeting->result));
    SofWaitResult result = *meeting->result;
    s.prune();
    return result;
  }

  meeting->arrivals.insert_or_assign(std::string(sensor_id), arrival);
  if (meeting->arrivals.size() == meeting->expected_ids.size()) {
    VLOG_INFO("UsbSofBarrier: Device {} generation {} all devices arrived", shown, generation);
    meeting->result = SofWaitResult::TargetSof(compute_sof_targets(meeting->arrivals, *clock_));
    s.changed.notify_all();
    SofWaitResult result = *meeting->result;
    s.prune();
    return result;
  }

  const auto started = std::chrono::steady_clock::now();
  util::Duration remaining = timeout;
  meeting->waiters += 1;
  for (;;) {
    const std::cv_status woke = s.changed.wait_for(guard.unique_lock(), remaining);
    if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
    // Kept while it has a waiter.
    Meeting& m = *s.find(generation);
    const auto done = [&](SofWaitResult result) {
      m.waiters -= 1;
      s.prune();
      return result;
    };
    if (!m.arrivals.contains(sensor_id)) {
      VLOG_WARN("UsbSofBarrier: Device {} generation {} aborted due to generation change to {}", shown,
                generation, s.generation);
      return done(SofWaitResult::Aborted());
    }
    if (m.result) {
      VLOG_INFO("UsbSofBarrier: Device {} generation {} received result {}", shown, generation,
                util::dbg(*m.result));
      return done(*m.result);
    }
    const util::Duration waited = std::chrono::steady_clock::now() - started;
    if (woke == std::cv_status::timeout || waited >= timeout) {
      if (woke == std::cv_status::timeout) {
        VLOG_WARN("UsbSofBarrier: Device {} generation {} timed out waiting for sync", shown, generation);
      } else {
        VLOG_WARN("UsbSofBarrier: Device {} generation {} timed out waiting for sync (spurious wakeup)", shown,
                  generation);
      }
      m.result = SofWaitResult::Timeout();
      s.changed.notify_all();
      return done(*m.result);
    }
    remaining = timeout - waited;
  }
}

util::Expected<void, util::LockPoisoned> UsbSofBarrier::withdraw(std::string_view sensor_id) const {
  auto guard = shared_->mutex.lock();
  if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
  Shared& s = *shared_;
  bool replaced = false;
  const std::optional<std::uint64_t> generation = s.take_due(sensor_id, replaced);
  if (!generation && !replaced) return {};
  if (Meeting* m = generation ? s.find(*generation) : nullptr) {
    VLOG_INFO("UsbSofBarrier: Device {} withdrew from generation {}", util::escape_debug(sensor_id), *generation);
    s.leave(*m, sensor_id, *clock_);
  }
  s.prune();
  return {};
}

util::Expected<void, util::LockPoisoned> UsbSofBarrier::remove_sensor(std::string_view sensor_id) const {
  auto guard = shared_->mutex.lock();
  if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
  Shared& s = *shared_;
  auto due = s.due.find(sensor_id);
  if (due == s.due.end()) return {};
  if (const auto generation = due->second.latest) {
    if (Meeting* m = s.find(*generation); m && !m->result && m->expected_ids.contains(sensor_id)) {
      VLOG_INFO("UsbSofBarrier: Device {} removed from generation {}", util::escape_debug(sensor_id), *generation);
      s.leave(*m, sensor_id, *clock_);
    }
  }
  s.due.erase(due);
  s.prune();
  return {};
}

util::Expected<BarrierState, util::LockPoisoned> UsbSofBarrier::snapshot() const {
  auto guard = shared_->mutex.lock();
  if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
  const Shared& s = *shared_;
  BarrierState state;
  state.generation = s.generation;
  for (const Meeting& m : s.meetings) state.meetings.push_back(m);
  state.due = s.due;
  if (const BarrierMeeting* latest = state.meeting(s.generation)) {
    state.result = latest->result;
    state.expected_ids = latest->expected_ids;
    state.arrivals = latest->arrivals;
  }
  return state;
}

}  // namespace vesk_core::device_sync
