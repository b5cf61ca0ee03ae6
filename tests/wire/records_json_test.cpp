// JSON forms of the sensor families' records, as they travel inside events.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "util/json_writer.h"
#include "wire/qo/sensor_info.h"
#include "wire/zerezedi/modes_info.h"

namespace vesk_core::sensors {
namespace {

// Turns a record into its JSON text. The unqualified write_json call picks the overload by the
// record's type, so nested records can be tested alone as well as inside their parent. The writer
// fills `out`, which is read once write_json has returned.
template <class T>
std::string json(const T& v) {
  std::vector<std::uint8_t> out;
  util::JsonWriter writer(out);
  write_json(writer, v);
  return std::string(out.begin(), out.end());
}

TEST(QoSensorInfoJson, FreshRecord) {
  // Absent values are written as null and their keys stay, so a reader finds the same keys in a
  // fresh record as in a filled one.
  EXPECT_EQ(json(wire::qo::QoSensorInfo{}),
            R"({"firmware_version":{"maj":0,"min":0,"release":0,"stage":0,"build":0,"pack_time":null},)"
            R"("bootloader_version":{"maj":0,"min":0,"release":0,"stage":0,"build":0,"pack_time":null},)"
            R"("hardware_variant":0,"device_static_info":null})");
}

TEST(QoSensorInfoJson, StaticInfoWithOffsetWaitOnly) {
  // The two empty braces are absent records. They come out as null inside the object, whereas the
  // fresh record above has null in place of the whole object.
  EXPECT_EQ(json(wire::qo::DeviceStaticInfo{42, {}, {}}),
            R"({"offset_time":42,"out_analog_status":null,"out_analog_sampler_status":null})");
}

TEST(QoSensorInfoJson, VersionsWithPackTimesAndAnOffsetWait) {
  wire::qo::QoSensorInfo info;
  // The quotes inside the pack time check that the text is escaped when written.
  info.firmware_version = wire::qo::FirmwareVersion::parse("1.2.3 b 4", "2024-02-01 \"12\"");
  // A parsed "2.0" has stage 4, unlike the stage 0 of a default version, and its absent pack time
  // becomes null.
  info.bootloader_version = wire::qo::FirmwareVersion::parse("2.0", std::nullopt);
  info.hardware_variant = 3;
  info.device_static_info = wire::qo::DeviceStaticInfo{42, {}, {}};
  EXPECT_EQ(json(info),
            R"({"firmware_version":{"maj":1,"min":2,"release":3,"stage":2,"build":4,"pack_time":"2024-02-01 \"12\""},)"
            R"("bootloader_version":{"maj":2,"min":0,"release":0,"stage":4,"build":0,"pack_time":null},)"
            R"("hardware_variant":3,"device_static_info":{"offset_time":42,"out_analog_status":null,)"
            R"("out_analog_sampler_status":null}})");
  // The debug form differs from the JSON: a present optional prints as Some(42) and an absent one
  // as None, not null.
  EXPECT_EQ(util::debug_string(*info.device_static_info),
            "DeviceStaticInfo { offset_time: Some(42), out_analog_status: None, out_analog_sampler_status: None }");
}

TEST(QoSensorInfoJson, StimulatorRecords) {
  wire::qo::DeviceStaticInfo info;
  // Channel 0 fills every optional field and channel 1 none, so both forms of each field are
  // covered. The gain id is negative to show that its sign survives, and 65535 is the largest
  // value a uint16_t holds.
  info.out_analog_status = wire::qo::AnalogOutStatus{
      2, {{0, "1,10", -3, "Out \"A\"", std::uint16_t{65535}}, {1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}};
  // The interval list travels as one string, "100,200", not as a JSON array. An is_enabled that is
  // not known is null, which keeps it distinct from false.
  info.out_analog_sampler_status = wire::qo::AnalogOutSamplerStatus{100, "100,200", 4096, {{0, true}, {1, std::nullopt}}};
  EXPECT_EQ(json(info),
            R"({"offset_time":null,"out_analog_status":{"num_channels":2,"channels":[)"
            R"({"channel":0,"gain_list":"1,10","gain_id":-3,"label":"Out \"A\"","flags":65535},)"
            R"({"channel":1,"gain_list":null,"gain_id":null,"label":null,"flags":null}]},)"
            R"("out_analog_sampler_status":{"sampler_interval":100,"sampler_interval_list":"100,200",)"
            R"("sampler_buffer_size":4096,"channels":[{"channel":0,"is_enabled":true},)"
            R"({"channel":1,"is_enabled":null}]}})");
  EXPECT_EQ(util::debug_string(info.out_analog_sampler_status->channels),
            "[AnalogOutSamplerChannelStatus { channel: 0, is_enabled: Some(true) }, "
            "AnalogOutSamplerChannelStatus { channel: 1, is_enabled: None }]");
}

TEST(ZeRezediModesJson, ModeWithoutSensorsAndNotANumber) {
  wire::zerezedi::ZRSensor sensor;
  sensor.sensor_number = 200;
  // JSON has no NaN, so this has to come out as null. The other two values pin the number format:
  // 2.0 keeps its fraction and 1e-7 stays in exponent form. Fields not set here show their
  // defaults, 0 or an empty string.
  sensor.min_measurement = std::nan("");
  sensor.max_measurement = 2.0;
  sensor.measurement_uncertainty = 1e-7;
  const std::string sensor_json = json(sensor);
  EXPECT_EQ(sensor_json,
            R"({"sensor_number":200,"sensor_id":0,"numeric_meas_type":0,"sampling_mode":0,)"
            R"("sensor_description":"","sensor_unit":"","measurement_uncertainty":1e-7,)"
            R"("min_measurement":null,"max_measurement":2.0,"min_measurement_period":0,)"
            R"("max_measurement_period":0,"typ_measurement_period":0,"measurement_period_granularity":0,)"
            R"("mutual_exclusion_mask":0})");

  // Filled by position, so the order has to follow the struct: instance id, serial number, device
  // name, modes, sampling, error. The neighbouring strings would compile in the wrong order too. A
  // mode without sensors gives an empty array, not null.
  const wire::zerezedi::ZeRezediModesInfo modes{
      "i", "s", "Ze Rezedi EKG", {{"EKG", true, true, {}}, {"EMG", false, false, {}}}, true, "bad"};
  EXPECT_EQ(json(modes),
            R"({"device_instance_id":"i","serial_number":"s","device_name":"Ze Rezedi EKG","modes":[)"
            R"({"mode_name":"EKG","current":true,"default":true,"sensors":[]},)"
            R"({"mode_name":"EMG","current":false,"default":false,"sensors":[]}],"sampling":true,"error":"bad"})");
  EXPECT_EQ(util::debug_string(modes.modes.back()),
            R"(ZRMode { mode_name: "EMG", current: false, default: false, sensors: [] })");
}

}  // namespace
}  // namespace vesk_core::sensors
