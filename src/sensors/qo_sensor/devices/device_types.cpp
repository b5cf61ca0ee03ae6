/*
 * Maps a product code to the device type object that handles it. device_type_for_product_code
 * strips an optional prefix, tests for the stimulator, then looks the bare code up in a constant
 * table, whose matching row supplies the values of a ModelDeviceType. Models with an offset wait
 * read it through query_offset_wait; the others read nothing. Both kinds keep the base class's
 * behaviour for analog outputs, so samples sent to them are dropped.
 */
#include <array>

#include "sensors/qo_sensor/devices/device_type.h"
#include "sensors/qo_sensor/devices/stimulator.h"
#include "sensors/qo_sensor/firmware_consts.h"
#include "sensors/qo_sensor/qo_device.h"
#include "util/parse_decimal.h"
#include "util/try.h"

namespace vesk_core::sensors::qo_sensor::devices {

namespace {

constexpr std::string_view kRdvPrefix = "RDV-";
constexpr std::size_t kCodeLength = 6;

// A model other than the stimulator: its image, and whether it has an offset wait.
class ModelDeviceType final : public QoDeviceType {
 public:
  ModelDeviceType(std::string_view name, BuiltInFirmware firmware, bool offset_wait)
      : name_(name), firmware_(firmware), offset_wait_(offset_wait) {}

  std::string_view type_name() const override { return name_; }
  const FirmwareImage* included_firmware() const override { return &built_in_firmware(firmware_); }
  wire::Result<void> read_static_info(QoDevice& device, wire::qo::DeviceStaticInfo& info) override {
    // Succeeds without a request and leaves info as it was.
    if (!offset_wait_) return {};
    return query_offset_wait(device, info);
  }

 private:
  // Views the caller's characters without copying them; the table passes string literals, which
  // live as long as the program.
  std::string_view name_;
  BuiltInFirmware firmware_;
  bool offset_wait_;
};

struct Model {
  std::string_view code;
  std::string_view type_name;
  BuiltInFirmware firmware;
  bool offset_wait;
};

using F = BuiltInFirmware;
constexpr bool kOffsetWait = true;
constexpr bool kDefault = false;

// Searched in order by exact code. A code must be kCodeLength characters long, or the length
// checks in device_type_for_product_code turn it away before the search.
constexpr std::array kModels = {
    Model{"QO-KOR", "QoKor", F::QoBioPotential, kDefault},
    Model{"QO-MAV", "QoMav", F::QoBioPotential, kDefault},
    Model{"QO-DUV", "QoDuv", F::QoBioPotential, kDefault},
    Model{"QO-NIB", "QoNib", F::QoBioPotential, kDefault},
    Model{"QO-WEK", "QoWek", F::QoBioPotential, kDefault},
    Model{"QO-HOL", "QoHol", F::QoBioPotential, kDefault},
    Model{"QO-JUR", "QoJur", F::QoBioPotential, kDefault},
    Model{"QO-ZAN", "QoZan", F::QoBioPotential, kDefault},
    Model{"QO-LUK", "QoLuk", F::QoBioPotential, kOffsetWait},
    Model{"KV-ZAN", "KvZan", F::QoBioPotential, kDefault},
    Model{"KV-JUR", "KvJur", F::QoBioPotential, kDefault},
    Model{"KV-KOR", "KvKor", F::QoBioPotential, kDefault},
    Model{"KV-NIB", "KvNib", F::QoBioPotential, kDefault},
    Model{"KV-WEK", "KvWek", F::QoBioPotential, kDefault},
    Model{"KV-HOL", "KvHol", F::QoBioPotential, kDefault},
    Model{"KV-DUV", "KvDuv", F::QoBioPotential, kDefault},
    Model{"KV-MAV", "KvMav", F::BioPotentialV2, kDefault},
    Model{"KV-TOV", "KvTov", F::QoBioPotential, kDefault},
    Model{"KV-RYM", "KvRym", F::Force500gV2, kOffsetWait},
    Model{"KV-RYN", "KvRyn", F::Force500gV2, kOffsetWait},
    // One type for both codes.
    Model{"KV-HAJ", "KvHaj", F::QoBioPotential, kOffsetWait},
    Model{"KV-HAK", "KvHaj", F::QoBioPotential, kOffsetWait},
    Model{"KV-BOW", "KvBow", F::GalvanicSkinResponse, kOffsetWait},
    Model{"KV-YEL", "KvYel", F::QoBioPotential, kDefault},
    Model{"KV-LUK", "KvLuk", F::Force500gV2, kOffsetWait},
};
constexpr std::string_view kStimulatorCode = "KV-NUG";

}  // namespace

std::unique_ptr<QoDeviceType> device_type_for_product_code(std::string_view code) {
  if (code.size() < kRdvPrefix.size()) return std::make_unique<QoDeviceType>();
  if (code.starts_with(kRdvPrefix)) {
    // With the prefix the whole must be 10 characters: "RDV-KV-BOW" becomes "KV-BOW", while
    // "RDV-KV-BOW2" gets the default type.
    if (code.size() != kRdvPrefix.size() + kCodeLength) return std::make_unique<QoDeviceType>();
    code.remove_prefix(kRdvPrefix.size());
  } else if (code.size() != kCodeLength) {
    return std::make_unique<QoDeviceType>();
  }
  if (code == kStimulatorCode) return std::make_unique<StimulatorDeviceType>();
  for (const Model& m : kModels) {
    if (m.code == code) return std::make_unique<ModelDeviceType>(m.type_name, m.firmware, m.offset_wait);
  }
  return std::make_unique<QoDeviceType>();
}

wire::Result<void> query_offset_wait(QoDevice& device, wire::qo::DeviceStaticInfo& info) {
  // Firmware without an offset wait refuses the inquiry: the sensor runs without one.
  VESK_TRY_BIND(auto answer, device.send_optional_inquiry("?in/sampler/offsetwait\n", kInquiryAttempts));
  // A refusal counts as success and leaves offset_time as it was.
  if (!answer) return {};
  auto value = util::parse_decimal_as<std::uint32_t>(*answer);
  // An answer that is not a decimal u32 is an error, unlike a refusal; offset_time is set only
  // once the parse has succeeded.
  if (!value) return wire::fail(wire::VeskError::SensorDataParseIntError(std::move(value).error()));
  info.offset_time = *value;
  return {};
}

}  // namespace vesk_core::sensors::qo_sensor::devices
