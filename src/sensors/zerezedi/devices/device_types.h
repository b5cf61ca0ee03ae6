// The Ze Rezedi device types (one a ZeRezediDeviceKind), chosen by the order code that
// begins the sensor's product name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "wire/zerezedi/zr_sensor.h"

namespace vesk_core::sensors::zerezedi::devices {

enum class ZeRezediDeviceKind : std::uint8_t {
  Co2GasSensor,
  ConductivityProbe,
  DropCounter,
  Ekg,
  ForceAndAcceleration,
  GasPressureSensor,
  MeltStation,
  O2GasSensor,
  OpticalDissolvedOxygenProbe,
  RespirationBelt,
  SurfaceTemperatureSensor,
  TemperatureProbe,
  Voltage,
  Generic,
};

// Fixed values some types put into every present sensor slot before their period is set.
struct SlotOverride {
  std::optional<std::uint32_t> min_measurement_period;
  std::optional<std::uint32_t> typ_measurement_period;
  std::optional<double> max_measurement;
};

struct ZeRezediDeviceType {
  std::string_view order_code_prefix;  // empty for Generic, which takes every other code
  ZeRezediDeviceKind kind;
  std::string_view name;
  std::uint32_t default_period_us;
  SlotOverride slot_override;
};

// Every type, in the order their prefixes are tested; Generic last.
std::span<const ZeRezediDeviceType> device_types();

// The first type whose prefix begins the product name (case-sensitive); Generic
// when none does.
const ZeRezediDeviceType& choose_device_type(std::string_view product_name);

// Applies the override to every present slot.
void apply_slot_override(const SlotOverride& override, std::span<std::optional<wire::zerezedi::ZRSensor>> slots);

}  // namespace vesk_core::sensors::zerezedi::devices
