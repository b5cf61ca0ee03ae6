// Ze Rezedi device tasks over simulated sensors, in process on injected clocks: four
// fast sensors pass by pass (how much of what they measure reaches clients, how late,
// at what CPU), and one slow sensor (how long its task is blocked in reads).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include "support/simulators/zr_simulated_task.h"
#include "support/simulators/zr_simulator.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::sensors::zerezedi;
namespace sim = vesk_test::simulators;

// Thread CPU time of the caller.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Three sensors at 1000 µs (4 samples a packet) and one at the shortest period its
// simulated device declares (250 µs, a temperature probe's 8 samples a packet), each
// behind a host queue of 64 reports that drops newer ones when full, through their
// tasks on the real HID transport, passes taken in turn on one thread for 10 s of
// sensor time: samples delivered of those produced, the largest lag from a packet
// leaving the device to its event, and the thread's CPU (tasks and simulators) per
// 1000 samples/s.
void BM_SensorsAtTheirOwnSpeed(benchmark::State& state) {
  constexpr auto kRun = std::chrono::seconds(10);
  // Samples of packets that left in the last moments of the run are still on their way.
  constexpr auto kInFlight = std::chrono::milliseconds(100);
  double delivered_share = 0;
  double largest_lag_ms = 0;
  double cpu_per_1000 = 0;
  double samples_per_s = 0;
  for (auto _ : state) {
    struct Sensor {
      std::unique_ptr<sim::ZrSimulatedTask> task;
      std::uint32_t period_us;
    };
    std::vector<Sensor> sensors;
    for (const char* type : {"ZRX-VOLT", "ZRX-VOLT", "ZRX-VOLT"}) {
      sim::ZrSimulatorConfig c = sim::ZrSimulatorConfig::of_type(type, {1});
      c.samples_per_packet = 4;
      sensors.push_back({std::make_unique<sim::ZrSimulatedTask>(c), 1000});
    }
    sensors.push_back({std::make_unique<sim::ZrSimulatedTask>(sim::ZrSimulatorConfig::of_type("ZRX-TMP", {1}, 250)),
                       250});
    const double cpu_before = thread_cpu_seconds();
    for (auto& s : sensors) {
      s.task->start_up();
      s.task->start(s.period_us);
      s.task->pass();  // the start: its stream runs from here
    }
    bool running = true;
    while (running) {
      running = false;
      for (auto& s : sensors) {
        if (s.task->clock.now() - s.task->simulator.stream_started_at() >= kRun) continue;
        running = s.task->pass() || running;
      }
    }
    const double cpu = thread_cpu_seconds() - cpu_before;
    std::uint64_t produced = 0;
    std::uint64_t delivered = 0;
    util::Duration largest{};
    for (auto& s : sensors) {
      const sim::ZrSimulator& simulator = s.task->simulator;
      const auto counted_until = simulator.stream_started_at() + kRun - kInFlight;
      const auto packet = std::chrono::microseconds(std::uint64_t{s.period_us} * simulator.samples_per_packet());
      const auto packets = static_cast<std::uint64_t>((counted_until - simulator.stream_started_at()) / packet);
      const std::uint64_t counted = packets * simulator.samples_per_packet();
      produced += counted;
      for (std::uint64_t j : s.task->stream_indices()) delivered += j < counted;
      largest = std::max(largest, s.task->largest_lag());
    }
    delivered_share = 100.0 * static_cast<double>(delivered) / static_cast<double>(produced);
    largest_lag_ms = std::chrono::duration<double, std::milli>(largest).count();
    const double sensor_seconds = std::chrono::duration<double>(kRun).count();
    samples_per_s = static_cast<double>(delivered) / (sensor_seconds - 0.1);
    cpu_per_1000 = 100.0 * cpu / sensor_seconds / (samples_per_s / 1000.0);
  }
  state.counters["delivered_%"] = delivered_share;
  state.counters["largest_lag_ms"] = largest_lag_ms;
  state.counters["samples/s"] = samples_per_s;
  state.counters["cpu_%_per_1000_samples/s"] = cpu_per_1000;
}
BENCHMARK(BM_SensorsAtTheirOwnSpeed)->Unit(benchmark::kMillisecond)->Iterations(3);

