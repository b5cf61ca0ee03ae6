// Every command, event and record in each text the service writes of it (debug text,
// multi-line debug text, display text, JSON or frame bytes, parse faults), against
// golden texts kept in golden/: a field renamed, moved, dropped or shown another way
// changes a line there.
//
// After a deliberate change of a text: VESK_WRITE_GOLDEN=1 build/tests/test_wire
// --gtest_filter='VocabularyGolden.*' writes the files anew; the diff shows what changed.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wire/command.h"
#include "wire/events.h"

namespace vesk_core::server {
namespace {

namespace cmd = wire::command;
namespace qo = wire::qo;
namespace zr = wire::zerezedi;

// ---- The golden files: "### key" lines, each followed by its text.

using Texts = std::vector<std::pair<std::string, std::string>>;

std::string golden_path(const std::string& name) { return std::string(VESK_GOLDEN_DIR) + "/" + name; }

// Undoes write_golden. Every line read gets its '\n' back, and close() then drops the last one,
// which write_golden added after the text. So "a\nb" is stored as two lines, is gathered as
// "a\nb\n" and comes back as "a\nb"; a text that itself ends in a newline keeps it. A file that
// can't be opened yields an empty map, which expect_golden reports.
std::map<std::string, std::string> read_golden(const std::string& name) {
  std::ifstream in(golden_path(name));
  std::map<std::string, std::string> texts;
  std::string line, key, text;
  bool open = false;
  // Stores the entry gathered so far. It does nothing until a first "### " line has set open, so
  // lines ahead of the first key are ignored. The empty check guards a key line with nothing
  // beneath it, where size() - 1 would wrap around.
  auto close = [&] {
    if (open) texts[key] = text.empty() ? text : text.substr(0, text.size() - 1);
  };
  while (std::getline(in, line)) {
    // Any line with this prefix starts a new entry, so no golden text may itself hold a line that
    // begins with "### ": it would be cut there and its rest filed under a false key.
    if (line.starts_with("### ")) {
      close();
      key = line.substr(4);
      text.clear();
      open = true;
    } else {
      text += line + '\n';
    }
  }
  // The last entry has no key line after it to close it, so it is stored here.
  close();
  return texts;
}

// Replaces the whole file and keeps the order in which the test made its texts. That order matters
// only to someone reading a diff, since read_golden puts the entries in a map and the comparison
// goes by key.
void write_golden(const std::string& name, const Texts& texts) {
  std::ofstream out(golden_path(name));
  for (const auto& [key, text] : texts) out << "### " << key << '\n' << text << '\n';
}

// Compares in both directions: each text made must be in the file and equal, and each key in the
// file must have been made. The function has to return void because GTEST_SKIP and ASSERT_FALSE
// return from it. They leave this function only, not the test that called it, so the tests call it
// as their last step.
void expect_golden(const std::string& name, const Texts& texts) {
  // Only the presence of the variable counts. Setting it to 0 or to nothing also writes the files.
  if (std::getenv("VESK_WRITE_GOLDEN") != nullptr) {
    write_golden(name, texts);
    GTEST_SKIP() << "wrote " << golden_path(name);
  }
  const auto golden = read_golden(name);
  // Stops here when the file is missing or has no keys, instead of reporting every single text as
  // absent.
  ASSERT_FALSE(golden.empty()) << "no golden texts in " << golden_path(name);
  std::map<std::string, bool> made;
  for (const auto& [key, text] : texts) {
    SCOPED_TRACE(key);
    // emplace gives false for a key already present. Two cases sharing a key would be compared
    // with the same golden entry, so keys must be unique within one file.
    EXPECT_TRUE(made.emplace(key, true).second) << "key made twice";
    const auto it = golden.find(key);
    if (it == golden.end()) {
      // Prints the whole new text, so a case just added can be judged from the test output before
      // the golden file is written.
      ADD_FAILURE() << "not in " << name << ":\n" << text;
      continue;
    }
    EXPECT_EQ(text, it->second);
  }
  // Catches a case that was removed or renamed: its entry is still in the file, but the loop above
  // never looked it up.
  for (const auto& [key, text] : golden) EXPECT_TRUE(made.contains(key)) << key << " is no longer made";
}

// Two lower-case digits per byte with the leading zero kept, so {1, 255} gives "01ff" and every
// byte keeps its place in the line.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// ---- Commands

struct CommandCase {
  // Start of the golden keys for this case; the tests append endings such as " debug" or " one
  // element too many". A part after a slash tells apart several cases of one command.
  std::string key;
  // The value both JSON forms must parse to, and the one the golden texts are made from.
  wire::Command command;
  std::string object_json;  // the command as a client writes it, both forms
  std::string array_json;
};

// Parentheses are needed: they mean 230 copies of 'L', while braces would ask for a list of two
// characters.
const std::string kLongSerial(230, 'L');

// In the raw strings a \n is two characters, a JSON escape for the parser to resolve, while in the
// ordinary literals of the command value it is a real newline. The two agree only after parsing,
// which is how the cases exercise unescaping. A new command needs at least one case here, or
// EveryCommand fails its count.
std::vector<CommandCase> command_cases() {
  // Filled by position, in the order the array form uses: [2,250,[-32768,0,32767],4,9]. The object
  // form names the same values. The samples include both ends of the signed 16-bit range.
  const wire::StartAnalogOutChannel output{2, 250, {-32768, 0, 32767}, 4, 9};
  // Optional fields that are unset are left out of the JSON: sensor "S2" is just ["S2",1000] in
  // the array form and must parse with both optionals empty. The Drivers cases vary how the inner
  // command is named, by tag or by number, so 1 must give DetectInstalled and 2 must give
  // OpenWindowsUpdate.
  return {
      {"CloseDevices", cmd::CloseDevices{}, R"({"type":"CloseDevices"})", R"(["CloseDevices"])"},
      {"CloseDevice", cmd::CloseDevice{"QO-\"7\"\n"}, R"({"type":"CloseDevice","serial_number":"QO-\"7\"\n"})",
       R"(["CloseDevice","QO-\"7\"\n"])"},
      {"Connect", cmd::Connect{"A-19102"}, R"({"type":"Connect","serial_number":"A-19102"})",
       R"(["Connect","A-19102"])"},
      {"Connect/long serial", cmd::Connect{kLongSerial},
       R"({"type":"Connect","serial_number":")" + kLongSerial + R"("})", R"(["Connect",")" + kLongSerial + R"("])"},
      {"StartSampling", cmd::StartSampling{{
           wire::SensorStartCommand{"S1\t", 500, std::vector<wire::ChannelMode>{{1, "g\"1", std::nullopt}, {2, "g2", "ac\n"}},
                              output},
           wire::SensorStartCommand{"S2", 1000, std::nullopt, std::nullopt},
       }},
       R"({"type":"StartSampling","sensors":[{"serial_number":"S1\t","sample_period_us":500,)"
       R"("device_mode":[{"channel":1,"gain_id":"g\"1"},{"channel":2,"gain_id":"g2","ac_coupling":"ac\n"}],)"
       R"("analog_out_channel":{"channel":2,"sampler_interval":250,"samples":[-32768,0,32767],"gain_id":4,)"
       R"("samples_generation":9}},{"serial_number":"S2","sample_period_us":1000}]})",
       R"(["StartSampling",[["S1\t",500,[[1,"g\"1"],[2,"g2","ac\n"]],[2,250,[-32768,0,32767],4,9]],)"
       R"(["S2",1000]]])"},
      {"StartSampling/long serial", cmd::StartSampling{{wire::SensorStartCommand{kLongSerial, 1, {}, {}}}},
       R"({"type":"StartSampling","sensors":[{"serial_number":")" + kLongSerial + R"(","sample_period_us":1}]})",
       R"(["StartSampling",[[")" + kLongSerial + R"(",1]]])"},
      {"StopSampling", cmd::StopSampling{}, R"({"type":"StopSampling"})", R"(["StopSampling"])"},
      {"DevicesInfo", cmd::DevicesInfo{}, R"({"type":"DevicesInfo"})", R"(["DevicesInfo"])"},
      {"CheckStatus", cmd::CheckStatus{}, R"({"type":"CheckStatus"})", R"(["CheckStatus"])"},
      {"ConfigureDevice", cmd::ConfigureDevice{"A-19102", 19102, std::nullopt},
       R"({"type":"ConfigureDevice","serial_number":"A-19102","sample_period_us":19102})",
       R"(["ConfigureDevice","A-19102",19102])"},
      {"ConfigureDevice/mode", cmd::ConfigureDevice{"A", 1, "fast\"1\""},
       R"({"type":"ConfigureDevice","serial_number":"A","sample_period_us":1,"device_mode":"fast\"1\""})",
       R"(["ConfigureDevice","A",1,"fast\"1\""])"},
      {"RestartDevice", cmd::RestartDevice{"R-1"}, R"({"type":"RestartDevice","serial_number":"R-1"})",
       R"(["RestartDevice","R-1"])"},
      {"VeskExit", cmd::VeskExit{}, R"({"type":"VeskExit"})", R"(["VeskExit"])"},
      {"UpdateFirmware", cmd::UpdateFirmware{}, R"({"type":"UpdateFirmware"})", R"(["UpdateFirmware"])"},
      {"Drivers/DriverStatus", cmd::Drivers{wire::DriverCommand::DriverStatus},
       R"({"type":"Drivers","command":{"type":"DriverStatus"}})", R"(["Drivers",["DriverStatus"]])"},
      {"Drivers/DetectInstalled", cmd::Drivers{wire::DriverCommand::DetectInstalled},
       R"({"type":"Drivers","command":{"type":"DetectInstalled"}})", R"(["Drivers",[1]])"},
      {"Drivers/OpenWindowsUpdate", cmd::Drivers{wire::DriverCommand::OpenWindowsUpdate},
       R"({"type":"Drivers","command":{"type":2}})", R"(["Drivers",["OpenWindowsUpdate"]])"},
      {"ZeroInputs", cmd::ZeroInputs{"Z\x01"}, R"({"type":"ZeroInputs","serial_number":"Z\u0001"})",
       R"(["ZeroInputs","Z\u0001"])"},
      {"VeskVersion", cmd::VeskVersion{}, R"({"type":"VeskVersion"})", R"(["VeskVersion"])"},
      {"AnalogOutSamples", cmd::AnalogOutSamples{"STIM\n1", 3, {-32768, -1, 32767}, 4294967295u},
       R"({"type":"AnalogOutSamples","serial_number":"STIM\n1","channel":3,"samples":[-32768,-1,32767],)"
       R"("samples_generation":4294967295})",
       R"(["AnalogOutSamples","STIM\n1",3,[-32768,-1,32767],4294967295])"},
      {"AnalogOutSamples/long serial", cmd::AnalogOutSamples{kLongSerial, 0, {}, 0},
       R"({"type":"AnalogOutSamples","serial_number":")" + kLongSerial + R"(","channel":0,"samples":[],)"
       R"("samples_generation":0})",
       R"(["AnalogOutSamples",")" + kLongSerial + R"(",0,[],0])"},
      {"Stimulate", cmd::Stimulate{"T", 255, {5}, 1}, R"({"type":"Stimulate","serial_number":"T","channel":255,)"
       R"("samples":[5],"samples_generation":1})", R"(["Stimulate","T",255,[5],1])"},
      {"ZeRezediModesInfo", cmd::ZeRezediModesInfo{"ZR-1"}, R"({"type":"ZeRezediModesInfo","serial_number":"ZR-1"})",
       R"(["ZeRezediModesInfo","ZR-1"])"},
      {"SpecCalibrate", cmd::SpecCalibrate{}, R"({"type":"SpecCalibrate"})", R"(["SpecCalibrate"])"},
      {"SpecCalibrate/serial", cmd::SpecCalibrate{"SP\"1"}, R"({"type":"SpecCalibrate","serial_number":"SP\"1"})",
       R"(["SpecCalibrate","SP\"1"])"},
      {"SpecWarmupStatus", cmd::SpecWarmupStatus{"W"}, R"({"type":"SpecWarmupStatus","serial_number":"W"})",
       R"(["SpecWarmupStatus","W"])"},
      {"TakeDarkSample", cmd::TakeDarkSample{kLongSerial},
       R"({"type":"TakeDarkSample","serial_number":")" + kLongSerial + R"("})",
       R"(["TakeDarkSample",")" + kLongSerial + R"("])"},
  };
}

