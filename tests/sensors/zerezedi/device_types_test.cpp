/*
 * Checks the table that maps an order code to a sensor type, and what that choice changes for a
 * client. The first tests look at prefix matching alone. The next two run a simulated sensor
 * through opening, start-up, configuration and, in the full table test, streaming, and read back
 * what was reported. The last applies one type's override directly to sensor slots. In the
 * simulated runs, results are read only after pass() or run_for() has let the task work.
 */
#include "sensors/zerezedi/devices/device_types.h"

#include <gtest/gtest.h>

#include <map>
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

// The product name must begin with the whole prefix, in the same case. ZRX-CDX therefore matches
// ZRX-CD, while ZRX-CO stops short of both ZRX-CO2 and ZRX-CON and falls back to Generic.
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

// If one prefix began another, a product name could match two rows and the choice would depend on
// their order. A new row must keep this property.
TEST(ZrDeviceTypes, NoPrefixBeginsAnother) {
  for (const auto& a : device_types()) {
    for (const auto& b : device_types()) {
      // Rows are told apart by address, not by content, so two different rows with the same prefix
      // still fail. The empty prefix is left out because it begins every string.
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
  // The sensors' declared least period and the configured one are set apart to show which limit
  // wins. ZRX-VOLT takes 1000 although its sensors declare 2000; ZRX-FOR refuses 1000 although its
  // sensors declare it.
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
    // The modes record is optional, so it is checked before it is read. It is expected even in the
    // answer to a refused period.
    ASSERT_TRUE(t.device_infos[0].zerezedi_modes);
    EXPECT_EQ(t.device_infos[0].zerezedi_modes->device_name, c.name);
    EXPECT_EQ(t.device_infos[0].error, c.configure_error);
    // A refused period must leave the sensor running at its start-up period.
    EXPECT_EQ(t.simulator.period_us(), c.configure_error ? c.period_at_start_us : c.configured_us);
  }
}

// Every row of the type table, through the simulated sensor, as a client sees it: the
// name of the modes record, the period set at start-up, the shortest period taken
// (the sensors declare 100 µs; some types fix their own), the typical period and range
// the modes record shows, and the first values streamed (a value below the sensor's
// range is raised onto it; counts are not clamped).
TEST(ZrDeviceTypes, EveryTypeAsAClientSeesIt) {
  namespace sim = vesk_test::simulators;
  namespace cmd = vesk_core::wire::command;
  struct Seen {
    std::string_view name;
    std::uint32_t period_at_start_us, shortest_us, typical_us;
    double max_measurement;
    std::vector<double> first_values;  // of sensor 1
  };
  // The sensors' minimum is set to 1000.5 below, so the first sample is raised to it and equals
  // the second; later samples pass unchanged. The drop counter's 1000, 999, 998 lie under the same
  // minimum and stay as they are.
  const std::vector<double> raised = {1000.5, 1000.5, 1001.0, 1001.5};
  const std::map<std::string, Seen> expected = {
      {"ZRX-CO2", {"Ze Rezedi CO2 Gas Sensor", 1'000'000, 100, 30'000, 1e5, raised}},
      {"ZRX-CON", {"Ze Rezedi Conductivity Probe", 50'000, 100, 50'000, 1e5, raised}},
      {"ZRX-CD", {"Ze Rezedi Drop Counter", 50'000, 100, 50'000, 700.0, {1000, 999, 998, 997}}},
      {"ZRX-EKG", {"Ze Rezedi EKG Sensor", 5'000, 100, 30'000, 1e5, raised}},
      {"ZRX-FOR", {"Ze Rezedi Force and Acceleration", 5'000, 5'000, 30'000, 1e5, raised}},
      {"ZRX-GP", {"Ze Rezedi Gas Pressure Sensor", 20'000, 100, 30'000, 1e5, raised}},
      {"ZRX-MLT", {"Ze Rezedi Melt Station", 100'000, 100, 30'000, 1e5, raised}},
      {"ZRX-O2", {"Ze Rezedi O2 Gas Sensor", 100'000, 100, 30'000, 1e5, raised}},
      {"ZRX-ODO", {"Ze Rezedi Optical Dissolved Oxygen Probe", 100'000, 100, 30'000, 1e5, raised}},
      {"ZRX-RB", {"Ze Rezedi Respiration Belt", 50'000, 100, 30'000, 1e5, raised}},
      {"ZRX-ST", {"Ze Rezedi Surface Temperature Sensor", 1'000, 100, 30'000, 1e5, raised}},
      {"ZRX-TMP", {"Ze Rezedi Temperate Probe", 1'000, 100, 30'000, 1e5, raised}},
      {"ZRX-VOLT", {"Ze Rezedi Voltage", 20'000, 1'000, 20'000, 1e5, raised}},
      {"ZRX-ZZZ", {"Ze Rezedi Generic or Unknown Sensor", 50'000, 100, 30'000, 1e5, raised}},
  };
  std::size_t rows = 0;
  for (const ZeRezediDeviceType& type : device_types()) {
    ++rows;
    // The fallback row has no prefix to build a code from, so it gets one that matches no other
    // row.
    const std::string code = type.order_code_prefix.empty() ? "ZRX-ZZZ" : std::string(type.order_code_prefix);
    SCOPED_TRACE(code);
    const auto seen = expected.find(code);
    // Adding a type to the table without an entry in expected stops here, before the iterator is
    // dereferenced.
    ASSERT_NE(seen, expected.end()) << "a row this test does not know";
    const Seen& e = seen->second;
    const bool ekg = code == "ZRX-EKG";
    sim::ZrSimulatorConfig c =
        code == "ZRX-CD" ? sim::ZrSimulatorConfig::drop_counter(4, 100)
                         : sim::ZrSimulatorConfig::of_type(code, ekg ? std::vector<std::uint8_t>{1, 2, 3, 4, 5}
                                                                     : std::vector<std::uint8_t>{1},
                                                           100);
    // The same typical period is given to the sensors of each type, so a different one in the
    // modes record, such as 50'000 for ZRX-CON or 20'000 for ZRX-VOLT, comes from the type and not
    // from the sensor.
    for (auto& s : c.sensors) {
      s.typ_measurement_period = 30'000;
      s.min_measurement = 1000.5;
    }
    sim::ZrSimulatedTask t(c);
    ASSERT_TRUE(t.opened());
    ASSERT_TRUE(t.start_up());
    EXPECT_EQ(t.simulator.period_us(), e.period_at_start_us);
    ASSERT_TRUE(t.pass());
    ASSERT_EQ(t.modes.size(), 1U);
    EXPECT_EQ(t.modes[0].device_name, e.name);
    ASSERT_FALSE(t.modes[0].modes.empty());
    ASSERT_FALSE(t.modes[0].modes[0].sensors.empty());
    const ZRSensor& sensor = t.modes[0].modes[0].sensors[0];
    EXPECT_EQ(sensor.sensor_number, 1);
    EXPECT_EQ(sensor.typ_measurement_period, e.typical_us);
    EXPECT_EQ(sensor.max_measurement, e.max_measurement);

    // Just below the shortest is refused; the shortest is taken.
    t.send(cmd::ConfigureDevice{t.serial(), e.shortest_us - 11, std::nullopt});
    // Both commands are sent before the single pass, and the answers keep their order: entry 0 is
    // the refusal, entry 1 the accepted period.
    t.send(cmd::ConfigureDevice{t.serial(), e.shortest_us, std::nullopt});
    ASSERT_TRUE(t.pass());
    ASSERT_EQ(t.device_infos.size(), 2U);
    EXPECT_EQ(t.device_infos[0].error, "InvalidParameters");
    EXPECT_EQ(t.device_infos[1].error, std::nullopt);
    EXPECT_EQ(t.device_infos[1].sample_period_us, e.shortest_us);

    t.start(10'000);
    ASSERT_TRUE(t.run_for(std::chrono::milliseconds(300)));
    auto values = t.values_of(1);
    // The run yields at least as many values as are compared. Without this check, resize would
    // fill a short list with zeros and hide that samples were missing.
    ASSERT_GE(values.size(), e.first_values.size());
    values.resize(e.first_values.size());
    EXPECT_EQ(values, e.first_values);
  }
  // The lookup above catches a row that is not expected; this count catches one that has gone.
  // With a row removed, 13 would be compared with 14.
  EXPECT_EQ(rows, expected.size()) << "every row is seen";
}

TEST(ZrDeviceTypes, VoltageOverrideSetsEveryPresentSlot) {
  // Slots are indexed by sensor number, and an empty optional means that no such sensor is
  // present. Slot 1 starts with its own values and slot 6 with defaults, to show that the override
  // replaces both alike.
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
  // The voltage override changes only the two periods here: the sensor's own maximum survives, and
  // an empty slot is not filled in.
  EXPECT_EQ(slots[1]->max_measurement, 3.0);
  EXPECT_FALSE(slots[0]);
}

}  // namespace
