// How well a synchronised start of two Qo sensors is placed on the host's clock: two
// simulated sensors on two buses with crystals 50 ppm fast and 50 ppm slow, an hour
// idle answering the backend's status checks, then one start. The errors of the start
// offsets and of each sensor's placed start against the simulators' true start instants
// (the start frames' beginnings), all on an injected clock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/start_time.h"
#include "backend/time_sync.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_sensor_rig.h"
#include "wire/command.h"
#include "wire/qo/sync_time.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using vesk_test::QoRig;
using vesk_test::RiggedSensor;
namespace sim = vesk_test::simulators;

constexpr auto kIdle = std::chrono::hours(1);
constexpr auto kStatusCheckEvery = 2s;  // the backend's status pass
constexpr int kPassesPerCheck = 200;    // 10 ms each

sim::QoSensorConfig sensor(const std::string& serial, double ppm) {
  sim::QoSensorConfig config;
  config.serial = serial;
  config.firmware_version = display_text(
      sensors::qo_sensor::built_in_firmware(sensors::qo_sensor::BuiltInFirmware::QoBioPotential).version());
  config.uptime_ppm = ppm;
  // Run side by side in lockstep, a reply's wait would wait on the sensor held at the
  // barrier; and a reading is taken as made when its reply came.
  config.reply_delay = util::Duration::zero();
  return config;
}

double micros(util::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_QoSynchronisedStartAfterAnHourIdle(benchmark::State& state) {
  double worst_offset_us = 0;
  double worst_start_us = 0;
  for (auto _ : state) {
    QoRig rig;
    rig.sof_barrier_timeout = 60s;
    RiggedSensor& a = rig.add_sensor(rig.add_bus(1, 100), sensor("QO-KOR-000001", 50.0), 1);
    RiggedSensor& b = rig.add_sensor(rig.add_bus(2, 1500), sensor("QO-KOR-000002", -50.0), 2);
    const std::vector<std::string> serials{"QO-KOR-000001", "QO-KOR-000002"};
    for (RiggedSensor* s : {&a, &b}) {
      if (!s->sensor->start_up()) state.SkipWithError("start-up failed");
    }
    for (auto idle = util::Duration{0}; idle < kIdle; idle += kStatusCheckEvery) {
      a.send(backend::sensor_message::StatusCheck{});
      b.send(backend::sensor_message::StatusCheck{});
      rig.sensor_clock.run_together({&a, &b}, kPassesPerCheck);
    }
    (void)a.take_responses();
    (void)b.take_responses();

    if (!rig.barrier.start_new_generation(serials)) state.SkipWithError("no barrier");
    wire::command::StartSampling start;
    for (const auto& serial : serials) start.sensors.push_back(vesk_test::start_entry(serial));
    a.send(start);
    b.send(start);
    rig.sensor_clock.run_together({&a, &b}, 60);

    std::vector<backend::StartTime> records;
    std::vector<util::Instant> truth;
    for (RiggedSensor* s : {&a, &b}) {
      const auto runs = s->device.sampler_runs();
      const backend::sensor_response::StartedQo* started = nullptr;
      const auto responses = s->take_responses();
      for (const auto& r : responses) {
        if (const auto* qo = std::get_if<backend::sensor_response::StartedQo>(&r)) started = qo;
      }
      if (runs.size() != 1 || !runs[0].started || !started) {
        state.SkipWithError("a sensor did not start");
        return;
      }
      truth.push_back(runs[0].started_at);
      const util::Instant placed =
          wire::qo::sync_instants({{started->qo_sync_info, started->usb_root_hub}}).front();
      worst_start_us = std::max(worst_start_us, std::abs(micros(placed - runs[0].started_at)));
      records.push_back(backend::StartTime{s->device.config().serial, started->sample_period_us, std::nullopt,
                                        started->usb_root_hub, started->qo_sync_info, started->sof_start_frame});
    }
    const auto offsets = backend::compute_start_time_offsets(records, rig.clock);
    const util::Instant earliest = std::min(truth[0], truth[1]);
    for (std::size_t i = 0; i < offsets.size() && i < truth.size(); ++i) {
      const double true_offset_us = micros(truth[i] - earliest);
      worst_offset_us = std::max(worst_offset_us, std::abs(offsets[i].offset_us - true_offset_us));
    }
  }
  state.counters["offset_error_us"] = worst_offset_us;
  state.counters["start_error_us"] = worst_start_us;
}
BENCHMARK(BM_QoSynchronisedStartAfterAnHourIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
