// The stimulator's device type (KV-NUG): the only model with per-device state, its
// analog outputs. It describes the outputs at start-up, switches and configures the
// output channel when sampling starts, caches the samples the client streams, uploads
// them to the device's output buffer in lines the device accepts, and asks the client
// for more before the cache runs dry. One output channel is active at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sensors/qo_sensor/devices/device_type.h"
#include "sensors/qo_sensor/sensor_data_line_reader.h"

namespace vesk_core::sensors::qo_sensor::devices {

// Samples a single upload round takes out of the cache at most (the count of an upload
// line is 16 bits); the rest waits for the next round.
inline constexpr std::uint32_t kMaxSamplesPerRound = 65535;
// The client-fed cache holds at most this much playing time of a channel...
inline constexpr std::uint64_t kCacheBoundSeconds = 60;
// ...and never less than one upload round.
inline constexpr std::uint64_t kMinCacheBound = kMaxSamplesPerRound;

// The device's output buffer, as its last status reply gave it.
struct SamplesStatus {
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;
  std::uint32_t space = 0;  // free samples

  bool operator==(const SamplesStatus&) const = default;
};
// "SamplesStatus(oldest: 1, newest: 2, space: 3)".
std::string to_text(const SamplesStatus& status);
// SamplesStatus { oldest: 1, newest: 2, space: 3 }
void fmt_debug(util::DebugWriter& w, const SamplesStatus& status);

// The configured output channel.
struct AnalogOutChannel {
  std::deque<std::int16_t> samples_cache;  // from the client, not yet accepted by the device
  bool fill_request_in_flight = false;
  std::uint32_t fill_request_generation = 0;
  SamplesStatus status;
  std::uint32_t sampler_interval = 0;  // microseconds
  std::uint32_t buffer_size = 0;       // samples
  std::uint32_t max_line_len = 0;      // bytes
  std::uint32_t samples_generation = 0;
  std::uint32_t initial_space = 0;  // samples
  SamplesAction samples_action = SamplesAction::Append;
  std::uint8_t channel = 0;  // from 1
};
// "AnalogOutChannel(channel: 1, sampler_interval: …, samples_cache_len: 42)".
std::string to_text(const AnalogOutChannel& channel);

// The command part of an upload: ">out/sampler/cha<c>/samples\n".
std::string upload_command(std::uint8_t channel);
// A whole upload line: command, marker 0x00, count (u16 LE), the position (i64 LE)
// when given (0: from the start of the buffer, -1: append), the samples (i16 LE).
std::string upload_line(std::uint8_t channel, std::span<const std::int16_t> samples,
                        std::optional<std::int64_t> position);
// Samples in one upload of `max_line_len` bytes on `channel`; 0 when not even one fits.
std::uint32_t samples_per_upload(std::uint8_t channel, std::uint32_t max_line_len);

class StimulatorDeviceType : public QoDeviceType {
 public:
  std::string_view type_name() const override { return "StimulatorDeviceType"; }
  const FirmwareImage* included_firmware() const override;
  // The outputs and their sampler; what cannot be read stays absent. Never fails.
  wire::Result<void> read_static_info(QoDevice& device, wire::qo::DeviceStaticInfo& info) override;
  // Never fails; samples that do not apply are dropped.
  wire::Result<void> accept_analog_out_samples(QoDevice& device, AnalogOutRequest request) override;
  // One upload round, then a fill request when the cache runs low.
  wire::Result<void> send_analog_out_samples(QoDevice& device,
                                             util::Sender<wire::ServerEvent>& server_events) override;
  // Drops the current channel; with `channel` enables it alone and sets it up.
  wire::Result<void> configure_outputs(QoDevice& device,
                                       const std::optional<wire::StartAnalogOutChannel>& channel) override;
  std::optional<std::string> analog_out_info() const override;

  // The configured channel; none before a configuration with one.
  const std::optional<AnalogOutChannel>& output_channel() const { return channel_; }

  // The output channel count, 0 to 255.
  static wire::Result<std::uint32_t> query_num_channels(QoDevice& device);
  static wire::Result<std::uint32_t> query_buffer_size(QoDevice& device);
  static wire::Result<std::uint32_t> query_max_line_len(QoDevice& device);
  static wire::Result<void> set_channel_interval(QoDevice& device, std::uint8_t channel, std::uint32_t interval);
  static wire::qo::AnalogOutSamplerStatus query_sampler_status(QoDevice& device);
  static wire::Result<SamplesStatus> parse_samples_status(const ReplyLine& reply);
  static wire::Result<std::uint32_t> parse_space_count(std::string_view text);

 private:
  // Puts client samples into the cache up to its bound; the excess is dropped with a Warn.
  void cache_samples(AnalogOutChannel& out, std::span<const std::int16_t> samples);
  // One upload and its status reply.
  wire::Result<SamplesStatus> upload(QoDevice& device, std::uint8_t channel, std::span<const std::int16_t> samples,
                                     std::optional<std::int64_t> position);

  std::optional<AnalogOutChannel> channel_;
  std::vector<std::int16_t> chunk_;  // one upload's samples, reused
};

}  // namespace vesk_core::sensors::qo_sensor::devices
