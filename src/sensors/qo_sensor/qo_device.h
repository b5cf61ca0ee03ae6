// A Qo sensor's protocol: the named exchanges of its application and of its boot
// loader over the sensor's line link, each with its exact line, time-outs and retries,
// and what the link brings unasked. The record (QoSensor) and the model's device type
// reach the sensor only through it. It holds no state of the sensor's own; the record
// does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/sensor.h"
#include "sensors/qo_sensor/boot_loader.h"
#include "sensors/qo_sensor/device_comms.h"
#include "sensors/qo_sensor/firmware_image.h"
#include "util/clock.h"
#include "wire/error.h"
#include "wire/qo/sync_time.h"

namespace vesk_core::sensors::qo_sensor {

// A "?dev/usbsync" reading whose round trip took longer than this is asked for again:
// the reading is placed at the round trip's middle, and a reply takes a frame or two.
inline constexpr std::chrono::milliseconds kMaxSyncRoundTrip{10};
// Readings asked for before usb_sync takes the quickest of the slow ones.
inline constexpr int kSyncReadings = 4;

class QoDevice {
 public:
  QoDevice(std::unique_ptr<backend::SensorHandle> transport, const util::Clock& clock);

  // The link beneath, for tests and benchmarks that look at its queues and counters.
  DeviceComms& comms() { return comms_; }
  const DeviceComms& comms() const { return comms_; }

  // The sensor's identity as the transport knows it now; completed from the sensor's own
  // answers once they are read.
  backend::SensorId sensor_id() const { return comms_.transport().get_sensor_id(); }
  wire::Result<void> refresh_sensor_info(backend::SensorId id) { return comms_.transport().refresh_sensor_info(std::move(id)); }
  // The sensor's serial number as the transport knows it now (sent by the device).
  std::string serial_number() const { return comms_.serial_number(); }
  // The <serial> of "QoSensor (<serial>)": escaped, as the sensor sent it.
  std::string sensor_label() const { return comms_.sensor_label(); }
  // The USB product string, which tells a simulated sensor from a real one.
  std::optional<std::string> usb_product_string() const { return comms_.transport().usb_product_string(); }

  // What the sensor sends unasked: one read of the link into the reader and its queue
  // (the bytes read; 0 for none), the data lines in arrival order, and the reader that
  // follows the stream's framing.
  wire::Result<std::size_t> poll() { return comms_.poll_device(); }
  DataLineQueue& data_lines() { return comms_.data_line_queue(); }
  SensorDataLineReader& line_reader() { return comms_.line_reader(); }
  const SensorDataLineReader& line_reader() const { return comms_.line_reader(); }
  // When bytes last came from the sensor; none before the first.
  std::optional<util::Instant> last_bytes_at() const { return comms_.last_bytes_at(); }
  // Empties the queues and the reader around delicate steps; true when the last
  // sampler-stopped line drained asks for a restart.
  wire::Result<bool> clear_leftovers() { return comms_.clear_leftovers(); }
  // Writes the link's counts of repeated lines held back in periods that have closed.
  void write_closed_throttles() { comms_.write_closed_throttles(); }
  // Run between the reads while a reply is awaited; empty: nothing.
  void set_wait_hook(std::function<void()> hook) { comms_.set_wait_hook(std::move(hook)); }

  // The application's exchanges (qo_device.cpp).
  // "?dev/usbsync": the frame counter and up-time, timed from the write of the
  // attempt that was answered. An answer to a request written while an earlier reply
  // was still owed is never taken; one slower than kMaxSyncRoundTrip is asked for
  // again, kSyncReadings times at most, and then the quickest of them is taken
  // (InquiryResponse when every answer was refused).
  wire::Result<wire::qo::QoSync> usb_sync();
  // The identity inquiry, "?dev/type" then "?dev/serialnum": the serial number as the
  // sensor sends it.
  wire::Result<std::string> read_serial_number();
  wire::Result<void> stop_sampler();
  // The same stop to a sensor whose stream lost its framing, so that its reply cannot be
  // told from the bytes around it: stopped once it has sent nothing for a while; false
  // when it never fell quiet.
  wire::Result<bool> stop_unframed_sampler();
  wire::Result<void> set_interval(std::uint32_t us);
  wire::Result<void> set_gain(std::uint8_t channel, std::string_view gain_id);
  wire::Result<void> set_ac_coupling(std::uint8_t channel, std::string_view coupling);
  // ">in/sampler/prepare": the reply's text, which tells the prepare time.
  wire::Result<std::optional<std::string>> prepare_sampler();
  // ">in/sampler/start" on the USB frame `target_sof`.
  wire::Result<void> start_sampler(std::uint16_t target_sof);
  wire::Result<void> zero_inputs();
  // ">dev/restart", then "*q"; ends at the first that fails.
  wire::Result<void> restart();
  // ">dev/jumptobootloader"; the sensor re-enumerates into its boot loader.
  wire::Result<void> jump_to_boot_loader();

  // Requests of a model's own (devices/), as DeviceComms makes them: an inquiry's
  // answer, retried on time-outs; one a sensor may not know (none when refused or not
  // answered); a command's reply text; a line whose reply is taken as it comes.
  wire::Result<std::string> send_inquiry(std::string_view line) { return comms_.send_inquiry(line); }
  wire::Result<std::optional<std::string>> send_optional_inquiry(std::string_view line, int attempts) {
    return comms_.send_optional_inquiry(line, attempts);
  }
  wire::Result<std::optional<std::string>> send_command(std::string_view line) { return comms_.send_command(line); }
  wire::Result<ReplyLine> exchange(std::string_view line) { return comms_.write_and_read_response(line); }

  // The versions and variant from the application; when "?dev/type" is not answered as
  // an inquiry, from the boot loader.
  wire::Result<DeviceVersions> read_versions();

  // The boot loader's exchanges (qo_device_boot_loader.cpp).
  // One boot-loader request: the "*" reply's text without its "*" and newline. Any
  // other reply kind fails with BootLoaderResponse. No retry.
  wire::Result<std::string> boot_loader_exchange(std::string_view line);
  // "*b" between two clears of what is left over.
  wire::Result<void> jump_to_application();
  // "*b" after a clear of what is left over; the boot loader's answer when it refuses
  // ("ERR…": no application it will start), none when it starts it.
  wire::Result<std::optional<std::string>> boot_application();
  // One update packet, up to kUpdatePacketAttempts times; true once it is taken ("OK").
  bool send_update_packet(const FirmwareUpdatePacket& packet);
  // "*f" with the image's length and CRC: the boot loader's answer.
  wire::Result<std::string> finish_update(const FirmwareImage& image);

 private:
  wire::Result<DeviceVersions> read_application_versions(std::string type_text);
  wire::Result<DeviceVersions> read_boot_loader_versions();
  // "*b" after a clear of what is left over: the boot loader's answer.
  wire::Result<std::string> send_boot_application();

  DeviceComms comms_;
};

}  // namespace vesk_core::sensors::qo_sensor
