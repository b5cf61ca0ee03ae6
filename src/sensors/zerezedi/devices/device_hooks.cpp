/*
 * Chooses, for a sensor of a given type, the code that starts it, judges and sets its mode, lists
 * its modes and reads its samples. initial_state picks the alternative of DeviceTypeState, and the
 * hooks visit that variant, so apart from Generic in init it is the state, not the kind, that
 * decides between drop counter, EKG and default code. The same state object has to be passed to
 * the later calls, since the last count and the selected EKG mask are kept in it.
 */
#include "sensors/zerezedi/devices/device_hooks.h"

#include "log/log.h"
#include "sensors/zerezedi/devices/generic.h"
#include "sensors/zerezedi/measurement_packet.h"
#include "util/overload.h"

namespace vesk_core::sensors::zerezedi::devices {

namespace {
constexpr std::string_view log_target = "vesk_core::sensors::zerezedi::devices";
}  // namespace

// Every kind is named and there is no default: a new kind does not compile until it is
// given its state here, as the hooks below do not until they take a new state.
DeviceTypeState initial_state(const ZeRezediDeviceType& type) {
  switch (type.kind) {
    case ZeRezediDeviceKind::DropCounter:
      return DropCounterState{};
    case ZeRezediDeviceKind::Ekg:
      return EkgState{};
    // These kinds hold no state and take the default paths; Generic differs from the others only
    // in init.
    case ZeRezediDeviceKind::Co2GasSensor:
    case ZeRezediDeviceKind::ConductivityProbe:
    case ZeRezediDeviceKind::ForceAndAcceleration:
    case ZeRezediDeviceKind::GasPressureSensor:
    case ZeRezediDeviceKind::MeltStation:
    case ZeRezediDeviceKind::O2GasSensor:
    case ZeRezediDeviceKind::OpticalDissolvedOxygenProbe:
    case ZeRezediDeviceKind::RespirationBelt:
    case ZeRezediDeviceKind::SurfaceTemperatureSensor:
    case ZeRezediDeviceKind::TemperatureProbe:
    case ZeRezediDeviceKind::Voltage:
    case ZeRezediDeviceKind::Generic:
      return std::monostate{};
  }
  return std::monostate{};  // no kind reaches here
}

wire::Result<void> init(const ZeRezediDeviceType& type, DeviceTypeState& state, ZRDevice& device) {
  return std::visit(util::Overload{
                        [&](DropCounterState& drops) { return drop_counter_init(drops, device); },
                        [&](EkgState& ekg) { return ekg_init(ekg, device); },
                        [&](std::monostate) {
                          // Generic and the other stateless kinds share std::monostate, so only
                          // the kind tells them apart here.
                          if (type.kind == ZeRezediDeviceKind::Generic) return generic_init(device);
                          return default_init(type, device);
                        },
                    },
                    state);
}

ModeJudgement judge_mode(const ZeRezediDeviceType&, const DeviceTypeState& state, const ZRDevice& device,
                         std::optional<std::uint32_t> period_us, const std::optional<std::string>& mode) {
  // Asked for 0, no type moves it onto a limit: no sensor samples every 0 µs.
  if (period_us == 0U) {
    VLOG_WARN("ZeRezedi device ({}) does not support sampling period: 0 us", device.instance_id());
    // The refusal carries the mask and period the device already has, with no period to send, so a
    // caller may apply it before looking at the refusal.
    return {{device.enabled_sensor_mask(), device.measurement_period_us()}, false, wire::VeskError::InvalidParameters()};
  }
  return std::visit(util::Overload{
                        [&](const EkgState& ekg) { return ekg_judge_mode(ekg, device, period_us, mode); },
                        [&]<class S>(const S&) requires util::OneOf<S, std::monostate, DropCounterState> {
                          return default_judge_mode(device, period_us, mode);
                        },
                    },
                    state);
}

wire::Result<void> apply_mode(DeviceTypeState& state, ZRDevice& device, const ModeJudgement& judged, bool send_period) {
  return std::visit(util::Overload{
                        [&](EkgState& ekg) { return ekg_apply_mode(ekg, device, judged, send_period); },
                        [&]<class S>(const S&) requires util::OneOf<S, std::monostate, DropCounterState> {
                          // The default types keep no mode in their state, so the setting goes to
                          // the device alone.
                          return apply_mode_setting(device, judged, send_period);
                        },
                    },
                    state);
}

wire::Result<void> set_mode(const ZeRezediDeviceType& type, DeviceTypeState& state, ZRDevice& device,
                            std::optional<std::uint32_t> period_us, std::optional<std::string> mode) {
  const ModeJudgement judged = judge_mode(type, state, device, period_us, mode);
  // The judgement is applied before its refusal is reported, because part of a refused request may
  // have been accepted: an EKG asked for "EMG" with a period outside the limits switches to mask
  // 0x38, keeps its period and still returns InvalidParameters. An error from applying comes
  // before the refusal.
  if (auto applied = apply_mode(state, device, judged, judged.send_period); !applied) return applied;
  if (judged.refusal) return wire::fail(*judged.refusal);
  return {};
}

std::vector<wire::zerezedi::ZRMode> modes(const ZeRezediDeviceType&, const DeviceTypeState& state, const ZRDevice& device) {
  return std::visit(util::Overload{
                        [&](const EkgState& ekg) { return ekg_modes(ekg, device); },
                        [&]<class S>(const S&) requires util::OneOf<S, std::monostate, DropCounterState> {
                          // A type without modes of its own reports one, the device's default.
                          return std::vector<wire::zerezedi::ZRMode>{device.default_mode()};
                        },
                    },
                    state);
}

wire::Result<ZeRezediSamples> read_samples(const ZeRezediDeviceType&, DeviceTypeState& state, ZRDevice& device,
                                           util::Instant since, const util::Clock& clock) {
  return std::visit(util::Overload{
                        [&](DropCounterState& drops) { return read_drop_counts(drops, device, since, clock); },
                        [&]<class S>(const S&) requires util::OneOf<S, std::monostate, EkgState> {
                          // The qualified name means the packet reader of measurement_packet.cpp,
                          // not this hook of the same name. An EKG is read this way too, since its
                          // state matters only to its modes.
                          return zerezedi::read_samples(device.handle(), device.measurement_layout(), clock);
                        },
                    },
                    state);
}

}  // namespace vesk_core::sensors::zerezedi::devices
