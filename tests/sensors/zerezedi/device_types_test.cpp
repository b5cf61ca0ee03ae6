#include "sensors/zerezedi/devices/device_types.h"

#include <gtest/gtest.h>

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

TEST(ZrDeviceTypes, NamesAndPeriodsAsTheDevicesGiveThem) {
  EXPECT_EQ(choose_device_type("ZRX-TMP").name, "Ze Rezedi Temperate Probe");
  EXPECT_EQ(choose_device_type("ZRX-ST").default_period_us, 1'000U);
  EXPECT_EQ(choose_device_type("x").name, "Ze Rezedi Generic or Unknown Sensor");
  EXPECT_EQ(choose_device_type("x").default_period_us, 50'000U);
  EXPECT_EQ(choose_device_type("ZRX-CO2").default_period_us, 1'000'000U);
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
