#include "device_sync/usb_sof_barrier.h"

#include "log/log.h"
#include "util/debug_text.h"

namespace vesk_core::device_sync {

namespace {
constexpr std::string_view log_target = "vesk_core::device_sync";
}  // namespace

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
  BarrierState& state = shared_->state;
  state.generation += 1;
  state.expected_ids = {sensor_ids.begin(), sensor_ids.end()};
  state.arrivals.clear();
  state.result.reset();
  shared_->changed.notify_all();
  return {};
}

util::Expected<SofWaitResult, util::LockPoisoned> UsbSofBarrier::usb_sof_barrier_wait(
    std::string_view sensor_id, const SofArrival& arrival, util::Duration timeout) const {
  // Sensors are named by the serials they send: shown escaped.
  const std::string shown = util::escape_debug(sensor_id);
  auto guard = shared_->mutex.lock();
  if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
  BarrierState& state = shared_->state;
  const std::uint64_t generation = state.generation;

  if (!state.expected_ids.contains(sensor_id)) {
    VLOG_WARN("UsbSofBarrier: Device {} not in expected device list for generation {}", shown, generation);
    return SofWaitResult::Aborted();
  }
  if (state.result) {
    VLOG_INFO("UsbSofBarrier: Device {} generation {} already has result {}", shown, generation,
              util::dbg(*state.result));
    return *state.result;
  }

  state.arrivals.insert_or_assign(std::string(sensor_id), arrival);
  if (state.arrivals.size() == state.expected_ids.size()) {
    VLOG_INFO("UsbSofBarrier: Device {} generation {} all devices arrived", shown, generation);
    state.result = SofWaitResult::TargetSof(compute_sof_targets(state.arrivals, *clock_));
    shared_->changed.notify_all();
    return *state.result;
  }

  const auto started = std::chrono::steady_clock::now();
  util::Duration remaining = timeout;
  for (;;) {
    const std::cv_status woke = shared_->changed.wait_for(guard.unique_lock(), remaining);
    if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
    if (state.generation != generation) {
      VLOG_WARN("UsbSofBarrier: Device {} generation {} aborted due to generation change to {}", shown,
                generation, state.generation);
      return SofWaitResult::Aborted();
    }
    if (state.result) {
      VLOG_INFO("UsbSofBarrier: Device {} generation {} received result {}", shown, generation,
                util::dbg(*state.result));
      return *state.result;
    }
    const util::Duration waited = std::chrono::steady_clock::now() - started;
    if (woke == std::cv_status::timeout || waited >= timeout) {
      if (woke == std::cv_status::timeout) {
        VLOG_WARN("UsbSofBarrier: Device {} generation {} timed out waiting for sync", shown, generation);
      } else {
        VLOG_WARN("UsbSofBarrier: Device {} generation {} timed out waiting for sync (spurious wakeup)", shown,
                  generation);
      }
      state.result = SofWaitResult::Timeout();
      shared_->changed.notify_all();
      return *state.result;
    }
    remaining = timeout - waited;
  }
}

util::Expected<BarrierState, util::LockPoisoned> UsbSofBarrier::snapshot() const {
  auto guard = shared_->mutex.lock();
  if (guard.poisoned()) return util::unexpected(util::LockPoisoned{});
  return shared_->state;
}

}  // namespace vesk_core::device_sync