// Input that parses isn't a failure here; it is recorded with a "parsed: " prefix. That happens
// for commands that need no fields: {"type":"CloseDevices"} is already complete, so its "no
// fields" entry holds the parsed command. If a field becomes required or optional, the entry
// changes between the two kinds.
std::string parse_fault(const std::string& json) {
  auto result = wire::parse_command(json);
  return result ? "parsed: " + util::debug_string(*result) : result.error().text;
}

TEST(VocabularyGolden, EveryCommand) {
  Texts texts;
  // Used as a set of the variant alternatives seen, by index, so several cases of one command
  // count once.
  std::map<std::size_t, bool> variants;
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.key);
    variants[c.command.index()] = true;
    for (const std::string& json : {c.object_json, c.array_json}) {
      auto parsed = wire::parse_command(json);
      // Has to be an ASSERT: the next line dereferences the result, which holds no command after a
      // fault. It ends the test, so the golden comparison isn't reached.
      ASSERT_TRUE(parsed) << json << ": " << parsed.error().text;
      EXPECT_TRUE(*parsed == c.command) << json << " parsed as " << util::debug_string(*parsed);
    }
    // The texts are made from the command built in C++, not from the parsed one; the equality
    // check above ties the two together.
    texts.emplace_back(c.key + " debug", util::debug_string(c.command));
    texts.emplace_back(c.key + " pretty", util::debug_string_pretty(c.command));
    texts.emplace_back(c.key + " display", wire::fmt_command(c.command));
  }
  // Adding an alternative to wire::Command raises variant_size_v, and this fails until
  // command_cases() covers it.
  EXPECT_EQ(variants.size(), std::variant_size_v<wire::Command>) << "a command without a case";
  expect_golden("commands.txt", texts);
}

