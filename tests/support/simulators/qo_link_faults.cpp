// Faults of the simulated Qo sensor's USB link, as a real cable, hub and firmware show
// them: a halted endpoint until the host clears it, a transfer that fails and loses
// its bytes, zero-length completions, and firmware that hangs with USB still alive.
#include <algorithm>
#include <utility>

#include "support/simulators/qo_device_state.h"

namespace vesk_test::simulators {

namespace detail {

BulkInResult link_bulk_in(DeviceState& s, std::size_t max, Instant now) {
  LinkFaults& link = s.link;
  if (link.in_halted) return {UsbStatus::Stall, {}};
  if (link.hung) return {UsbStatus::Ok, {}};
  if (link.zero_length_reads > 0 && !s.ready.empty()) {
    --link.zero_length_reads;
    return {UsbStatus::Ok, {}, true};
  }
  if (link.lost) {
    if (s.consumed < link.lost->at) {
      max = std::min<std::uint64_t>(max, link.lost->at - s.consumed);
    } else if (!s.ready.empty()) {
      // The transfer's bytes left the device and never reached the host.
      const auto status = link.lost->status;
      (void)s.read_ready(std::min(link.lost->length, s.ready.size()), now);
      link.lost.reset();
      link.frames_garbled = std::exchange(link.garble_after_loss, false) || link.frames_garbled;
      return {status, {}};
    }
  }
  const auto stall_at = link.stall_in_at;
  if (stall_at && s.consumed < *stall_at) max = std::min<std::uint64_t>(max, *stall_at - s.consumed);
  auto bytes = s.read_ready(max, now);
  if (stall_at && s.consumed >= *stall_at) {
    // The transfer carried its bytes up to there; the handshake after them was a stall.
    link.stall_in_at.reset();
    link.in_halted = true;
    return {UsbStatus::Stall, std::move(bytes)};
  }
  return {UsbStatus::Ok, std::move(bytes)};
}

std::optional<BulkOutResult> link_refuses_out(const DeviceState& s, std::size_t offered) {
  if (s.link.out_halted) return BulkOutResult{UsbStatus::Stall, 0};
  if (s.link.hung) return BulkOutResult{UsbStatus::Ok, offered};  // taken, never acted on
  return std::nullopt;
}

std::optional<std::size_t> link_stalls_out(DeviceState& s, std::size_t offered) {
  if (!s.link.stall_out_after) return std::nullopt;
  const std::size_t taken = std::min(offered, *s.link.stall_out_after);
  s.link.stall_out_after.reset();
  s.link.out_halted = true;
  return taken;
}

void link_after_input(DeviceState& s, bool was_sampling) {
  if (s.link.mute_starts == 0 || was_sampling || !s.sampler) return;
  // The start was answered; its sampler never emits anything.
  --s.link.mute_starts;
  s.sampler.reset();
}

}  // namespace detail

void SimulatedQoSensor::stall_endpoint(std::uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  (endpoint & 0x80 ? state_->link.in_halted : state_->link.out_halted) = true;
}

void SimulatedQoSensor::clear_halt(std::uint8_t endpoint) {
  std::lock_guard lock(mutex_);
  (endpoint & 0x80 ? state_->link.in_halted : state_->link.out_halted) = false;
  ++state_->link.halts_cleared;
}

void SimulatedQoSensor::stall_in_at(std::uint64_t at) {
  std::lock_guard lock(mutex_);
  state_->link.stall_in_at = at;
}

void SimulatedQoSensor::stall_out_after(std::size_t taken) {
  std::lock_guard lock(mutex_);
  state_->link.stall_out_after = taken;
}

std::uint32_t SimulatedQoSensor::halts_cleared() const {
  std::lock_guard lock(mutex_);
  return state_->link.halts_cleared;
}

void SimulatedQoSensor::lose_transfer_at(std::uint64_t at, std::size_t length, UsbStatus status) {
  std::lock_guard lock(mutex_);
  state_->link.lost = detail::LinkFaults::LostTransfer{at, length, status};
}

std::uint64_t SimulatedQoSensor::bytes_read() const {
  std::lock_guard lock(mutex_);
  return state_->consumed;
}

void SimulatedQoSensor::lose_transfer_in_next_run(std::size_t unit, std::size_t byte, std::size_t length) {
  std::lock_guard lock(mutex_);
  state_->link.lost_in_next_run = detail::LinkFaults::LostInRun{unit, {byte, length}};
}

void SimulatedQoSensor::lose_reply_transfer(const std::string& prefix) {
  std::lock_guard lock(mutex_);
  state_->link.lost_reply_to = prefix;
}

void SimulatedQoSensor::zero_length_reads(int count) {
  std::lock_guard lock(mutex_);
  state_->link.zero_length_reads = count;
}

void SimulatedQoSensor::garble_frames_after_lost_transfer() {
  std::lock_guard lock(mutex_);
  state_->link.garble_after_loss = true;
}

void SimulatedQoSensor::hang_firmware() {
  std::lock_guard lock(mutex_);
  state_->link.hung = true;
}

void SimulatedQoSensor::sampler_never_runs_after_next_start(int starts) {
  std::lock_guard lock(mutex_);
  state_->link.mute_starts = starts;
}

void SimulatedQoSensor::fail_exchange(std::size_t n, ExchangeFault fault) {
  std::lock_guard lock(mutex_);
  state_->link.exchanges.arm(n, fault);
}

bool SimulatedQoSensor::exchange_failed() const {
  std::lock_guard lock(mutex_);
  return state_->link.exchanges.fired();
}

}  // namespace vesk_test::simulators
