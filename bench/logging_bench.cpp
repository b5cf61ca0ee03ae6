// Cost of a log statement: one that the levels drop, one that reaches the log-file
// output, and one copied to clients as a Log event.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "log/log.h"
#include "logger/client_log_sink.h"
#include "logger/file_sink.h"
#include "clocks/real_clock.h"

namespace {

constexpr std::string_view log_target = "vesk_core::bench::logging";
using namespace vesk_core;

// Installs the given sinks at Info for the benchmark's life.
class InstalledLogger {
 public:
  // The current configuration is saved in the initializer, before install() replaces it, so the
  // destructor can put it back. Nested instances must therefore end in reverse order, as scopes
  // do.
  explicit InstalledLogger(std::vector<std::shared_ptr<logger::Sink>> sinks)
      : previous_(logger::current_config()) {
    logger::LoggerConfig config;
    config.sinks = std::move(sinks);
    logger::install(std::move(config));
  }
  ~InstalledLogger() { logger::install(previous_); }

 private:
  logger::LoggerConfig previous_;
};

class BenchFolder {
 public:
  // If mkdtemp fails, path stays empty and the log file's folder is then the empty path.
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~BenchFolder() {
    // Taking an error_code keeps remove_all from throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

void BM_DisabledDebugRecord(benchmark::State& state) {
  InstalledLogger logger({});
  int value = 7;
  for (auto _ : state) {
    VLOG_DEBUG("sensor {} sent {} bytes", value, value);
    // Makes the compiler treat value as used, so the loop is kept even though the record is
    // dropped.
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DisabledDebugRecord);

void BM_InfoRecordToLogFile(benchmark::State& state) {
  // Declared before the sink, so it is destroyed after it and the folder is removed last.
  BenchFolder folder;
  logger::LogFileOptions options;
  options.folder = folder.path;
  options.stem = "bench";
  auto sink = logger::LogFileSink::open(options, clocks::real_clock().wall_now());
  if (!sink) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  {
    // The inner block puts the previous logger back before the flush below, which stays outside
    // the timed loop.
    InstalledLogger logger({*sink});
    int value = 7;
    for (auto _ : state) {
      VLOG_INFO("sensor {} sent {} bytes", value, value);
    }
  }
  (*sink)->flush();
}
BENCHMARK(BM_InfoRecordToLogFile);

void BM_InfoRecordToClients(benchmark::State& state) {
  auto [tx, rx] = util::channel<wire::ServerEvent>();
  // Takes the events away as the event hub would.
  std::thread hub([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  {
    auto sink = std::make_shared<logger::ClientLogSink>(logger::share_event_sender(tx));
    InstalledLogger logger({sink});
    int value = 7;
    for (auto _ : state) {
      VLOG_INFO("sensor {} sent {} bytes", value, value);
    }
  }
  // The sink and the logger that held it are gone with the block above. Dropping tx as well leaves
  // the channel without a sender, which ends the recv() loop; joining before that would wait
  // forever.
  tx = util::Sender<wire::ServerEvent>();
  hub.join();
}
BENCHMARK(BM_InfoRecordToClients);

}  // namespace