// The faults a table of fields words: which field is missing, how many a record has.
TEST(VocabularyGolden, CommandFieldFaults) {
  Texts texts;
  // Runs over the command names rather than the cases, so a name added to kCommandNames makes two
  // new keys at once, and the test fails until the golden file has them.
  for (std::string_view name : wire::kCommandNames) {
    // A string_view can't be joined to a string with +, hence the copy.
    const std::string n(name);
    texts.emplace_back(n + " no fields", parse_fault(R"({"type":")" + n + R"("})"));
    texts.emplace_back(n + " empty array", parse_fault(R"([")" + n + R"("])"));
  }
  for (const CommandCase& c : command_cases()) {
    const std::string& array = c.array_json;
    // Cuts the closing bracket and adds an element: ["Connect","A-19102"] becomes
    // ["Connect","A-19102",0]. Where a case leaves out a trailing optional, the 0 lands in that
    // field's place instead: for ConfigureDevice it stands where device_mode goes, and only the
    // ConfigureDevice/mode case goes past the last field.
    texts.emplace_back(c.key + " one element too many", parse_fault(array.substr(0, array.size() - 1) + ",0]"));
  }
  // Ends just before the list of sensors, so each text built on it must supply the list and the
  // command's closing brace.
  const std::string start = R"({"type":"StartSampling","sensors":)";
  // An open sensor object with both required fields already valid, so that the fault comes from
  // the nested record and not from the sensor. The trailing comma expects one more field, after
  // which "}]}" closes sensor, list and command.
  const std::string sensor = R"({"serial_number":"s","sample_period_us":1,)";
  // Three nested records, each given as an empty object, an empty array, an array one element
  // longer than its fields, and a value that is neither. The long arrays hold valid or null values
  // up to the extra one: a ChannelMode has three fields, so [1,"g",null,0] has four elements.
  const std::pair<std::string, std::string> nested[] = {
      {"SensorStartCommand empty object", start + "[{}]}"},
      {"SensorStartCommand empty array", start + "[[]]}"},
      {"SensorStartCommand too long", start + R"([["s",1,null,null,0]]})"},
      {"SensorStartCommand not a record", start + "[5]}"},
      {"ChannelMode empty object", start + "[" + sensor + R"("device_mode":[{}]}]})"},
      {"ChannelMode empty array", start + "[" + sensor + R"("device_mode":[[]]}]})"},
      {"ChannelMode too long", start + "[" + sensor + R"("device_mode":[[1,"g",null,0]]}]})"},
      {"ChannelMode not a record", start + "[" + sensor + R"("device_mode":[true]}]})"},
      {"StartAnalogOutChannel empty object", start + "[" + sensor + R"("analog_out_channel":{}}]})"},
      {"StartAnalogOutChannel empty array", start + "[" + sensor + R"("analog_out_channel":[]}]})"},
      {"StartAnalogOutChannel too long", start + "[" + sensor + R"("analog_out_channel":[0,1,[],2,3,4]}]})"},
      {"StartAnalogOutChannel not a record", start + "[" + sensor + R"("analog_out_channel":"x"}]})"},
      {"Drivers command not a tag", R"({"type":"Drivers","command":5})"},
  };
  for (const auto& [key, json] : nested) texts.emplace_back(key, parse_fault(json));
  expect_golden("command_faults.txt", texts);
}

