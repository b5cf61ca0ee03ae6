#include "sensors/zerezedi/devices/device_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/simulators/zr_simulated_task.h"
#include "wire/command.h"

namespace {

using namespace vesk_core::sensors::zerezedi;
using namespace vesk_core::wire::zerezedi;
using namespace vesk_core::sensors::zerezedi::devices;

TEST(ZrDeviceTypes, OrderCodePrefixChoosesTheType) {
  const struct {
    const char* product_name;
    ZeRezediDeviceKind kind;
  } cases[] = {
      {"ZRX-EKG", ZeRezediDeviceKind::Ekg},           {"ZRX-EK", ZeRezediDeviceKind::Generic},
      {"ZRX-CO", ZeRezediDeviceKind::Generic},        {"ZRX-CO2", ZeRezediDeviceKind::Co2GasSensor},
      {"ZRX-CON", ZeRezediDeviceKind::ConductivityProbe}, {"ZRX-CD", ZeRezediDeviceKind::DropCounter},
      {"ZRX-CDX", ZeRezediDeviceKind::DropCounter},   {"zrx-ekg", ZeRezediDeviceKind::Generic},
      {"unknown", ZeRezediDeviceKind::Generic},       {"", ZeRezediDeviceKind::Generic},
      {"ZRX-VOLT", ZeRezediDeviceKind::Voltage},      {"ZRX-TMP", ZeRezediDeviceKind::TemperatureProbe},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_device_type(c.product_name).kind, c.kind) << c.product_name;
}

TEST(ZrDeviceTypes, NoPrefixBeginsAnother) {
  for (const auto& a : device_types()) {
    for (const auto& b : device_types()) {
      if (&a == &b || a.order_code_prefix.empty() || b.order_code_prefix.empty()) continue;
      EXPECT_FALSE(b.order_code_prefix.starts_with(a.order_code_prefix)) << a.name << " / " << b.name;
    }
  }
}

// What a client is shown of a sensor by its order code: the name of its modes record,
// the period it is set to at start-up, and whether a configured period is taken (the
// types that fix their sensors' least period instead of the sensors' own).
TEST(ZrDeviceTypes, TheOrderCodeNamesTheSensorAndSetsItsPeriods) {
  namespace sim = vesk_test::simulators;
  namespace cmd = vesk_core::wire::command;
  const struct {
    const char* order_code;
    std::string_view name;
    std::uint32_t sensors_least_period_us, period_at_start_us, configured_us;
    std::optional<std::string> configure_error;
  } cases[] = {
      {"ZRX-CO2", "Ze Rezedi CO2 Gas Sensor", 1000, 1'000'000, 1000, std::nullopt},
      {"ZRX-CO", "Ze Rezedi Generic or Unknown Sensor", 1000, 50'000, 1000, std::nullopt},
      {"ZRX-GP", "Ze Rezedi Gas Pressure Sensor", 1000, 20'000, 1000, std::nullopt},
      {"ZRX-FOR", "Ze Rezedi Force and Acceleration", 1000, 5'000, 1000, "InvalidParameters"},
      {"ZRX-VOLT", "Ze Rezedi Voltage", 2000, 20'000, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_code);
    sim::ZrSimulatedTask t(sim::ZrSimulatorConfig::of_type(c.order_code, {1}, c.sensors_least_period_us));
    ASSERT_TRUE(t.opened());
    ASSERT_TRUE(t.start_up());
    EXPECT_EQ(t.simulator.period_us(), c.period_at_start_us);
    t.send(cmd::ConfigureDevice{t.serial(), c.configured_us, std::nullopt});
    ASSERT_TRUE(t.pass());
    ASSERT_EQ(t.device_infos.size(), 1U);
    ASSERT_TRUE(t.device_infos[0].zerezedi_modes);
    EXPECT_EQ(t.device_infos[0].zerezedi_modes->device_name, c.name);
    EXPECT_EQ(t.device_infos[0].error, c.configure_error);
    EXPECT_EQ(t.simulator.period_us(), c.configure_error ? c.period_at_start_us : c.configured_us);
  }
}

TEST(ZrDeviceTypes, VoltageOverrideSetsEveryPresentSlot) {
  std::vector<std::optional<ZRSensor>> slots(32);
  slots[1] = ZRSensor{};
  slots[1]->min_measurement_period = 7;
  slots[1]->typ_measurement_period = 8;
  slots[1]->max_measurement = 3.0;
  slots[6] = ZRSensor{};
  apply_slot_override(choose_device_type("ZRX-VOLT").slot_override, slots);
  for (int n : {1, 6}) {
    EXPECT_EQ(slots[n]->min_measurement_period, 1'000U);
    EXPECT_EQ(slots[n]->typ_measurement_period, 20'000U);
  }
  EXPECT_EQ(slots[1]->max_measurement, 3.0);
  EXPECT_FALSE(slots[0]);
}

}  // namespace
