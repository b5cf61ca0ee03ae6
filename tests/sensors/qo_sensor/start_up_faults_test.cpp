// A Qo sensor's start-up with each of its requests failed in turn, each way a link or
// sensor fails one, through the real transport: whatever step fails, start-up ends
// (no hang), says so, and leaves nothing half done.
#include <gtest/gtest.h>

#include <mutex>

#include "qo_sensor_rig.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_sensor.h"
#include "support/fail_count.h"
#include "support/log_capture.h"
#include "support/simulators/exchange_fault.h"

namespace vesk_core::sensors::qo_sensor {
namespace {

using namespace std::chrono_literals;
using logger::Level;
using wire::VeskErrorKind;
using vesk_test::QoRig;
using vesk_test::RiggedSensor;
namespace sim = vesk_test::simulators;

// Sensor time after which a start-up counts as hung: the device is then unplugged, so
// that the test ends.
constexpr util::Duration kHung = 10min;

sim::QoSensorConfig with_current_firmware() {
  sim::QoSensorConfig config;
  config.firmware_version = display_text(built_in_firmware(BuiltInFirmware::QoBioPotential).version());
  return config;
}

bool firmware_update_lock_free() {
  std::unique_lock lock(firmware_update_lock(), std::try_to_lock);
  return lock.owns_lock();
}

bool warned_or_erred(const vesk_test::LogCapture& logs) {
  return !logs.messages(Level::Warn).empty() || !logs.messages(Level::Error).empty();
}

// The errors a start-up may end with when one request failed so.
bool explains_failure(sim::ExchangeFault fault, VeskErrorKind kind) {
  switch (fault) {
    case sim::ExchangeFault::LinkError: return kind == VeskErrorKind::UsbLibusbError;
    case sim::ExchangeFault::NoReply:
      return kind == VeskErrorKind::QoSensorDeviceError || kind == VeskErrorKind::SensorReadTimeout;
    case sim::ExchangeFault::Unplugged: return kind == VeskErrorKind::SensorHasDisconnected;
  }
  return false;
}

TEST(QoStartUpFaults, EveryRequestOfAStartUpFailsInTurn) {
  for (const sim::ExchangeFault fault : sim::kExchangeFaults) {
    SCOPED_TRACE(sim::name_of(fault));
    const std::size_t requests = vesk_test::fail_each_step([&](std::size_t n) {
      QoRig rig;
      RiggedSensor& s = rig.add_sensor_on_usb(rig.add_bus(1), with_current_firmware(), 0);
      s.commands = {};  // a sensor held for a client lets go at once
      const util::Instant begin = rig.clock.now();
      rig.clock.on_sleep([&, hung = false](util::Duration) mutable {
        if (hung || rig.clock.now() - begin < kHung) return;
        hung = true;
        ADD_FAILURE() << "start-up still going after ten minutes";
        s.device.unplug();
      });
      s.device.fail_exchange(n, fault);
      vesk_test::LogCapture logs;

      auto started = s.sensor->start_up();

      rig.clock.on_sleep(nullptr);
      if (!s.device.exchange_failed()) {
        EXPECT_TRUE(started && *started) << (started ? "" : fmt::format("{}", started.error()));
        return false;
      }
      EXPECT_TRUE(firmware_update_lock_free());
      if (fault != sim::ExchangeFault::Unplugged) {
        EXPECT_FALSE(s.device.sampling());
      }
      if (!started) {
        EXPECT_TRUE(explains_failure(fault, started.error().kind())) << fmt::format("{}", started.error());
      } else {
        EXPECT_TRUE(warned_or_erred(logs)) << "a failed request passed unseen";
        // One that goes on into its device loop is whole; one restarted ends there.
        if (*started && s.sensor->running()) {
          EXPECT_TRUE(s.sensor->info().device_static_info);
          EXPECT_TRUE(s.sensor->qo_sync());
        }
      }
      return true;
    });
    EXPECT_GT(requests, 0u);
  }
}

}  // namespace
}  // namespace vesk_core::sensors::qo_sensor
