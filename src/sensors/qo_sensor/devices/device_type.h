// What differs between Qo sensor models: their built-in firmware image, the static
// information read once at start-up, and (the stimulator only) analog outputs. Every
// operation has a default, which is what a sensor of unknown model gets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sensors/qo_sensor/firmware_image.h"
#include "util/channel.h"
#include "wire/command_fwd.h"
#include "wire/error.h"
#include "wire/events.h"
#include "wire/qo/sensor_info.h"

namespace vesk_core::sensors::qo_sensor {
class QoDevice;
}  // namespace vesk_core::sensors::qo_sensor

namespace vesk_core::sensors::qo_sensor::devices {

// How received analog-output samples are applied.
enum class SamplesAction : std::uint8_t { Append, Replace };

struct AnalogOutRequest {
  SamplesAction action = SamplesAction::Append;  // Replace for Stimulate
  std::uint8_t channel = 0;
  std::uint32_t samples_generation = 0;
  std::vector<std::int16_t> samples;

  bool operator==(const AnalogOutRequest&) const = default;
};

// The operations take the sensor's device object, through which they make their requests.
class QoDeviceType {
 public:
  virtual ~QoDeviceType() = default;

  // Names the type in log lines and tests ("DefaultDeviceType", "KvBow", "StimulatorDeviceType").
  virtual std::string_view type_name() const { return "DefaultDeviceType"; }

  // The built-in image for this model, parsed on first use; none for the default type.
  virtual const FirmwareImage* included_firmware() const { return nullptr; }
  virtual wire::Result<void> read_static_info(QoDevice& /*device*/, wire::qo::DeviceStaticInfo& /*info*/) { return {}; }
  // The default drops the samples unread.
  virtual wire::Result<void> accept_analog_out_samples(QoDevice& /*device*/, AnalogOutRequest /*request*/) {
    return {};
  }
  virtual wire::Result<void> prepare_start(QoDevice& /*device*/) { return {}; }
  virtual wire::Result<void> send_analog_out_samples(QoDevice& /*device*/,
                                                     util::Sender<wire::ServerEvent>& /*server_events*/) {
    return {};
  }
  virtual wire::Result<void> configure_outputs(QoDevice& /*device*/,
                                               const std::optional<wire::StartAnalogOutChannel>& /*channel*/) {
    return {};
  }
  virtual std::optional<std::string> analog_out_info() const { return std::nullopt; }
};

// The device type of a model code, bare ("KV-BOW") or after "RDV-"; the default type
// for anything else. KV-NUG gives a fresh stimulator state each time.
std::unique_ptr<QoDeviceType> device_type_for_product_code(std::string_view code);

// The static information of the models that have it: "?in/sampler/offsetwait" read as
// a decimal u32 into offset_time, left absent when the sensor refuses the inquiry.
wire::Result<void> query_offset_wait(QoDevice& device, wire::qo::DeviceStaticInfo& info);

}  // namespace vesk_core::sensors::qo_sensor::devices
