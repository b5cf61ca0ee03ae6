// Fuzz target: bytes from a Qo sensor are untrusted (a faulty or hostile USB device).
// The input is a script: it picks the line reader's capacity, then cuts the rest into
// transport reads of varying sizes, fed both to a bare line reader and through the line
// protocol's requests, whose replies are parsed. Nothing may crash, hang or trip a
// sanitizer, and the reader's units must keep their forms.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "log/log.h"
#include "sensors/qo_sensor/device_comms.h"
#include "sensors/qo_sensor/sensor_data_line_reader.h"

namespace {

using namespace vesk_core;
using sensors::qo_sensor::DataLine;
using sensors::qo_sensor::DataLineKind;
using sensors::qo_sensor::ReaderItem;
using sensors::qo_sensor::ReplyLine;

// Takes bytes off the front of the input.
struct Script {
  std::span<const std::uint8_t> rest;
  bool empty() const { return rest.empty(); }
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, rest.size());
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  // A read of 0 to 2112 bytes, mostly short.
  std::span<const std::uint8_t> chunk() {
    const std::uint8_t b = byte();
    const std::size_t n = b < 0xF0 ? b % 80 : 64u * (b - 0xEF) + byte();
    return take(std::min<std::size_t>(n, 2112));
  }
};

class FuzzClock final : public util::Clock {
 public:
  util::Instant now() const override { return now_; }
  util::WallTime wall_now() const override { return {}; }
  void sleep(util::Duration d) const override { now_ += d; }

 private:
  mutable util::Instant now_{};
};

// A transport whose device sends the script's chunks. A read that gets nothing has
// waited its time-out, as a real one does: the requests' waits then take a few reads
// each, not one a poll interval, and the input's time goes to its bytes.
class ScriptedHandle final : public backend::SensorHandle {
 public:
  ScriptedHandle(Script& script, const util::Clock& clock) : script_(script), clock_(clock) {}
  wire::Result<std::vector<std::uint8_t>> read(std::optional<util::Duration> timeout) override {
    const auto c = script_.chunk();
    if (c.empty()) clock_.sleep(timeout.value_or(io_timeout()));
    return std::vector<std::uint8_t>(c.begin(), c.end());
  }
  wire::Result<std::uint64_t> write(std::span<const std::uint8_t> bytes) override {
    // Sometimes short, sometimes nothing.
    const std::uint8_t b = script_.byte();
    if (b == 0xFF) return wire::fail(wire::VeskError::UnknownOrOther("write failed"));
    if (b >= 0xF0) return std::uint64_t{b - 0xF0u} % (bytes.size() + 1);
    return static_cast<std::uint64_t>(bytes.size());
  }
  backend::SensorId get_sensor_id() const override {
    backend::SensorId id;
    id.serial_number = "FUZZ-0";
    return id;
  }
  wire::Result<void> refresh_sensor_info(backend::SensorId) override { return {}; }
  bool is_connected() override { return true; }
  util::Duration io_timeout() const override { return std::chrono::milliseconds(50); }

 private:
  Script& script_;
  const util::Clock& clock_;
};

class NullSink final : public logger::Sink {
 public:
  void write(const util::WallTime&, const logger::Record&) override {}
};

void check_unit(const ReaderItem& item) {
  const auto* line = std::get_if<DataLine>(&item);
  const std::vector<std::uint8_t>& bytes = line ? line->bytes : std::get<ReplyLine>(item).bytes;
  if (bytes.empty()) std::abort();
  if (line && line->kind == DataLineKind::BinSamples) {
    if (bytes.size() < 6 || bytes.size() != 6 + 2 * static_cast<std::size_t>(bytes[4] | bytes[5] << 8)) std::abort();
  } else if (bytes.back() != '\n') {
    std::abort();
  }
}

// Capacities around the header, the wrap and the real ring.
std::size_t capacity_of(std::uint8_t b) {
  static constexpr std::size_t kCapacities[] = {1, 5, 6, 7, 16, 64, 255, 4096, 32768};
  return kCapacities[b % std::size(kCapacities)];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logger::LoggerConfig config;
  config.spec.default_level = logger::Level::Trace;
  config.sinks.push_back(std::make_shared<NullSink>());
  logger::install(std::move(config));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzClock clock;
  const std::span<const std::uint8_t> input(data, size);

  // The reader alone, in the script's chunks.
  {
    Script script{input};
    sensors::qo_sensor::SensorDataLineReader reader(capacity_of(script.byte()), clock);
    while (!script.empty()) {
      const auto chunk = script.chunk();
      for (const ReaderItem& item : reader.read_lines("FUZZ-0", chunk)) check_unit(item);
      if (reader.buffered() > reader.capacity()) std::abort();
      clock.sleep(std::chrono::milliseconds(300));
    }
  }

  // The same bytes as a sensor's answers to requests.
  Script script{input};
  const std::size_t capacity = capacity_of(script.byte());
  sensors::qo_sensor::DeviceComms comms(std::make_unique<ScriptedHandle>(script, clock), capacity, clock);
  while (!script.empty()) {
    switch (script.byte() % 5) {
      case 0: (void)comms.poll_device(); break;
      case 1: (void)comms.send_command(">sampler/start\n"); break;
      case 2: (void)comms.send_inquiry("?dev/version\n"); break;
      case 3: (void)comms.write_and_read_response("*v\n"); break;
      case 4: (void)comms.clear_leftovers(); break;
    }
    comms.data_line_queue().clear();
  }
  return 0;
}