// ---- Events and the records they carry

zr::ZRSensor full_sensor() {
  // Filled by position, so a reordering of ZRSensor's fields can shift these values without a
  // compile error. The quotes in the name call for escaping, 300000000000 doesn't fit in 32 bits,
  // and 0.5 and -10.25 are exact in binary, so rounding can't blur their texts.
  return zr::ZRSensor{1, 5001, 2, 1, "Voltage \"DC\"", "V", 0.5, -10.25, 1e21, 100, 300000000000ull, 1000, 10, 6};
}

// Pairs opposites in one record: a filled sensor beside a nearly default one, and a mode with
// sensors and both flags set beside a mode with no sensors and both flags clear.
zr::ZeRezediModesInfo full_modes() {
  zr::ZRSensor unmeasured;
  // JSON has no literal for NaN, so the golden text pins down what the encoder writes in its
  // place. NaN is also unequal to itself, which comparing texts instead of records avoids.
  unmeasured.measurement_uncertainty = std::nan("");
  return zr::ZeRezediModesInfo{"usbhid:if=0", "ZR-VOLT-1", "Ze Rezedi Voltage",
                           {zr::ZRMode{"Default", true, true, {full_sensor(), unmeasured}},
                            zr::ZRMode{"Fast\n", false, false, {}}},
                           true, "bad mode"};
}

