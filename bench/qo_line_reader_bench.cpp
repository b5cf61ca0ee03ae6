// The Qo line reader on one core, over generated sensor streams: text sample lines,
// binary frames of n samples, and frames with command and inquiry replies between
// them. Fed in 2112-byte reads (the transport's largest) or in reads of random size.
// Reported: MB/s of sensor bytes, units (lines and frames) per second, and heap
// allocations per unit (one is the unit's own buffer).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "sensors/qo_sensor/sensor_data_line_reader.h"

namespace {

using namespace vesk_core::sensors::qo_sensor;

constexpr std::size_t kStreamBytes = 1 << 20;
constexpr std::size_t kTransferSize = 2112;

enum class Stream { Text, Frames, FramesAndReplies };
// The benchmarks cast their second argument straight to this type, so the order here decides what
// 0 and 1 select.
enum class Reads { Transfer2112, Random };

// Appends a 6-byte header and n two-byte samples, 6 + 2n bytes in all: n = 1000 gives 2006, with
// the count stored low byte first as 0xE8, 0x03. The seed belongs to the caller, so successive
// frames continue one sequence instead of repeating their samples.
void append_frame(std::vector<std::uint8_t>& out, std::uint16_t n, std::uint32_t& seed) {
  const std::uint8_t header[] = {'~', 1, 1, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
  out.insert(out.end(), std::begin(header), std::end(header));
  for (std::uint16_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;  // samples of any value, newlines included
    // The top bytes are taken because the low bits of this kind of generator repeat after short
    // periods.
    out.push_back(static_cast<std::uint8_t>(seed >> 24));
    out.push_back(static_cast<std::uint8_t>(seed >> 16));
  }
}

// Stops only after a whole unit, so the stream may run past kStreamBytes but can be fed again from
// its start with no cut line or frame at the seam.
std::vector<std::uint8_t> make_stream(Stream kind, std::uint16_t samples) {
  std::vector<std::uint8_t> out;
  std::uint32_t seed = 12345;
  std::size_t count = 0;
  while (out.size() < kStreamBytes) {
    if (kind == Stream::Text) {
      const std::string line = "+d " + std::to_string(count % 4096) + " " + std::to_string((count * 37) % 65536) +
                               " " + std::to_string((count * 11) % 1000) + "\n";
      out.insert(out.end(), line.begin(), line.end());
    } else {
      append_frame(out, samples, seed);
      // Frame 0 is followed by "<OK", frame 8 by "=1.4.0", frame 16 by "<OK" again: one reply to
      // eight frames.
      if (kind == Stream::FramesAndReplies && count % 8 == 0) {
        const std::string_view reply = count % 16 == 0 ? "<OK\n" : "=1.4.0\n";
        out.insert(out.end(), reply.begin(), reply.end());
      }
    }
    ++count;
  }
  return out;
}

// The sizes add up to total exactly, as the last is cut to what remains: 5000 bytes in fixed reads
// give 2112, 2112 and 776. The constant seed makes the random sizes repeat from run to run.
std::vector<std::size_t> read_sizes(Reads reads, std::size_t total) {
  std::vector<std::size_t> sizes;
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> size(1, kTransferSize);
  for (std::size_t at = 0; at < total;) {
    const std::size_t n = std::min(total - at, reads == Reads::Transfer2112 ? kTransferSize : size(random));
    sizes.push_back(n);
    at += n;
  }
  return sizes;
}

void run(benchmark::State& state, Stream kind, Reads reads) {
  const auto samples = static_cast<std::uint16_t>(state.range(0));
  const std::vector<std::uint8_t> stream = make_stream(kind, samples);
  const std::vector<std::size_t> sizes = read_sizes(reads, stream.size());
  SensorDataLineReader reader(kLineReaderCapacity);
  std::vector<ReaderItem> out;
  // Reserved before the allocation count is taken, and clear() keeps the capacity, so growth of
  // this vector stays out of allocs/unit. A 2112-byte read holds about 264 of the smallest 8-byte
  // frames, far below 4096.
  out.reserve(4096);

  std::uint64_t units = 0;
  std::uint64_t bytes = 0;
  const std::uint64_t allocations_before = vesk_bench::g_allocations.load();
  for (auto _ : state) {
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
      reader.read_lines_into("QO-KOR-000001", std::span(stream).subspan(at, n), out);
      at += n;
      units += out.size();
      out.clear();
    }
    bytes += stream.size();
  }
  const auto allocations = static_cast<double>(vesk_bench::g_allocations.load() - allocations_before);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["units/s"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
  state.counters["allocs/unit"] = units ? allocations / static_cast<double>(units) : 0.0;
}

// Text streams ignore the sample count, but run still reads range(0), so a first argument has to
// be registered.
void BM_LineReaderText(benchmark::State& state) { run(state, Stream::Text, static_cast<Reads>(state.range(1))); }
void BM_LineReaderFrames(benchmark::State& state) { run(state, Stream::Frames, static_cast<Reads>(state.range(1))); }
void BM_LineReaderFramesAndReplies(benchmark::State& state) {
  run(state, Stream::FramesAndReplies, static_cast<Reads>(state.range(1)));
}

// Second argument: 0 = 2112-byte reads, 1 = random read sizes.
BENCHMARK(BM_LineReaderText)->ArgsProduct({{0}, {0, 1}});
BENCHMARK(BM_LineReaderFrames)->ArgsProduct({{1, 10, 100, 1000}, {0, 1}});
BENCHMARK(BM_LineReaderFramesAndReplies)->ArgsProduct({{1, 100, 1000}, {0, 1}});

}  // namespace
