/*
 * Plays the device side of a sensor link from queues the test fills: read() consumes reads_ front
 * to back, and write() consumes scripted errors and short counts before it records bytes. Both
 * step the same failing_call_ counter first, so an armed failure counts reads and writes together
 * and leaves the queues untouched. One mutex guards the scripts and the records, so a test can
 * push steps while another thread reads. Waiting shows only as an advance of the clock given to
 * wait_reads_on.
 */
#include "support/fake_sensor_handle.h"

#include <algorithm>

namespace vesk_test {

using vesk_core::wire::Result;
using vesk_core::backend::SensorId;
using vesk_core::wire::VeskError;

FakeSensorHandle::FakeSensorHandle(SensorId id, vesk_core::util::Duration io_timeout)
    : id_(std::move(id)), io_timeout_(io_timeout) {}

void FakeSensorHandle::push_read(ReadStep step) {
  std::lock_guard lock(mutex_);
  reads_.push_back(std::move(step));
}

void FakeSensorHandle::push_read_text(std::string_view text) {
  // Takes no lock here, because push_read locks mutex_ and a std::mutex must not be locked twice
  // by one thread.
  push_read(std::vector<std::uint8_t>(text.begin(), text.end()));
}

void FakeSensorHandle::push_write_error(VeskError error) {
  std::lock_guard lock(mutex_);
  write_errors_.push_back(std::move(error));
}

void FakeSensorHandle::push_short_write(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  short_writes_.push_back(count);
}

void FakeSensorHandle::on_write(std::function<void(std::span<const std::uint8_t>)> hook) {
  std::lock_guard lock(mutex_);
  write_hook_ = std::move(hook);
}

void FakeSensorHandle::fail_call(std::size_t n, VeskError error) {
  std::lock_guard lock(mutex_);
  failing_call_.arm(n, std::move(error));
}

bool FakeSensorHandle::call_failed() const {
  std::lock_guard lock(mutex_);
  return failing_call_.fired();
}

void FakeSensorHandle::wait_reads_on(FakeClock& clock) {
  std::lock_guard lock(mutex_);
  // Only the address is kept, so the clock must outlive the last read that waits on it.
  read_clock_ = &clock;
}

void FakeSensorHandle::set_connected(bool connected) {
  std::lock_guard lock(mutex_);
  connected_ = connected;
}

std::vector<std::vector<std::uint8_t>> FakeSensorHandle::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::string FakeSensorHandle::written_text() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& w : writes_) text.append(w.begin(), w.end());
  return text;
}

std::vector<std::optional<vesk_core::util::Duration>> FakeSensorHandle::read_timeouts() const {
  std::lock_guard lock(mutex_);
  return read_timeouts_;
}

std::size_t FakeSensorHandle::pending_reads() const {
  std::lock_guard lock(mutex_);
  return reads_.size();
}

Result<std::vector<std::uint8_t>> FakeSensorHandle::read(
    std::optional<vesk_core::util::Duration> timeout) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so a read that fail_call makes fail still appears in
  // read_timeouts.
  read_timeouts_.push_back(timeout);
  if (auto error = failing_call_.step()) return vesk_core::wire::fail(std::move(*error));
  const auto wait = [&] {
    // The clock moves with mutex_ held, so code run inside advance must not call this handle.
    if (read_clock_ != nullptr) read_clock_->advance(timeout.value_or(io_timeout_));
  };
  if (reads_.empty()) {
    wait();
    return std::vector<std::uint8_t>{};
  }
  ReadStep step = std::move(reads_.front());
  reads_.pop_front();
  // Bytes come back without moving the clock, and so does a pushed empty vector, unlike Nothing.
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&step)) return std::move(*bytes);
  if (std::holds_alternative<Nothing>(step)) {
    wait();
    return std::vector<std::uint8_t>{};
  }
  if (std::holds_alternative<TimedOut>(step)) {
    wait();
    return vesk_core::wire::fail(VeskError::SensorReadTimeout(timeout.value_or(io_timeout_)));
  }
  return vesk_core::wire::fail(std::get<VeskError>(std::move(step)));
}

Result<std::uint64_t> FakeSensorHandle::write(std::span<const std::uint8_t> bytes) {
  std::function<void(std::span<const std::uint8_t>)> hook;
  {
    std::lock_guard lock(mutex_);
    if (auto error = failing_call_.step()) return vesk_core::wire::fail(std::move(*error));
    // Errors go ahead of short counts: with one of each queued, the first write fails and the
    // second is shortened.
    if (!write_errors_.empty()) {
      VeskError error = std::move(write_errors_.front());
      write_errors_.pop_front();
      return vesk_core::wire::fail(std::move(error));
    }
    if (!short_writes_.empty()) {
      // With 10 bytes and a count of 4, four are recorded and 4 is returned; a count of 100 is cut
      // to the 10 there are.
      bytes = bytes.first(std::min<std::size_t>(bytes.size(), short_writes_.front()));
      short_writes_.pop_front();
      // A write cut to nothing leaves no record and does not run the hook.
      if (bytes.empty()) return std::uint64_t{0};
    }
    writes_.emplace_back(bytes.begin(), bytes.end());
    // Copied under the lock, so a concurrent on_write cannot replace the function while it runs.
    hook = write_hook_;
  }
  if (hook) hook(bytes);
  return static_cast<std::uint64_t>(bytes.size());
}

SensorId FakeSensorHandle::get_sensor_id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

Result<void> FakeSensorHandle::refresh_sensor_info(SensorId id) {
  std::lock_guard lock(mutex_);
  id_ = std::move(id);
  return {};
}

bool FakeSensorHandle::is_connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

// Needs no lock, since io_timeout_ is set only in the constructor.
vesk_core::util::Duration FakeSensorHandle::io_timeout() const { return io_timeout_; }

}  // namespace vesk_test
