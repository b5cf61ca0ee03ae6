/*
 * Holds the fixed table of device types and finds the row for a sensor from its product name.
 * Callers get a reference or a span into kTypes, which lives as long as the program, so a row may
 * be kept. The row's slot override is written into the sensor slots by apply_slot_override.
 */
#include "sensors/zerezedi/devices/device_types.h"

#include <array>

namespace vesk_core::sensors::zerezedi::devices {

namespace {

using K = ZeRezediDeviceKind;

// Names as the devices' maker gives them (the temperature probe's included).
constexpr std::array<ZeRezediDeviceType, 14> kTypes{{
    {"ZRX-CO2", K::Co2GasSensor, "Ze Rezedi CO2 Gas Sensor", 1'000'000, {}},
    {"ZRX-CON", K::ConductivityProbe, "Ze Rezedi Conductivity Probe", 50'000, {{}, 50'000, {}}},
    {"ZRX-CD", K::DropCounter, "Ze Rezedi Drop Counter", 50'000, {{}, 50'000, 700.0}},
    {"ZRX-EKG", K::Ekg, "Ze Rezedi EKG Sensor", 5'000, {}},
    {"ZRX-FOR", K::ForceAndAcceleration, "Ze Rezedi Force and Acceleration", 5'000, {5'000, {}, {}}},
    {"ZRX-GP", K::GasPressureSensor, "Ze Rezedi Gas Pressure Sensor", 20'000, {}},
    {"ZRX-MLT", K::MeltStation, "Ze Rezedi Melt Station", 100'000, {}},
    {"ZRX-O2", K::O2GasSensor, "Ze Rezedi O2 Gas Sensor", 100'000, {}},
    {"ZRX-ODO", K::OpticalDissolvedOxygenProbe, "Ze Rezedi Optical Dissolved Oxygen Probe", 100'000, {}},
    {"ZRX-RB", K::RespirationBelt, "Ze Rezedi Respiration Belt", 50'000, {}},
    {"ZRX-ST", K::SurfaceTemperatureSensor, "Ze Rezedi Surface Temperature Sensor", 1'000, {}},
    {"ZRX-TMP", K::TemperatureProbe, "Ze Rezedi Temperate Probe", 1'000, {}},
    {"ZRX-VOLT", K::Voltage, "Ze Rezedi Voltage", 20'000, {1'000, 20'000, {}}},
    {"", K::Generic, "Ze Rezedi Generic or Unknown Sensor", 50'000, {}},
}};

}  // namespace

std::span<const ZeRezediDeviceType> device_types() { return kTypes; }

const ZeRezediDeviceType& choose_device_type(std::string_view product_name) {
  for (const auto& type : kTypes) {
    // Generic's empty prefix begins any name, so it is skipped here and reached only as the last
    // row. "ZRX-CON" fails against "ZRX-CO2" at the last character and then matches the
    // conductivity row.
    if (type.kind != K::Generic && product_name.starts_with(type.order_code_prefix)) return type;
  }
  // Generic has to stay the last row, or unknown names would get another type's period and
  // override.
  return kTypes.back();
}

void apply_slot_override(const SlotOverride& override, std::span<std::optional<wire::zerezedi::ZRSensor>> slots) {
  for (auto& slot : slots) {
    if (!slot) continue;
    // A field without a value leaves what the slot holds: ZRX-VOLT sets the periods to 1'000 and
    // 20'000 µs and keeps the slot's maximum.
    if (override.min_measurement_period) slot->min_measurement_period = *override.min_measurement_period;
    if (override.typ_measurement_period) slot->typ_measurement_period = *override.typ_measurement_period;
    if (override.max_measurement) slot->max_measurement = *override.max_measurement;
  }
}

}  // namespace vesk_core::sensors::zerezedi::devices
