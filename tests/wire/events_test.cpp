/*
 * Checks how server events become bytes for clients and text for logs. Most events encode to JSON
 * under an outer Ok or Error key, while BinTimeSeriesDataInternal becomes a compact binary frame.
 * The expected JSON is compared as whole strings, so key order, nulls and number format are all
 * part of what is held fixed. Further tests require that the pre-encoded text line and the
 * shared-buffer encoder give the same bytes as the plain encoder, and that copied device records
 * do not share their boxed parts.
 */
#include "wire/events.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace vesk_core::server {
namespace {

using wire::qo::FirmwareVersion;
using wire::qo::QoSensorInfo;
using wire::zerezedi::ZeRezediModesInfo;
using wire::zerezedi::ZRMode;
using wire::zerezedi::ZRSensor;

std::string json_of(const wire::ServerEvent& event) {
  auto bytes = encode_event(event);
  // The error text is read only when encoding failed. This check does not end the helper, so the
  // next line returns an empty string before the missing bytes could be used, and the caller's
  // comparison then fails as well.
  EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

std::string json_of_ok(wire::OkEvent event) { return json_of(wire::ServerEvent::ok(std::move(event))); }

// Sets only the identifying fields. The rest keep their defaults, which is what makes the nulls
// and false values in kPlainDeviceKeys appear.
wire::DeviceInfo plain_device() {
  wire::DeviceInfo d;
  d.device_instance_id = "tindrake:7";
  d.serial_number = "QO-0042";
  d.device_name = "Qo Force";
  d.device_number = 2;
  return d;
}

// Holds the keys without outer braces or type tag, so that a test can put its own opening and
// closing text around them. It must be kept in step with plain_device.
constexpr const char* kPlainDeviceKeys =
    R"("device_instance_id":"tindrake:7","serial_number":"QO-0042","device_name":"Qo Force",)"
    R"("device_number":2,"sampling":false,"sample_period_us":null,"error":null,)"
    R"("firmware_updating":false,"firmware_update_required":false,"usb_root_hub":null)";

// Must match kVoltageSensor field by field, because the expected JSON is written by hand and not
// derived from this record.
ZRSensor voltage_sensor() {
  ZRSensor s;
  s.sensor_number = 1;
  s.sensor_id = 5001;
  s.numeric_meas_type = 0;
  s.sampling_mode = 1;
  s.sensor_description = "Voltage";
  s.sensor_unit = "V";
  // One half is exact in binary and prints as 0.5. The device test later looks for that text in
  // order to replace it.
  s.measurement_uncertainty = 0.5;
  s.min_measurement = -10.0;
  s.max_measurement = 10.0;
  s.min_measurement_period = 100;
  s.max_measurement_period = 300000000;
  s.typ_measurement_period = 1000;
  s.measurement_period_granularity = 1;
  s.mutual_exclusion_mask = 6;
  return s;
}

// Whole floating-point values keep their fraction, so the limits read -10.0 and 10.0, while the
// integer fields have none.
constexpr const char* kVoltageSensor =
    R"({"sensor_number":1,"sensor_id":5001,"numeric_meas_type":0,"sampling_mode":1,)"
    R"("sensor_description":"Voltage","sensor_unit":"V","measurement_uncertainty":0.5,)"
    R"("min_measurement":-10.0,"max_measurement":10.0,"min_measurement_period":100,)"
    R"("max_measurement_period":300000000,"typ_measurement_period":1000,)"
    R"("measurement_period_granularity":1,"mutual_exclusion_mask":6})";

// Serves both as an event of its own and as the boxed record inside a DeviceInfo.
ZeRezediModesInfo voltage_modes() {
  return ZeRezediModesInfo{"usbhid:if=0", "ZR-VOLT-1", "Ze Rezedi Voltage",
                           {ZRMode{"Default", true, true, {voltage_sensor()}}}, false, std::nullopt};
}

// The type tag sits beside the event's own fields, directly under Ok. Empty lists are written as
// [] and not left out.
TEST(EncodeEvent, JsonOfEachOkEvent) {
  EXPECT_EQ(json_of_ok(wire::event::DevicesInfo{{"a", "b"}}),
            R"({"Ok":{"type":"DevicesInfo","device_instance_id":["a","b"]}})");
  EXPECT_EQ(json_of_ok(wire::event::DevicesInfo{}), R"({"Ok":{"type":"DevicesInfo","device_instance_id":[]}})");
  EXPECT_EQ(json_of_ok(wire::event::VeskVersion{"1.5.1"}), R"({"Ok":{"type":"VeskVersion","version":"1.5.1"}})");
  // The numbers are given by position, so swapping two fields of the same type in VeskStatus would
  // still compile. Apart from the two zeros they differ from each other, which makes such a swap
  // show up in the JSON.
  EXPECT_EQ(json_of_ok(wire::VeskStatus{"1.5.1", 3, 7, 6000, 1, 42, 0, 2, 0}),
            R"({"Ok":{"type":"VeskStatus","vesk_version":"1.5.1","commands_received":3,)"
            R"("events_transmitted":7,"sample_bytes_sent":6000,"clients_connected":1,)"
            R"("vesk_uptime_seconds":42,"devices_connected":0,"device_disconnects":2,"device_restarts":0}})");
  // Sample bytes are written as numbers and not as text: 48, 46, 53 are the ASCII codes of "0.5".
  // The channel is signed here, hence -1.
  EXPECT_EQ(json_of_ok(wire::event::TimeSeriesData{"QO-0042", "Qo Force", {wire::Samples{-1, {48, 46, 53}}, wire::Samples{0, {}}}}),
            R"({"Ok":{"type":"TimeSeriesData","serial_number":"QO-0042","device_name":"Qo Force",)"
            R"("samples":[{"channel":-1,"values":[48,46,53]},{"channel":0,"values":[]}]}})");
  EXPECT_EQ(json_of_ok(wire::event::TimeSeriesData{"S", "D", {}}),
            R"({"Ok":{"type":"TimeSeriesData","serial_number":"S","device_name":"D","samples":[]}})");
  // This channel is unsigned, as 200 would not fit a signed byte, and the data goes under the key
  // bytes, where the text form uses values.
  EXPECT_EQ(json_of_ok(wire::event::BinTimeSeriesData{"S", "D", {wire::I16Samples{200, {1, 255}}}}),
            R"({"Ok":{"type":"BinTimeSeriesData","serial_number":"S","device_name":"D",)"
            R"("samples":[{"channel":200,"bytes":[1,255]}]}})");
  // A stream started anew hours after its start: offset_us past 32 bits.
  EXPECT_EQ(json_of_ok(wire::event::StartTimeOffsets{{wire::TimeOffset{"A", 0, 2, 0}, wire::TimeOffset{"B", 51000, 0, 3},
                                                      wire::TimeOffset{"C", 7'200'000'007, 0, 0}}}),
            R"({"Ok":{"type":"StartTimeOffsets","offsets":[)"
            R"({"sensor_id":"A","offset_us":0,"samples_n":2,"pad_samples_n":0},)"
            R"({"sensor_id":"B","offset_us":51000,"samples_n":0,"pad_samples_n":3},)"
            R"({"sensor_id":"C","offset_us":7200000007,"samples_n":0,"pad_samples_n":0}]}})");
  // The source line number travels as a string, "12", and the quotes and newline in the message
  // are escaped so that the JSON stays valid.
  EXPECT_EQ(json_of_ok(wire::event::Log{"2024-03-05 10:20:30.123 +00:00", "INFO", "src/backend/mod.cpp", "12",
                                  "Sensor \"A\"\nDISCONNECTED"}),
            R"({"Ok":{"type":"Log","timestamp":"2024-03-05 10:20:30.123 +00:00","level":"INFO",)"
            R"("file":"src/backend/mod.cpp","line":"12","message":"Sensor \"A\"\nDISCONNECTED"}})");
  EXPECT_EQ(json_of_ok(wire::event::FillAnalogOutSamples{"STIM-1", 1, 500}),
            R"({"Ok":{"type":"FillAnalogOutSamples","serial_number":"STIM-1","channel":1,"num_samples":500}})");
  // The sensor text is spliced in between the opening of the sensors list and the two keys that
  // follow the modes, sampling and error.
  EXPECT_EQ(json_of_ok(voltage_modes()),
            std::string(R"({"Ok":{"type":"ZeRezediModesInfo","device_instance_id":"usbhid:if=0",)"
                        R"("serial_number":"ZR-VOLT-1","device_name":"Ze Rezedi Voltage",)"
                        R"("modes":[{"mode_name":"Default","current":true,"default":true,"sensors":[)") +
                kVoltageSensor + R"(]}],"sampling":false,"error":null}})");
}

TEST(EncodeEvent, DriverStatusStatesAreTypedObjects) {
  const struct {
    wire::DriverInstallState state;
    const char* name;
  } cases[] = {{wire::DriverInstallState::Installed, "Installed"},
               {wire::DriverInstallState::NotInstalled, "NotInstalled"},
               {wire::DriverInstallState::NotChecked, "NotChecked"},
               {wire::DriverInstallState::NotRequired, "NotRequired"}};
  // Each state is written as an object with a type key, such as {"type":"Installed"}, and not as a
  // bare string. Clients that read the state depend on that nesting.
  for (const auto& c : cases) {
    EXPECT_EQ(json_of_ok(wire::event::DriverStatus{c.state, 10}),
              std::string(R"({"Ok":{"type":"DriverStatus","tindrake_driver":{"type":")") + c.name +
                  R"("},"windows_version":10}})");
  }
}

TEST(EncodeEvent, JsonOfErrorEvents) {
  // Errors carry no type tag. The name of the error is itself the key, and its fields are nested
  // one level below it.
  EXPECT_EQ(json_of(wire::ServerEvent::error(wire::event::HidError{"hid:1", "gone"})),
            R"({"Error":{"HidError":{"sensor_id":"hid:1","error":"gone"}}})");
  EXPECT_EQ(json_of(wire::ServerEvent::error(wire::event::LibusbError{"usb:2", "pipe"})),
            R"({"Error":{"LibusbError":{"sensor_id":"usb:2","error":"pipe"}}})");
  EXPECT_EQ(json_of(wire::ServerEvent::error(wire::event::BleError{"ble:3", "off"})),
            R"({"Error":{"BleError":{"sensor_id":"ble:3","error":"off"}}})");
  // With only a message to carry, the payload is a bare string. The outer Error marks the failure
  // side and the inner one names the variant.
  EXPECT_EQ(json_of(wire::ServerEvent::error(wire::event::Error{"boom"})), R"({"Error":{"Error":"boom"}})");
}

// The two kinds of missing value differ: an unset plain field such as sample_period_us is written
// as null, but an unset boxed record leaves its key out altogether.
TEST(EncodeEvent, DeviceInfoWithoutBoxedRecordsHasTenKeysWithNullsForUnknowns) {
  EXPECT_EQ(json_of_ok(plain_device()), std::string(R"({"Ok":{"type":"DeviceInfo",)") + kPlainDeviceKeys + "}}");
}

TEST(EncodeEvent, DeviceInfoWithBothBoxedRecordsHasTwelveKeysQoFirst) {
  wire::DeviceInfo d = plain_device();
  d.sampling = true;
  d.sample_period_us = 1000;
  d.error = "QoSensorDeviceError(Timeout)";
  d.firmware_update_required = true;
  d.usb_root_hub = 1;
  d.qosensor_info = std::make_unique<QoSensorInfo>();
  // The numbers stand for maj, min, release, stage and build, in that order. The bootloader
  // version stays unset, so the output shows zeros and a null pack_time for it.
  d.qosensor_info->firmware_version = FirmwareVersion{1, 4, 0, 4, 0, "2023-05-01"};
  d.qosensor_info->hardware_variant = 2;
  // The two empty initialisers leave the analog output records unset, and both appear as null.
  d.qosensor_info->device_static_info = wire::qo::DeviceStaticInfo{42, {}, {}};
  auto modes = voltage_modes();
  // JSON has no way to write NaN, so the encoder must emit null in its place.
  modes.modes.front().sensors.front().measurement_uncertainty = std::nan("");
  modes.sampling = true;
  modes.error = "bad mode";
  d.zerezedi_modes = std::make_unique<ZeRezediModesInfo>(modes);

  std::string sensor = kVoltageSensor;
  // Swaps the first "0.5" for null to match the NaN set above. If kVoltageSensor no longer held
  // that text, find would return npos and replace would throw.
  sensor.replace(sensor.find("0.5"), 3, "null");
  // Inside a DeviceInfo the modes record has no type tag, unlike the same record sent as its own
  // event. One piece of the expected text uses the delimiter j because it contains a closing
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(json_of_ok(std::move(d)),
            std::string(R"({"Ok":{"type":"DeviceInfo","device_instance_id":"tindrake:7",)"
                        R"("serial_number":"QO-0042","device_name":"Qo Force","device_number":2,)"
                        R"j("sampling":true,"sample_period_us":1000,"error":"QoSensorDeviceError(Timeout)",)j"
                        R"("firmware_updating":false,"firmware_update_required":true,"usb_root_hub":1,)"
                        R"("qosensor_info":{"firmware_version":{"maj":1,"min":4,"release":0,"stage":4,)"
                        R"("build":0,"pack_time":"2023-05-01"},"bootloader_version":{"maj":0,"min":0,)"
                        R"("release":0,"stage":0,"build":0,"pack_time":null},"hardware_variant":2,)"
                        R"("device_static_info":{"offset_time":42,"out_analog_status":null,)"
                        R"("out_analog_sampler_status":null}},)"
                        R"("zerezedi_modes":{"device_instance_id":"usbhid:if=0","serial_number":"ZR-VOLT-1",)"
                        R"("device_name":"Ze Rezedi Voltage","modes":[{"mode_name":"Default","current":true,)"
                        R"("default":true,"sensors":[)") +
                sensor + R"(]}],"sampling":true,"error":"bad mode"}}})");
}

// ---- BinarySampleFrame ---------------------------------------------------------------

std::vector<std::uint8_t> frame_of(std::string serial, std::string name, std::uint8_t channel,
                                   std::vector<std::uint8_t> bytes) {
  // This event type selects the binary frame. In order it holds the byte 0x01, each name behind a
  // two-byte length, one channel byte, a four-byte sample length, a zero byte if needed, and the
  // samples.
  auto out = encode_event(wire::ServerEvent::ok(
      wire::event::BinTimeSeriesDataInternal{std::move(serial), std::move(name), wire::I16Samples{channel, std::move(bytes)}}));
  EXPECT_TRUE(out.has_value());
  // An encoding failure has already been recorded above; the empty vector lets the caller's
  // comparison fail without touching a missing value.
  return out ? *out : std::vector<std::uint8_t>{};
}

TEST(BinarySampleFrame, EvenNamesNeedNoPad) {
  // The fixed parts take 10 bytes and the names 4, so the samples start at offset 14, which is
  // already even.
  EXPECT_EQ(frame_of("AB", "CD", 3, {1, 2, 3, 4}),
            (std::vector<std::uint8_t>{0x01, 2, 0, 'A', 'B', 2, 0, 'C', 'D', 3, 4, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(BinarySampleFrame, OddNamesGetOneZeroByteSoSamplesStartEven) {
  // With three name bytes the header ends at offset 13, so one zero byte moves the samples to 14.
  // The length field still says 4, as the added byte is not counted, and a reader has to work it
  // out from the name lengths.
  EXPECT_EQ(frame_of("AB", "C", 3, {1, 2, 3, 4}),
            (std::vector<std::uint8_t>{0x01, 2, 0, 'A', 'B', 1, 0, 'C', 3, 4, 0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(BinarySampleFrame, EmptyBlockIsStillACompleteFrame) {
  // One name byte makes the header 11 bytes long, and the zero byte is added even though no
  // samples follow, giving 12.
  EXPECT_EQ(frame_of("A", "", 0, {}), (std::vector<std::uint8_t>{0x01, 1, 0, 'A', 0, 0, 0, 0, 0, 0, 0, 0}));
  // With both names empty the header is exactly 10 bytes and needs no filling.
  EXPECT_EQ(frame_of("", "", 9, {}), (std::vector<std::uint8_t>{0x01, 0, 0, 0, 0, 9, 0, 0, 0, 0}));
}

TEST(BinarySampleFrame, LengthsAreLittleEndian) {
  // 258 is 0x0102 and 300 is 0x012C, so both bytes of each length are non-zero and a swapped byte
  // order would be seen.
  const std::vector<std::uint8_t> frame = frame_of(std::string(258, 's'), "d", 1, std::vector<std::uint8_t>(300, 7));
  // The names add up to 259, which is odd, so the total includes one filler byte before the 300
  // sample bytes.
  ASSERT_EQ(frame.size(), 10u + 258 + 1 + 1 + 300);
  EXPECT_EQ(frame[1], 0x02);
  EXPECT_EQ(frame[2], 0x01);
  EXPECT_EQ(frame[3 + 258], 1);  // D
  // Skips the leading byte, the two name lengths of two bytes each and the channel byte, six in
  // all, plus the names. That gives 265, where the sample length begins.
  const std::size_t n_at = 6 + 258 + 1;
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin() + n_at, frame.begin() + n_at + 4)),
            (std::vector<std::uint8_t>{0x2C, 0x01, 0, 0}));
  EXPECT_EQ(frame.back(), 7);
}

TEST(BinarySampleFrame, NamesUpToTheU16LimitAreAccepted) {
  // 65535 is the largest value a two-byte length can hold. Being odd, it also calls for the filler
  // byte counted in the size below.
  const std::vector<std::uint8_t> frame = frame_of(std::string(65535, 'x'), "", 0, {5, 6});
  ASSERT_EQ(frame.size(), 10u + 65535 + 1 + 2);
  EXPECT_EQ(frame[1], 0xFF);
  EXPECT_EQ(frame[2], 0xFF);
}

TEST(BinarySampleFrame, NamesOverTheU16LimitAreRefusedWithNoOutput) {
  // One character more would wrap a two-byte length to 0. The encoder must return an error that
  // names the field and the actual length, and no partial frame.
  auto serial = encode_event(wire::ServerEvent::ok(wire::event::BinTimeSeriesDataInternal{std::string(65536, 'x'), "D", {}}));
  ASSERT_FALSE(serial.has_value());
  EXPECT_EQ(serial.error(), "serial_number length exceeds u16 max: 65536");

  auto name = encode_event(wire::ServerEvent::ok(wire::event::BinTimeSeriesDataInternal{"S", std::string(70000, 'y'), {}}));
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error(), "device_name length exceeds u16 max: 70000");
}

// ---- text sample lines encoded where they are made -------------------------------

TEST(EncodedTimeSeriesData, IsByteForByteTheTimeSeriesDataItStandsFor) {
  // Covers each byte value from 0 to 255, so no sample value escapes the comparison.
  std::vector<std::uint8_t> every_byte(256);
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i);
  // The names include a quote, a backslash, control characters, an accented letter in UTF-8 and a
  // lone 0xFF, which is not valid UTF-8. The channels include both ends of the signed byte range,
  // and the last row has names and data long enough to need more room.
  const struct {
    std::string serial;
    std::string device;
    std::int8_t channel;
    std::vector<std::uint8_t> values;
  } cases[] = {
      {"QO-KOR-000001", "QO-KOR", 3, {'1', '7', ',', '1', '8', '\n'}},
      {"", "", -1, {}},
      {"Q\"O\\1\n\x01", "Qo \xC3\xA9 \xFF", 127, every_byte},
      {std::string(300, 's'), std::string(70, 'd'), -128, std::vector<std::uint8_t>(1000, '9')},
  };
  for (const auto& c : cases) {
    // Building the line already produces its encoded message. The plain event next to it holds the
    // same data unencoded and serves as the reference for what follows.
    const wire::event::EncodedTimeSeriesData line(c.serial, c.device, c.channel, c.values);
    const wire::event::TimeSeriesData plain{c.serial, c.device, {wire::Samples{c.channel, c.values}}};
    // The original fields can still be recovered from the encoded form.
    EXPECT_EQ(line.decoded(), plain);
    const auto expected = encode_event(wire::ServerEvent::ok(plain));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(line.message().begin(), line.message().end()), *expected) << c.serial;
    // Passing the finished line through the general encoder must not wrap or escape it a second
    // time.
    const auto again = encode_event(wire::ServerEvent::ok(line));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *expected) << c.serial;
    // Logs must not reveal which of the two forms was used.
    EXPECT_EQ(util::debug_string(wire::ServerEvent::ok(line)), util::debug_string(wire::ServerEvent::ok(plain))) << c.serial;
    // The hub sends the event's own block.
    const auto shared = encode_event_shared(wire::ServerEvent::ok(line));
    ASSERT_TRUE(shared.has_value());
    // Equal bytes would not be enough here: the result must refer to the same memory block, so
    // that sending a line needs no copy.
    EXPECT_TRUE(shared->shares_block_with(line.message()));
  }
}

TEST(EncodeEvent, SharedBytesAreThoseOfEncodeEvent) {
  // Mixes JSON events, binary frames with and without the filler byte, and an error event, so the
  // shared encoder is compared on both output formats.
  const wire::ServerEvent events[] = {
      wire::ServerEvent::ok(wire::event::VeskVersion{"1.5.1"}),
      wire::ServerEvent::ok(wire::event::TimeSeriesData{"S", "D", {wire::Samples{-1, {48, 46}}, wire::Samples{0, {}}}}),
      wire::ServerEvent::ok(wire::event::BinTimeSeriesDataInternal{"AB", "C", wire::I16Samples{3, {1, 2, 3, 4}}}),
      wire::ServerEvent::ok(wire::event::BinTimeSeriesDataInternal{"", "", wire::I16Samples{9, {}}}),
      wire::ServerEvent::error(wire::event::Error{"boom"}),
  };
  for (const wire::ServerEvent& e : events) {
    const auto shared = encode_event_shared(e);
    const auto plain = encode_event(e);
    // Both results are dereferenced below, so the test stops here if either is missing.
    ASSERT_TRUE(shared && plain) << util::debug_string(e);
    EXPECT_EQ(std::vector<std::uint8_t>(shared->begin(), shared->end()), *plain) << util::debug_string(e);
  }
  // Refusals must match as well, down to the error text.
  const auto refused = encode_event_shared(wire::ServerEvent::ok(wire::event::BinTimeSeriesDataInternal{std::string(65536, 'x'), "D", {}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "serial_number length exceeds u16 max: 65536");
}

// ---- debug texts -------------------------------------------------------------------

TEST(EventDebugText, WrapsVariantsByTheirShape) {
  EXPECT_EQ(util::debug_string(wire::ServerEvent::ok(wire::event::VeskVersion{"1.5.1"})), R"(Ok(VeskVersion { version: "1.5.1" }))");
  // In debug text the state is a bare name, while the JSON wraps it in an object.
  EXPECT_EQ(util::debug_string(wire::ServerEvent::ok(wire::event::DriverStatus{wire::DriverInstallState::NotChecked, 0})),
            "Ok(DriverStatus { tindrake_driver: NotChecked, windows_version: 0 })");
  // The name appears twice because this variant holds a separate VeskStatus record: once for the
  // variant and once for the record. Variants with fields of their own, such as VeskVersion above,
  // print it once.
  EXPECT_EQ(util::debug_string(wire::ServerEvent::ok(wire::VeskStatus{"1.5.1", 1, 0, 0, 0, 5, 0, 0, 0})),
            R"(Ok(VeskStatus(VeskStatus { vesk_version: "1.5.1", commands_received: 1, events_transmitted: 0, )"
            R"(sample_bytes_sent: 0, clients_connected: 0, vesk_uptime_seconds: 5, devices_connected: 0, )"
            R"(device_disconnects: 0, device_restarts: 0 })))");
  EXPECT_EQ(util::debug_string(wire::ServerEvent::ok(wire::event::TimeSeriesData{"S", "D", {wire::Samples{-1, {48}}}})),
            R"(Ok(TimeSeriesData { serial_number: "S", device_name: "D", samples: [Samples { channel: -1, values: [48] }] }))");
  EXPECT_EQ(util::debug_string(wire::ServerEvent::error(wire::event::HidError{"h", "e"})),
            R"(Error(HidError { sensor_id: "h", error: "e" }))");
  EXPECT_EQ(util::debug_string(wire::ServerEvent::error(wire::event::Error{"boom"})), R"(Error(Error("boom")))");
}

TEST(EventDebugText, DeviceInfoShowsBoxedRecordsAsOptionals) {
  wire::DeviceInfo d = plain_device();
  // A default record is enough to show Some(...), and its version fields print under the name
  // FWVersion. The unset zerezedi_modes appears as None here, although the JSON leaves that key
  // out.
  d.qosensor_info = std::make_unique<QoSensorInfo>();
  EXPECT_EQ(util::debug_string(wire::ServerEvent::ok(std::move(d))),
            R"(Ok(DeviceInfo(DeviceInfo { device_instance_id: "tindrake:7", serial_number: "QO-0042", )"
            R"(device_name: "Qo Force", device_number: 2, sampling: false, sample_period_us: None, error: None, )"
            R"(firmware_updating: false, firmware_update_required: false, usb_root_hub: None, )"
            R"(qosensor_info: Some(QoSensorInfo { firmware_version: FWVersion { maj: 0, min: 0, release: 0, )"
            R"(stage: 0, build: 0, pack_time: None }, bootloader_version: FWVersion { maj: 0, min: 0, )"
            R"(release: 0, stage: 0, build: 0, pack_time: None }, hardware_variant: 0, )"
            R"(device_static_info: None }), zerezedi_modes: None })))");
}

TEST(DeviceInfo, CopiesOwnTheirBoxedRecords) {
  wire::DeviceInfo a = plain_device();
  a.zerezedi_modes = std::make_unique<ZeRezediModesInfo>(voltage_modes());
  // Copying has to duplicate the boxed record, since a unique_ptr cannot be shared between two
  // devices.
  wire::DeviceInfo b = a;
  ASSERT_NE(b.zerezedi_modes, nullptr);
  EXPECT_NE(b.zerezedi_modes.get(), a.zerezedi_modes.get());
  // Equality compares the contents of the boxes and not their addresses, which were just shown to
  // differ.
  EXPECT_EQ(a, b);
  // A change through the copy must stay invisible in the original and make the two unequal.
  b.zerezedi_modes->sampling = true;
  EXPECT_FALSE(a.zerezedi_modes->sampling);
  EXPECT_NE(a, b);
  // Assigning a device without a boxed record must also drop the one already held, so that no old
  // modes remain.
  b = plain_device();
  EXPECT_EQ(b.zerezedi_modes, nullptr);
}

}  // namespace
}  // namespace vesk_core::server