// A fast drop counter behind a host queue of 64 reports that drops newer ones when
// full, through its task on the real HID transport, 10 s of sensor time: at 10 ms with
// 4 counts a packet, and at the shortest period its simulated device declares (1000 µs)
// with one count a packet. Counts delivered (in order) of those produced, and the
// largest lag from a packet leaving the device to its event.
void BM_DropCounterAtItsOwnSpeed(benchmark::State& state) {
  constexpr auto kRun = std::chrono::seconds(10);
  constexpr auto kInFlight = std::chrono::milliseconds(100);
  const auto period_us = static_cast<std::uint32_t>(state.range(0));
  const auto counts_per_packet = static_cast<std::uint8_t>(state.range(1));
  double delivered_share = 0;
  double largest_lag_ms = 0;
  double reports_dropped = 0;
  for (auto _ : state) {
    sim::ZrSimulatedTask t(sim::ZrSimulatorConfig::drop_counter(counts_per_packet));
    t.start_up();
    t.start(period_us);
    t.pass();  // the start: its stream runs from here
    while (t.clock.now() - t.simulator.stream_started_at() < kRun) {
      if (!t.pass()) break;
    }
    const auto packet = std::chrono::microseconds(std::uint64_t{period_us} * counts_per_packet);
    const auto packets = static_cast<std::uint64_t>((kRun - kInFlight) / packet);
    const std::uint64_t produced = packets * counts_per_packet;
    std::uint64_t delivered = 0;
    for (std::uint64_t j : t.stream_indices()) delivered += j < produced;
    delivered_share = 100.0 * static_cast<double>(delivered) / static_cast<double>(produced);
    largest_lag_ms = std::chrono::duration<double, std::milli>(t.largest_lag()).count();
    reports_dropped = static_cast<double>(t.simulator.reports_dropped());
  }
  state.counters["delivered_%"] = delivered_share;
  state.counters["largest_lag_ms"] = largest_lag_ms;
  state.counters["reports_dropped"] = reports_dropped;
}
BENCHMARK(BM_DropCounterAtItsOwnSpeed)->Args({10'000, 4})->Args({1'000, 1})->Unit(benchmark::kMillisecond)->Iterations(1);

// A slow sensor (one sample a second): in sensor time, how long the task's passes are
// blocked in reads per delivered sample, and the longest blocked pass.
void BM_SlowSensorBlockedInReads(benchmark::State& state) {
  double blocked_ms_per_sample = 0;
  double longest_pass_ms = 0;
  for (auto _ : state) {
    sim::ZrSimulatorConfig c = sim::ZrSimulatorConfig::of_type("ZRX-CO2", {0});
    c.samples_per_packet = 1;
    sim::ZrSimulatedTask t(c);
    t.start_up();
    t.start(1'000'000);
    util::Duration blocked{};
    util::Duration longest{};
    while (t.samples.size() < 20) {
      const auto before = t.clock.now();
      const auto slept_before = t.clock.sleeps().size();
      if (!t.pass()) break;
      const auto sleeps = t.clock.sleeps();
      const util::Duration slept = std::accumulate(sleeps.begin() + static_cast<std::ptrdiff_t>(slept_before),
                                                   sleeps.end(), util::Duration{});
      const util::Duration in_pass = t.clock.now() - before - slept;
      blocked += in_pass;
      longest = std::max(longest, in_pass);
    }
    blocked_ms_per_sample = std::chrono::duration<double, std::milli>(blocked).count() / t.samples.size();
    longest_pass_ms = std::chrono::duration<double, std::milli>(longest).count();
  }
  state.counters["blocked_ms_per_sample"] = blocked_ms_per_sample;
  state.counters["longest_pass_ms"] = longest_pass_ms;
}
BENCHMARK(BM_SlowSensorBlockedInReads)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
