// Memory of a diagnostics archive: the heap held while the log and cache folders are
// archived, which must stay small however large the files are.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "counting_allocator.h"
#include "clocks/real_clock.h"
#include "save_diagnostics/diagnostics_archive.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk_core;

// Four files of the given size below a fresh folder.
class FilledFolder {
 public:
  explicit FilledFolder(std::size_t file_bytes) {
    std::string pattern = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
    // mkdtemp fills in the X's within pattern itself, so pattern is the real folder name
    // afterwards. On failure path stays empty, and the destructor then removes nothing.
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path = pattern;
    std::string line = "[2024-03-05 10:20:30.000 +00:00] INFO vesk_core::bench:1: a log line of the usual length\n";
    fs::create_directories(path / "logs");
    for (int i = 0; i < 4; ++i) {
      std::ofstream file(path / "logs" / ("vesk-core_r" + std::to_string(i) + ".log"));
      // Only whole lines are written, so a file reaches file_bytes and may pass it by less than
      // one line.
      for (std::size_t written = 0; written < file_bytes; written += line.size()) file << line;
    }
  }
  ~FilledFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  fs::path path;
};

void BM_DiagnosticsArchivePeakHeap(benchmark::State& state) {
  // The argument is MiB per file: 4 gives 4 << 20 = 4,194,304 bytes, and 16 MiB over the four
  // files.
  const FilledFolder folder(static_cast<std::size_t>(state.range(0)) << 20);
  std::size_t peak_above_start = 0;
  for (auto _ : state) {
    const std::size_t start = vesk_bench::g_live_bytes.load();
    // The peak restarts from the bytes live now, so setup is left out; as it only rises from here,
    // the subtraction below cannot wrap.
    vesk_bench::g_peak_bytes = start;
    // out.zip lies beside logs, not in it, so the archive does not take itself in.
    auto written = save_diagnostics::write_diagnostics_archive(folder.path / "out.zip", {{folder.path / "logs", "logs"}},
                                                               clocks::real_clock());
    if (!written) state.SkipWithError("archive not written");
    peak_above_start = std::max(peak_above_start, vesk_bench::g_peak_bytes.load() - start);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_above_start) / (1 << 20);
  state.counters["files_MiB"] = static_cast<double>(4 * state.range(0));
}
BENCHMARK(BM_DiagnosticsArchivePeakHeap)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
