/*
 * Drives a real device task against the simulated sensor and collects what it sends. The
 * constructor opens the device through the fake library and wires three channels: commands in,
 * responses and events out. Each pass lets the task work once and then drains the two outgoing
 * channels into the public vectors, stamped with the fake clock. The analysis methods at the end
 * turn known sample values back into stream positions and compare them with the simulator's send
 * times.
 */
#include "support/simulators/zr_simulated_task.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include "sensors/zerezedi/devices/device_types.h"
#include "sensors/zerezedi/usbhid/usb_hid_sensor_handle.h"
#include "util/byte_text.h"
#include "wire/command.h"
#include "wire/zerezedi/usb_ids.h"

namespace vesk_test::simulators {

namespace zz = vesk_core::sensors::zerezedi;
using vesk_core::util::Duration;
using vesk_core::util::Instant;

// If opening fails, the error is kept in `open_error` and no task or channel is made. Check
// opened() before start_up(), which uses the task unchecked.
ZrSimulatedTask::ZrSimulatedTask(ZrSimulatorConfig config) : simulator(clock, std::move(config)) {
  const std::string path = "/dev/hidraw0";
  library.add_device(FakeHidLibrary::ze_rezedi_info(path), std::make_shared<ZrSimulatorPeer>(simulator, clock));
  auto device = library.open_path(vesk_core::util::as_bytes(path));
  auto id = vesk_core::backend::SensorId::pending("usbhid:if=0:vid=2295:pid=16:path=" + path,
                                               vesk_core::wire::SensorTransport::UsbHidApi, vesk_core::wire::zerezedi::kZeRezediVendorId,
                                               vesk_core::wire::zerezedi::kZeRezediProductId);
  auto handle = vesk_core::sensors::zerezedi::usbhid::UsbHidSensorHandle::create(std::move(id), std::move(*device), clock);
  auto opened = zz::ZRDevice::open(std::move(*handle), clock);
  if (!opened) {
    open_error = opened.error();
    return;
  }
  auto [ctx, crx] = vesk_core::util::channel<vesk_core::backend::SensorMessage>();
  auto [rtx, rrx] = vesk_core::util::channel<vesk_core::backend::SensorResponse>();
  auto [etx, erx] = vesk_core::util::channel<vesk_core::wire::ServerEvent>();
  commands_ = std::move(ctx);
  responses_ = std::move(rrx);
  events_ = std::move(erx);
  // The id has to be read here, because the opened device is moved into the task below.
  const vesk_core::backend::SensorId known = opened->handle().get_sensor_id();
  serial_ = known.serial_number;
  task_.emplace(zz::devices::choose_device_type(known.product_name), std::move(*opened), std::move(crx),
                std::move(rtx), std::move(etx), false, clock);
  // The pacing sleep follows the sampling step: what it delivered went out before it.
  clock.on_sleep([this](Duration slept) { take(clock.now() - slept); });
}

void ZrSimulatedTask::send(vesk_core::wire::Command command) {
  (void)commands_.send(vesk_core::backend::SensorMessage(std::move(command)));
}

void ZrSimulatedTask::send_message(vesk_core::backend::SensorMessage message) { (void)commands_.send(std::move(message)); }

void ZrSimulatedTask::start(std::uint32_t period_us) {
  send(vesk_core::wire::command::StartSampling{{{serial_, period_us, std::nullopt, std::nullopt}}});
}

bool ZrSimulatedTask::pass() {
  if (ended_with || !task_) return false;
  auto go_on = task_->pass();
  // Drained before the result is looked at, so what a failing pass sent is still kept.
  take(clock.now());
  if (!go_on) {
    ended_with = go_on.error();
    return false;
  }
  return *go_on;
}

// The time is checked between passes, so the last pass may go beyond the end.
bool ZrSimulatedTask::run_for(Duration d) {
  const Instant until = clock.now() + d;
  while (clock.now() < until) {
    if (!pass()) return false;
  }
  return true;
}

// Empties both channels without waiting and gives `at` to each sample found. Events that are not
// ok events are skipped.
void ZrSimulatedTask::take(Instant at) {
  while (auto e = events_.try_recv()) {
    const auto* ok = e->ok_event();
    if (ok == nullptr) continue;
    if (const auto* data = std::get_if<vesk_core::wire::event::TimeSeriesData>(ok)) {
      for (const auto& block : data->samples) {
        // The values are comma-separated text. The copy supplies the closing NUL that strtod
        // needs.
        const std::string text(block.values.begin(), block.values.end());
        const char* p = text.c_str();
        while (*p != '\0') {
          char* end = nullptr;
          const double v = std::strtod(p, &end);
          // No number could be read; without this the loop would stay on the same character.
          if (end == p) break;
          samples.push_back(Sample{block.channel, v, at});
          p = *end == ',' ? end + 1 : end;
        }
      }
    } else if (const auto* info = std::get_if<vesk_core::wire::DeviceInfo>(ok)) {
      device_infos.push_back(*info);
    } else if (const auto* m = std::get_if<vesk_core::wire::zerezedi::ZeRezediModesInfo>(ok)) {
      modes.push_back(*m);
    }
  }
  while (auto r = responses_.try_recv()) {
    if (const auto* started = std::get_if<vesk_core::backend::sensor_response::StartedAt>(&*r)) starts.push_back(*started);
    // Adds 1 for an Ack and 0 for other responses.
    acks += std::holds_alternative<vesk_core::backend::sensor_response::Ack>(*r);
  }
}

std::vector<double> ZrSimulatedTask::values_of(std::int8_t channel) const {
  std::vector<double> out;
  for (const auto& s : samples) {
    if (s.channel == channel) out.push_back(s.value);
  }
  return out;
}

// Counting starts at 0 for each channel at `first`, so `first` should be where the current stream
// begins. A gap is recovered as long as fewer than 1000 samples of a channel are missing in a row.
std::vector<std::uint64_t> ZrSimulatedTask::stream_indices(std::size_t first) const {
  std::map<std::int8_t, std::uint64_t> counted;
  std::vector<std::uint64_t> out;
  for (std::size_t i = first; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    std::uint64_t& n = counted[s.channel];
    // Known float values rise by 0.5 a sample, known counts fall by 1 (ZrSimulator).
    const bool counts = simulator.config().stream_type == zz::ZRResponseType::SingleChannelInt32;
    const double step = counts ? -1.0 : 0.5;
    // Undoes the known value: 1001.5 on channel 1 is 1.5 / 0.5 = 3, and the count 997 is -3 / -1 =
    // 3. The second modulo brings a negative remainder into 0 to 999.
    const auto r =
        static_cast<std::uint64_t>((std::llround((s.value - 1000.0 * s.channel) / step) % 1000 + 1000) % 1000);
    // Moves to the next index with remainder r. With 998 expected and r = 3 the step is (3 + 1000
    // - 998) % 1000 = 5, so j is 1003.
    const std::uint64_t j = n + (r + 1000 - n % 1000) % 1000;
    n = j + 1;
    out.push_back(j);
  }
  return out;
}

// Uses the simulator's present start time and period, so samples of an earlier stream would be
// measured against the wrong times. Without samples the result is zero.
Duration ZrSimulatedTask::largest_lag(std::size_t first) const {
  const auto indices = stream_indices(first);
  Duration largest{};
  for (std::size_t i = 0; i < indices.size(); ++i) {
    // With 4 samples a packet, index 9 is in packet 2.
    const Instant left = simulator.packet_leaves_at(indices[i] / simulator.samples_per_packet());
    largest = std::max(largest, samples[first + i].at - left);
  }
  return largest;
}

}  // namespace vesk_test::simulators
