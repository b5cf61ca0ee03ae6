// parse_command: time per message, and the peak of heap memory while one message is
// read, counted by the benchmarks' allocator (bytes, and as a multiple of the message size).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "counting_allocator.h"
#include "wire/command.h"

namespace {

using vesk_bench::g_live_bytes;
using vesk_bench::g_peak_bytes;
using vesk_core::wire::parse_command;

std::string start_sampling_of_four() {
  std::string json = R"({"type":"StartSampling","sensors":[)";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) json += ',';
    json += R"({"serial_number":"QS00)" + std::to_string(i) +
            R"(","sample_period_us":1000,"device_mode":[{"channel":0,"gain_id":"x1","ac_coupling":"dc"},)"
            R"({"channel":1,"gain_id":"x10"}],"analog_out_channel":null})";
  }
  return json + "]}";
}

// `count` samples, or as many as fit in `max_bytes`.
std::string analog_out_samples(std::size_t count, std::size_t max_bytes = SIZE_MAX) {
  const std::string end = R"(],"samples_generation":3})";
  std::string json = R"({"type":"AnalogOutSamples","serial_number":"QS001","channel":0,"samples":[)";
  for (std::size_t i = 0; i < count && json.size() + 8 + end.size() <= max_bytes; ++i) {
    if (i > 0) json += ',';
    json += std::to_string(static_cast<int>(i % 65536) - 32768);
  }
  return json + end;
}

void run(benchmark::State& state, const std::string& json) {
  for (auto _ : state) {
    auto command = parse_command(json);
    if (!command) state.SkipWithError(command.error().text.c_str());
    benchmark::DoNotOptimize(command);
  }
  // One more parse, measured for memory.
  const std::size_t before = g_live_bytes.load();
  g_peak_bytes = before;
  {
    auto command = parse_command(json);
    benchmark::DoNotOptimize(command);
  }
  const double peak = static_cast<double>(g_peak_bytes.load() - before);
  state.counters["message_bytes"] = static_cast<double>(json.size());
  state.counters["peak_heap_bytes"] = peak;
  state.counters["peak_per_message_byte"] = peak / static_cast<double>(json.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_ParseStartSamplingFourSensors(benchmark::State& state) {
  run(state, start_sampling_of_four());
}
BENCHMARK(BM_ParseStartSamplingFourSensors);

void BM_ParseAnalogOutSamples(benchmark::State& state) {
  run(state, analog_out_samples(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ParseAnalogOutSamples)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

// The largest message a client may send: 64 MiB.
void BM_ParseLargestAnalogOutSamples(benchmark::State& state) {
  static const std::string json = analog_out_samples(SIZE_MAX, std::size_t{64} << 20);
  run(state, json);
}
BENCHMARK(BM_ParseLargestAnalogOutSamples)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
