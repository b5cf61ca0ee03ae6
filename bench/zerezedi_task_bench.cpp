// Ze Rezedi device tasks over simulated sensors, in process on injected clocks: three
// sensors at 1 kHz run pass by pass until each has delivered a fixed number of
// samples (samples/s, the backlog left on the sensors, the real time of one pass),
// and one slow sensor, whose reads wait out the transport's 250 ms time-out.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/devices/device_types.h"
#include "sensors/zerezedi/zerezedi_device.h"
#include "support/fake_clock.h"
#include "support/fake_hid_library.h"
#include "support/simulators/zr_simulator.h"
#include "vesk/usbhid/usb_hid_sensor_handle.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::sensors::zerezedi;
namespace sim = vesk_test::simulators;

// One simulated sensor with its own fake clock, opened and sampling under a task.
struct SimulatedTask {
  SimulatedTask(std::string device_name, std::uint32_t period_us, std::uint8_t samples_per_packet)
      : period_us(period_us), simulator(clock, config(device_name, samples_per_packet)) {
    const std::string path = "/dev/hidraw0";
    library.add_device(vesk_test::FakeHidLibrary::ze_rezedi_info(path),
                       std::make_shared<sim::ZrSimulatorPeer>(simulator, clock));
    auto device = library.open_path(std::span(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()));
    auto id = vesk::SensorId::pending("usbhid:if=0:vid=2295:pid=16:path=" + path, vesk::SensorTransport::UsbHidApi,
                                      kZeRezediVendorId, kZeRezediProductId);
    auto handle = vesk::usbhid::UsbHidSensorHandle::create(std::move(id), std::move(*device), clock);
    auto opened = ZRDevice::open(std::move(*handle));
    auto [ctx, crx] = util::channel<vesk::SensorMessage>();
    auto [rtx, rrx] = util::channel<vesk::SensorResponse>();
    auto [etx, erx] = util::channel<server::ServerEvent>();
    commands = std::move(ctx);
    responses = std::move(rrx);
    events = std::move(erx);
    const vesk::SensorId known = opened->handle().get_sensor_id();
    task.emplace(devices::choose_device_type(known.product_name), std::move(*opened), std::move(crx), std::move(rtx),
                 std::move(etx), false, clock);
    task->start_up();
    (void)commands.send(server::Command(
        server::command::StartSampling{{{known.serial_number, period_us, std::nullopt, std::nullopt}}}));
    started = clock.now();
  }

  static sim::ZrSimulatorConfig config(const std::string& device_name, std::uint8_t samples_per_packet) {
    sim::ZrSimulatorConfig c;
    c.device_name = device_name;
    c.order_code = device_name.substr(0, device_name.find(' '));
    c.sensors.resize(1);
    c.stream_type = ZRResponseType::SingleChannelReal32;
    c.samples_per_packet = samples_per_packet;
    return c;
  }

  // One pass; counts the samples that reached the event channel.
  void pass() {
    (void)task->pass();
    while (auto e = events.try_recv()) {
      const auto* data = std::get_if<server::event::TimeSeriesData>(e->ok_event());
      if (data == nullptr || data->samples.empty()) continue;
      const auto& text = data->samples.front().values;
      received += 1 + static_cast<std::uint64_t>(std::count(text.begin(), text.end(), ','));
    }
    while (responses.try_recv()) {
    }
  }
  // Samples the sensor has taken but the task has not yet delivered.
  double backlog() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - started).count();
    return static_cast<double>(elapsed) / period_us - static_cast<double>(received);
  }

  vesk_test::FakeClock clock;
  std::uint32_t period_us;
  sim::ZrSimulator simulator;
  vesk_test::FakeHidLibrary library;
  util::Sender<vesk::SensorMessage> commands;
  util::Receiver<vesk::SensorResponse> responses;
  util::Receiver<server::ServerEvent> events;
  std::optional<ZeRezediDevice> task;
  util::Instant started{};
  std::uint64_t received = 0;
};

// Three sensors at 1 kHz, passes taken in turn, until each delivered 5000 samples
// (5 s of sensor time). Argument: samples per measurement packet.
void BM_ThreeSensorsAt1kHz(benchmark::State& state) {
  constexpr std::uint64_t kSamples = 5000;
  const auto per_packet = static_cast<std::uint8_t>(state.range(0));
  std::uint64_t samples = 0;
  std::uint64_t passes = 0;
  double backlog = 0;
  double pass_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<SimulatedTask>> tasks;
    for (const char* name : {"ZRX-VOLT 0001", "ZRX-VOLT 0002", "ZRX-VOLT 0003"}) {
      tasks.push_back(std::make_unique<SimulatedTask>(name, 1'000, per_packet));
    }
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    std::uint64_t run_passes = 0;
    // Bounded: a task that falls behind stops at 30 s of its sensor's time.
    while (std::any_of(tasks.begin(), tasks.end(), [&](const auto& t) {
      return t->received < kSamples && t->clock.now() - t->started < std::chrono::seconds(30);
    })) {
      for (auto& t : tasks) t->pass();
      run_passes += tasks.size();
    }
    pass_ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - begin).count()) / run_passes;
    passes += run_passes;
    backlog = 0;
    for (auto& t : tasks) {
      samples += t->received;
      backlog += t->backlog();
    }
    state.PauseTiming();
    tasks.clear();
    state.ResumeTiming();
  }
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  state.counters["passes"] = benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kAvgIterations);
  state.counters["pass_us"] = pass_ns / 1000.0;
  state.counters["backlog_samples"] = backlog;
}
BENCHMARK(BM_ThreeSensorsAt1kHz)->Arg(4)->Arg(20)->Unit(benchmark::kMillisecond);

// A slow sensor (one sample a second): in sensor time, how long the task's passes are
// blocked in reads per delivered sample, and the longest blocked pass.
void BM_SlowSensorBlockedInReads(benchmark::State& state) {
  double blocked_ms_per_sample = 0;
  double longest_pass_ms = 0;
  for (auto _ : state) {
    SimulatedTask t("ZRX-CO2 0001", 1'000'000, 1);
    util::Duration blocked{};
    util::Duration longest{};
    while (t.received < 20) {
      const auto before = t.clock.now();
      const auto slept_before = t.clock.sleeps().size();
      t.pass();
      const auto sleeps = t.clock.sleeps();
      const util::Duration slept = std::accumulate(sleeps.begin() + static_cast<std::ptrdiff_t>(slept_before),
                                                   sleeps.end(), util::Duration{});
      const util::Duration in_pass = t.clock.now() - before - slept;
      blocked += in_pass;
      longest = std::max(longest, in_pass);
    }
    blocked_ms_per_sample = std::chrono::duration<double, std::milli>(blocked).count() / t.received;
    longest_pass_ms = std::chrono::duration<double, std::milli>(longest).count();
  }
  state.counters["blocked_ms_per_sample"] = blocked_ms_per_sample;
  state.counters["longest_pass_ms"] = longest_pass_ms;
}
BENCHMARK(BM_SlowSensorBlockedInReads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