// Each optional value shows up both set and unset: the first firmware version carries a string and
// the second doesn't, one analog output channel has all its optionals and the other none.
qo::QoSensorInfo full_qo_info() {
  qo::QoSensorInfo info;
  info.firmware_version = qo::FirmwareVersion{1, 4, 2, 2, 7, "2023-05-01 \"x\""};
  info.bootloader_version = qo::FirmwareVersion{2, 0, 0, 4, 0, std::nullopt};
  info.hardware_variant = 3;
  // The sampler's three channels hold true, nothing and false, so an unset flag can't come to be
  // shown like a false one without changing a line.
  info.device_static_info = qo::DeviceStaticInfo{
      42,
      qo::AnalogOutStatus{2, {{0, "1,10", -3, "Out \"A\"", std::uint16_t{65535}},
                          {1, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
      qo::AnalogOutSamplerStatus{100, "100,200", 4096, {{0, true}, {1, std::nullopt}, {2, false}}}};
  return info;
}

// A Tindrake sensor's record before its sensor thread has filled anything.
wire::DeviceInfo plain_device() {
  // Fields not set here keep the defaults of DeviceInfo, so a changed default also alters the
  // golden texts that show it.
  wire::DeviceInfo d;
  d.device_instance_id = "tindrake:7", d.serial_number = "QO-0042";
  d.device_name = "Qo Force", d.device_number = 2;
  return d;
}

// Builds on plain_device(), so the plain and full entries share their identity fields and differ
// by what is set below.
wire::DeviceInfo full_device() {
  wire::DeviceInfo d = plain_device();
  d.sampling = true;
  d.sample_period_us = 1000;
  d.error = "QoSensorDeviceError(Timeout)";
  d.firmware_updating = true;
  d.firmware_update_required = true;
  d.usb_root_hub = 1;
  d.qosensor_info = std::make_unique<qo::QoSensorInfo>(full_qo_info());
  d.zerezedi_modes = std::make_unique<zr::ZeRezediModesInfo>(full_modes());
  return d;
}

// The events are moved into the list one at a time, since a braced list like the one in
// command_cases() would copy each of them. A key names the event type, with a slash and a remark
// where one type has several cases.
std::vector<std::pair<std::string, wire::ServerEvent>> event_cases() {
  std::vector<std::pair<std::string, wire::ServerEvent>> cases;
  auto ok = [&](std::string key, wire::OkEvent e) { cases.emplace_back(std::move(key), wire::ServerEvent::ok(std::move(e))); };
  auto error = [&](std::string key, wire::ErrorEvent e) {
    cases.emplace_back(std::move(key), wire::ServerEvent::error(std::move(e)));
  };
  ok("DevicesInfo", wire::event::DevicesInfo{{"tindrake:1", "usbhid:\"2\""}});
  ok("DevicesInfo/none", wire::event::DevicesInfo{});
  ok("DeviceInfo/plain", plain_device());
  ok("DeviceInfo/full", full_device());
  {
    // The record is present but holds only defaults, unlike in plain_device(), where it isn't set
    // at all. The two must stay distinguishable in the texts.
    wire::DeviceInfo qo_only = plain_device();
    qo_only.qosensor_info = std::make_unique<qo::QoSensorInfo>();
    ok("DeviceInfo/fresh Qo record", std::move(qo_only));
  }
  {
    wire::DeviceInfo zr_only = plain_device();
    zr_only.zerezedi_modes = std::make_unique<zr::ZeRezediModesInfo>();
    ok("DeviceInfo/empty Ze Rezedi record", std::move(zr_only));
  }
  // The largest unsigned 64-bit and 32-bit values are among these fields. A detour through double
  // or a signed type would change their digits.
  ok("VeskStatus", wire::VeskStatus{"1.5.1", 3, 7, 18446744073709551615ull, 1, 42, 5, 2, 4294967295u});
  ok("VeskVersion", wire::event::VeskVersion{"1.5.1\n"});
  ok("TimeSeriesData", wire::event::TimeSeriesData{"QO-0042", "Qo \"Force\"", {wire::Samples{-1, {48, 46, 53}}, wire::Samples{7, {}}}});
  ok("TimeSeriesData/none", wire::event::TimeSeriesData{"S", "D", {}});
  // A Qo text line, encoded on the sensor's thread: the texts of a TimeSeriesData.
  ok("TimeSeriesData/encoded line", wire::event::EncodedTimeSeriesData("QO-0042", "Qo \"Force\"", -1,
                                                                 std::vector<std::uint8_t>{48, 46, 53, 10}));
  ok("BinTimeSeriesData", wire::event::BinTimeSeriesData{"S", "D", {wire::I16Samples{200, {1, 255}}, wire::I16Samples{0, {}}}});
  ok("BinTimeSeriesDataInternal", wire::event::BinTimeSeriesDataInternal{"AB", "C", wire::I16Samples{3, {1, 2, 3, 4}}});
  // Differs from the case before in two ways: the strings add up to four bytes instead of three,
  // and the sample bytes are empty. An encoding that depends on either length shows it here.
  ok("BinTimeSeriesDataInternal/even", wire::event::BinTimeSeriesDataInternal{"AB", "CD", wire::I16Samples{255, {}}});
  ok("StartTimeOffsets", wire::event::StartTimeOffsets{{wire::TimeOffset{"A", 0, 2, 0}, wire::TimeOffset{"B\"", 51000, 0, 3}}});
  ok("Log", wire::event::Log{"2024-03-05 10:20:30.123 +00:00", "INFO", "src/backend/mod.cpp", "12", "Sensor \"A\"\nGONE\t\x01"});
  ok("DriverStatus/Installed", wire::event::DriverStatus{wire::DriverInstallState::Installed, 10});
  ok("DriverStatus/NotInstalled", wire::event::DriverStatus{wire::DriverInstallState::NotInstalled, 0});
  ok("DriverStatus/NotChecked", wire::event::DriverStatus{wire::DriverInstallState::NotChecked, 4294967295u});
  ok("DriverStatus/NotRequired", wire::event::DriverStatus{wire::DriverInstallState::NotRequired, 1});
  ok("FillAnalogOutSamples", wire::event::FillAnalogOutSamples{"STIM-1", 255, 500});
  // The same record also travels inside DeviceInfo/full, so its texts are pinned both alone and
  // nested.
  ok("ZeRezediModesInfo", full_modes());
  ok("ZeRezediModesInfo/empty", zr::ZeRezediModesInfo{});
  error("HidError", wire::event::HidError{"hid:1", "gone \"now\""});
  error("LibusbError", wire::event::LibusbError{"usb:2", "pipe\n"});
  error("BleError", wire::event::BleError{"ble:3", "off"});
  error("Error", wire::event::Error{"boom \"x\""});
  return cases;
}

TEST(VocabularyGolden, EveryEvent) {
  Texts texts;
  // Two maps, because the indexes of OkEvent and ErrorEvent both start at zero and would collide
  // in one.
  std::map<std::size_t, bool> ok_variants, error_variants;
  for (const auto& [key, event] : event_cases()) {
    SCOPED_TRACE(key);
    if (const wire::OkEvent* ok = event.ok_event()) {
      ok_variants[ok->index()] = true;
    } else {
      // Relies on an event being one or the other: once ok_event() has given null, error_event()
      // is dereferenced unchecked.
      error_variants[event.error_event()->index()] = true;
    }
    auto bytes = encode_event(event);
    ASSERT_TRUE(bytes) << bytes.error();
    // A leading 0x01 byte tells a binary frame from JSON, which can't start with that control
    // character. The emptiness check comes first because front() on an empty vector is undefined.
    const bool binary = !bytes->empty() && bytes->front() == 0x01;
    // Frames go in as hex, since raw bytes could contain newlines and upset the line-based golden
    // file. The kind is part of the key, so an event that switches between frame and JSON shows up
    // as one key missing and another no longer made.
    texts.emplace_back(key + (binary ? " frame" : " json"),
                       binary ? hex(*bytes) : std::string(bytes->begin(), bytes->end()));
    texts.emplace_back(key + " debug", util::debug_string(event));
    texts.emplace_back(key + " pretty", util::debug_string_pretty(event));
  }
  EXPECT_EQ(ok_variants.size(), std::variant_size_v<wire::OkEvent>) << "an event without a case";
  EXPECT_EQ(error_variants.size(), std::variant_size_v<wire::ErrorEvent>) << "an error event without a case";
  expect_golden("events.txt", texts);
}

}  // namespace
}  // namespace vesk_core::server
