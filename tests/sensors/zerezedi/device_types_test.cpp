#include "sensors/zerezedi/devices/device_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vesk_core::sensors::zerezedi;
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

// Every type, in the order its prefix is tested, with its name, period and the values
// it puts into every present slot: the table compared whole.
struct Row {
  std::string_view prefix;
  ZeRezediDeviceKind kind;
  std::string_view name;
  std::uint32_t period_us;
  std::optional<std::uint32_t> min_period;
  std::optional<std::uint32_t> typ_period;
  std::optional<double> max_measurement;
  bool operator==(const Row&) const = default;
};

void PrintTo(const Row& r, std::ostream* os) {
  const auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
  *os << "{" << r.prefix << ", " << int(r.kind) << ", " << r.name << ", " << r.period_us << ", " << opt(r.min_period)
      << ", " << opt(r.typ_period) << ", " << opt(r.max_measurement) << "}";
}

TEST(ZrDeviceTypes, TheTableWhole) {
  using K = ZeRezediDeviceKind;
  const std::vector<Row> expected = {
      {"ZRX-CO2", K::Co2GasSensor, "Ze Rezedi CO2 Gas Sensor", 1'000'000, {}, {}, {}},
      {"ZRX-CON", K::ConductivityProbe, "Ze Rezedi Conductivity Probe", 50'000, {}, 50'000, {}},
      {"ZRX-CD", K::DropCounter, "Ze Rezedi Drop Counter", 50'000, {}, 50'000, 700.0},
      {"ZRX-EKG", K::Ekg, "Ze Rezedi EKG Sensor", 5'000, {}, {}, {}},
      {"ZRX-FOR", K::ForceAndAcceleration, "Ze Rezedi Force and Acceleration", 5'000, 5'000, {}, {}},
      {"ZRX-GP", K::GasPressureSensor, "Ze Rezedi Gas Pressure Sensor", 20'000, {}, {}, {}},
      {"ZRX-MLT", K::MeltStation, "Ze Rezedi Melt Station", 100'000, {}, {}, {}},
      {"ZRX-O2", K::O2GasSensor, "Ze Rezedi O2 Gas Sensor", 100'000, {}, {}, {}},
      {"ZRX-ODO", K::OpticalDissolvedOxygenProbe, "Ze Rezedi Optical Dissolved Oxygen Probe", 100'000, {}, {}, {}},
      {"ZRX-RB", K::RespirationBelt, "Ze Rezedi Respiration Belt", 50'000, {}, {}, {}},
      {"ZRX-ST", K::SurfaceTemperatureSensor, "Ze Rezedi Surface Temperature Sensor", 1'000, {}, {}, {}},
      {"ZRX-TMP", K::TemperatureProbe, "Ze Rezedi Temperate Probe", 1'000, {}, {}, {}},
      {"ZRX-VOLT", K::Voltage, "Ze Rezedi Voltage", 20'000, 1'000, 20'000, {}},
      {"", K::Generic, "Ze Rezedi Generic or Unknown Sensor", 50'000, {}, {}, {}},
  };
  std::vector<Row> actual;
  for (const auto& t : device_types()) {
    actual.push_back({t.order_code_prefix, t.kind, t.name, t.default_period_us, t.slot_override.min_measurement_period,
                      t.slot_override.typ_measurement_period, t.slot_override.max_measurement});
  }
  EXPECT_EQ(actual, expected);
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
