/*
 * Pins down how parse_command turns JSON text into a Command and how it words and places its
 * errors. A command comes as an object with a type key or as an array with the name first and the
 * fields after it in order. The tests show an order of stages: the tag is judged where it is read,
 * the rest of the command is read next, then its fields are decoded, and text after the closing
 * bracket comes last. Helpers turn a result into one string, so a fault row needs just the JSON
 * and the expected text.
 */
#include "wire/command.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

using namespace vesk_core::wire;
namespace cmd = vesk_core::wire::command;
using vesk_core::util::debug_string;

// Gives one string for either outcome, so a table can compare it whole; the prefix keeps a failure
// from being taken for a parsed command. StopSampling, which has no fields, comes out as its bare
// name.
std::string parsed_text(const std::string& json) {
  auto result = parse_command(json);
  if (!result) return "error: " + result.error().text;
  return debug_string(*result);
}

struct Accepted {
  std::string json;
  Command expected;
};

TEST(ParseCommand, AcceptsEachVariantInBothForms) {
  // In field order: channel 0, interval 10, the samples, gain_id 3, samples_generation 7. The
  // samples reach both limits of 16 bits. The object form and the array form below both have to
  // give this value.
  const StartAnalogOutChannel output{0, 10, {-32768, 0, 32767}, 3, 7};
  // Optional fields may be null or left out, and an array may drop them at its end: ["S1",500] is
  // a whole sensor entry although the record has four fields. A driver command goes by name or by
  // number from 0, so 1 is DetectInstalled and 2 is OpenWindowsUpdate. The value 1e-400, too small
  // for a double, passes under an ignored key, whereas 1e400 is a fault in the syntax table.
  const Accepted cases[] = {
      {R"({"type":"CloseDevices"})", cmd::CloseDevices{}},
      {R"({"type":"CloseDevice","serial_number":"Q1"})", cmd::CloseDevice{"Q1"}},
      {R"(["Connect","ABC"])", cmd::Connect{"ABC"}},
      {R"({"type":"StartSampling","sensors":[]})", cmd::StartSampling{}},
      {R"(["StopSampling"])", cmd::StopSampling{}},
      {R"({"type":"DevicesInfo"})", cmd::DevicesInfo{}},
      {R"({"type":"CheckStatus"})", cmd::CheckStatus{}},
      {R"({"type":"ConfigureDevice","serial_number":"A","sample_period_us":1000})",
       cmd::ConfigureDevice{"A", 1000, std::nullopt}},
      {R"({"type":"ConfigureDevice","serial_number":"A","sample_period_us":1000,"device_mode":null})",
       cmd::ConfigureDevice{"A", 1000, std::nullopt}},
      {R"(["ConfigureDevice","A",4294967295,"fast"])",
       cmd::ConfigureDevice{"A", 4294967295u, "fast"}},
      {R"({"serial_number":"R","type":"RestartDevice"})", cmd::RestartDevice{"R"}},
      {R"({"type":"VeskExit"})", cmd::VeskExit{}},
      {R"({"type":"UpdateFirmware"})", cmd::UpdateFirmware{}},
      {R"({"type":"Drivers","command":{"type":1}})", cmd::Drivers{DriverCommand::DetectInstalled}},
      {R"({"type":"Drivers","command":{"x":[1],"type":"OpenWindowsUpdate"}})",
       cmd::Drivers{DriverCommand::OpenWindowsUpdate}},
      {R"(["Drivers",["DriverStatus"]])", cmd::Drivers{DriverCommand::DriverStatus}},
      {R"(["Drivers",[2]])", cmd::Drivers{DriverCommand::OpenWindowsUpdate}},
      {R"({"type":"ZeroInputs","serial_number":"Z"})", cmd::ZeroInputs{"Z"}},
      {R"({"type":"VeskVersion"})", cmd::VeskVersion{}},
      {R"({"type":"AnalogOutSamples","serial_number":"S","channel":255,"samples":[-32768,-0,32767],"samples_generation":4294967295})",
       cmd::AnalogOutSamples{"S", 255, {-32768, 0, 32767}, 4294967295u}},
      {R"(["Stimulate","S",1,[],0])", cmd::Stimulate{"S", 1, {}, 0}},
      {R"({"type":"ZeRezediModesInfo","serial_number":"Z"})", cmd::ZeRezediModesInfo{"Z"}},
      {R"({"type":"SpecCalibrate"})", cmd::SpecCalibrate{}},
      {R"(["SpecWarmupStatus",null])", cmd::SpecWarmupStatus{}},
      {R"(["TakeDarkSample","D"])", cmd::TakeDarkSample{"D"}},
      // Keys of any kind besides the tag, before or after it.
      {R"({"type":"StopSampling","x":[1,{"a":null}],"serial_number":5,"samples":"no"})",
       cmd::StopSampling{}},
      {R"({"a":1e-400,"b":{"c":[true,false]},"type":"StopSampling"})", cmd::StopSampling{}},
      // Fields of other variants and unknown keys are ignored, repeated or not.
      {R"({"type":"Connect","x":1,"x":2,"channel":"bad","serial_number":"s"})", cmd::Connect{"s"}},
      // Escapes are resolved before keys and names are compared.
      {R"({"t\u0079pe":"Conn\u0065ct","serial_\u006eumber":"a\"b\\c\/\u00e9\ud83d\ude00\n"})",
       cmd::Connect{"a\"b\\c/\xc3\xa9\xf0\x9f\x98\x80\n"}},
      {" \t\r\n{ \"type\" : \"VeskVersion\" }\n ", cmd::VeskVersion{}},
      // Nested records as objects ("type" among their ignored keys) and as arrays.
      {R"({"type":"StartSampling","sensors":[["S1",500],{"serial_number":"S2","sample_period_us":1000,"type":"x","device_mode":[{"channel":1,"gain_id":"g1"},[2,"g2","ac"]],"analog_out_channel":{"channel":0,"sampler_interval":10,"samples":[-32768,0,32767],"gain_id":3,"samples_generation":7}}]})",
       cmd::StartSampling{{
           SensorStartCommand{"S1", 500, std::nullopt, std::nullopt},
           SensorStartCommand{"S2", 1000,
                              std::vector<ChannelMode>{{1, "g1", std::nullopt}, {2, "g2", "ac"}},
                              output},
       }}},
      {R"(["StartSampling",[["S",1,null,[0,10,[-32768,0,32767],3,7]]]])",
       cmd::StartSampling{{SensorStartCommand{"S", 1, std::nullopt, output}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto result = parse_command(c.json);
    ASSERT_TRUE(result) << result.error().text;
    // The index says which kind of command came out, so a failure here points to the tag and one
    // on the next line to the fields.
    EXPECT_EQ(result->index(), c.expected.index());
    EXPECT_TRUE(*result == c.expected) << debug_string(*result);
  }
}

// Faults found while decoding fields stand just after the closing bracket; on one
// line that is the length of the text.
struct DecodeFault {
  // One line that ends with the bracket closing the command, because its size is taken as the
  // column.
  std::string json;
  // The text without the error prefix and the position, which expect_decode_faults adds.
  std::string message;
};

// Fields are decoded once the closing bracket has been read, so a fault deep inside a nested list
// still stands at the end of the text and not at the offending value.
void expect_decode_faults(const std::vector<DecodeFault>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Columns count from 1, so the last byte's column equals the size: a fault in
    // {"type":"Connect"} stands at column 18. A row with a newline or with text behind the bracket
    // would not fit this sum.
    EXPECT_EQ(parsed_text(c.json),
              "error: " + c.message + " at line 1 column " + std::to_string(c.json.size()));
  }
}

// An AnalogOutSamples command with one field's value replaced.
std::string output_samples(const std::string& field, const std::string& value) {
  // The fallbacks are valid, so the replaced field is the one fault in the text. A field name that
  // is not in this list would replace nothing and leave a valid command.
  const std::pair<std::string, std::string> fields[] = {
      {"serial_number", "\"s\""}, {"channel", "1"}, {"samples", "[]"}, {"samples_generation", "0"}};
  // The object is left open here and closed on return, so each field can start with a comma.
  std::string json = R"({"type":"AnalogOutSamples")";
  for (const auto& [name, fallback] : fields) {
    // The value is pasted in as JSON, so a string has to bring its own quotes. For channel and 256
    // the loop adds "serial_number":"s", then "channel":256, then the fallbacks of the other two.
    json += ",\"" + name + "\":" + (name == field ? value : fallback);
  }
  return json + "}";
}

// Two kinds of fault: an integer that does not fit is an invalid value, something else an invalid
// type. A number written with a point or an exponent is floating point even when it is whole, so
// 1e0 is refused and shown as 1.0, and 2.5e3 as 2500.0.
TEST(ParseCommand, NumbersOutsideTheirRangeOrNotIntegers) {
  // The unsigned edge is 18446744073709551615, still an integer and merely too large for u32; one
  // more turns the fault into an invalid type and is shown rounded. On the negative side
  // -9223372036854775808 is the last integer.
  expect_decode_faults({
      {output_samples("channel", "256"), "invalid value: integer `256`, expected u8"},
      {output_samples("channel", "-1"), "invalid value: integer `-1`, expected u8"},
      {output_samples("channel", "1.0"), "invalid type: floating point `1.0`, expected u8"},
      {output_samples("channel", "1e0"), "invalid type: floating point `1.0`, expected u8"},
      {output_samples("channel", "\"1\""), "invalid type: string \"1\", expected u8"},
      {output_samples("channel", "true"), "invalid type: boolean `true`, expected u8"},
      {output_samples("channel", "null"), "invalid type: null, expected u8"},
      {output_samples("samples_generation", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {output_samples("samples_generation", "-1"), "invalid value: integer `-1`, expected u32"},
      {output_samples("samples_generation", "2.5e3"),
       "invalid type: floating point `2500.0`, expected u32"},
      {output_samples("samples_generation", "18446744073709551615"),
       "invalid value: integer `18446744073709551615`, expected u32"},
      {output_samples("samples_generation", "-9223372036854775808"),
       "invalid value: integer `-9223372036854775808`, expected u32"},
      // Beyond 64 bits an integer counts as floating point.
      {output_samples("samples_generation", "18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {output_samples("samples_generation", "-9223372036854775809"),
       "invalid type: floating point `-9.223372036854776e18`, expected u32"},
      {output_samples("samples", "[1,32768]"), "invalid value: integer `32768`, expected i16"},
      {output_samples("samples", "[-32769]"), "invalid value: integer `-32769`, expected i16"},
      {output_samples("samples", "[1.5]"), "invalid type: floating point `1.5`, expected i16"},
      {output_samples("samples", "[null]"), "invalid type: null, expected i16"},
      {output_samples("samples", "[[1]]"), "invalid type: sequence, expected i16"},
      {output_samples("samples", "{}"), "invalid type: map, expected a sequence"},
      {output_samples("serial_number", "5"), "invalid type: integer `5`, expected a string"},
      {output_samples("serial_number", "null"), "invalid type: null, expected a string"},
  });
}

// Objects and arrays word the same lack differently: an object names the missing field, the first
// in field order if two are missing, while an array gives its length. That length leaves out the
// command name, so ["Connect"] has length 0 and ["Connect","a","b"] has length 2.
TEST(ParseCommand, RecordFieldFaults) {
  // Keys must match in case, and a null value counts as present, so device_mode given as null and
  // then again is a duplicate. In an array the known fields are decoded before a surplus is
  // noticed: ["Connect",5,"b"] reports the 5, not the length.
  expect_decode_faults({
      {R"({"type":"Connect"})", "missing field `serial_number`"},
      {R"({"type":"ConfigureDevice","serial_number":"s"})", "missing field `sample_period_us`"},
      {R"({"type":"ConfigureDevice"})", "missing field `serial_number`"},
      {R"({"type":"Connect","Serial_Number":"s"})", "missing field `serial_number`"},
      {R"({"type":"Connect","serial_number":"a","serial_number":"b"})",
       "duplicate field `serial_number`"},
      {R"({"type":"ConfigureDevice","device_mode":null,"serial_number":"a","sample_period_us":1,"device_mode":"m"})",
       "duplicate field `device_mode`"},
      // Entries are decoded in document order: the first fault is reported.
      {R"({"type":"Connect","serial_number":1,"serial_number":"b"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"Connect","serial_number":{"a":[]}})", "invalid type: map, expected a string"},
      {R"(["Connect"])", "invalid length 0, expected struct variant Command::Connect with 1 element"},
      {R"(["Connect","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Connect",5,"b"])", "invalid type: integer `5`, expected a string"},
      {R"(["StopSampling",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["ConfigureDevice","s"])",
       "invalid length 1, expected struct variant Command::ConfigureDevice with 3 elements"},
      {R"(["ConfigureDevice","s",1,null,5])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["AnalogOutSamples","s",1,[]])",
       "invalid length 3, expected struct variant Command::AnalogOutSamples with 4 elements"},
      {R"(["Stimulate"])",
       "invalid length 0, expected struct variant Command::Stimulate with 4 elements"},
      {R"(["SpecCalibrate",null,1])", "invalid length 2, expected 1 element in sequence"},
  });
}

TEST(ParseCommand, NestedRecordFaults) {
  // Stops where the sensor list belongs, so a row supplies the list and the last closing brace.
  const std::string start = R"({"type":"StartSampling","sensors":)";
  // Holds the two required fields and ends with a comma: a row adds the field under test and
  // closes the object.
  const std::string sensor = R"({"serial_number":"s","sample_period_us":1,)";
  // A short array fails for want of a required field, though the message gives the full count:
  // ["s"] lacks sample_period_us and is told that four elements are expected, while two would do.
  // device_mode and analog_out_channel are optional, but once given they are checked down to the
  // range of a single sample.
  expect_decode_faults({
      {start + "{}}", "invalid type: map, expected a sequence"},
      {start + "null}", "invalid type: null, expected a sequence"},
      {start + "[5]}", "invalid type: integer `5`, expected struct SensorStartCommand"},
      {start + R"([["s"]]})",
       "invalid length 1, expected struct SensorStartCommand with 4 elements"},
      {start + R"([["s",1,null,null,1]]})", "invalid length 5, expected 4 elements in sequence"},
      {start + R"([{"serial_number":"s"}]})", "missing field `sample_period_us`"},
      {start + "[" + sensor + R"("device_mode":[[1]]}]})",
       "invalid length 1, expected struct ChannelMode with 3 elements"},
      {start + "[" + sensor + R"("device_mode":[{"channel":1}]}]})", "missing field `gain_id`"},
      {start + "[" + sensor + R"("device_mode":[{"channel":1,"channel":2,"gain_id":"g"}]}]})",
       "duplicate field `channel`"},
      {start + "[" + sensor + R"("device_mode":[{"channel":300,"gain_id":"g"}]}]})",
       "invalid value: integer `300`, expected u8"},
      {start + "[" + sensor + R"("device_mode":"m"}]})",
       "invalid type: string \"m\", expected a sequence"},
      {start + "[" + sensor + R"("analog_out_channel":"x"}]})",
       "invalid type: string \"x\", expected struct StartAnalogOutChannel"},
      {start + "[" + sensor + R"("analog_out_channel":[1,2,[],3]}]})",
       "invalid length 4, expected struct StartAnalogOutChannel with 5 elements"},
      {start + "[" + sensor +
           R"("analog_out_channel":{"channel":1,"sampler_interval":1,"samples":[40000],"gain_id":1,"samples_generation":1}}]})",
       "invalid value: integer `40000`, expected i16"},
  });
}

// Here a number may stand for the name, which the command's own tag does not allow. It has to be a
// non-negative integer: 3 is an index out of range, while -1 and 1.0 are not taken as an index at
// all. A bare name is refused, because the tag has to stand inside an object or array.
TEST(ParseCommand, DriverCommandFaults) {
  // Stops after the command key, so a row gives the value and the closing brace.
  const std::string drivers = R"({"type":"Drivers","command":)";
  expect_decode_faults({
      {drivers + R"({"type":3}})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {drivers + R"({"type":-1}})", "invalid type: integer `-1`, expected variant identifier"},
      {drivers + R"({"type":1.0}})",
       "invalid type: floating point `1.0`, expected variant identifier"},
      {drivers + R"({"type":null}})", "invalid type: null, expected variant identifier"},
      {drivers + R"({"type":"detectInstalled"}})",
       "unknown variant `detectInstalled`, expected one of `DriverStatus`, `DetectInstalled`, "
       "`OpenWindowsUpdate`"},
      {drivers + "{}}", "missing field `type`"},
      {drivers + R"({"type":0,"type":0}})", "duplicate field `type`"},
      {drivers + "[]}", "missing field `type`"},
      {drivers + "[0,1]}", "invalid length 1, expected 0 elements in sequence"},
      {drivers + R"("DriverStatus"})",
       "invalid type: string \"DriverStatus\", expected internally tagged enum DriverCommand"},
      {R"({"type":"Drivers"})", "missing field `command`"},
  });
}

// The comparison is exact, so a new command has to be added here at the place where the parser
// lists it.
const std::string kAllNames =
    "`CloseDevices`, `CloseDevice`, `Connect`, `StartSampling`, `StopSampling`, "
    "`DevicesInfo`, `CheckStatus`, `ConfigureDevice`, `RestartDevice`, `VeskExit`, "
    "`UpdateFirmware`, `Drivers`, `ZeroInputs`, `VeskVersion`, `AnalogOutSamples`, "
    "`Stimulate`, `ZeRezediModesInfo`, `SpecCalibrate`, `SpecWarmupStatus`, `TakeDarkSample`";

// Unlike in DecodeFault the text includes the position, since these faults do not all stand at the
// end of the input.
struct Fault {
  std::string json;
  std::string text;
};

// Compares the whole text with its line and column, so it also serves input of several lines.
void expect_faults(const std::vector<Fault>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(parsed_text(c.json), "error: " + c.text);
  }
}

// These faults come up while the text is being read, so a bad tag is reported at its own place. A
// plain value is reported at its last byte: {"type":5} gives column 9. An array or object is
// reported just before its bracket: in {"type": ["Connect"]} the bracket is at column 10 and the
// fault at 9.
TEST(ParseCommand, TagFaultsStandWhereTheReadingStopped) {
  // A duplicate is noticed as soon as the second key is read: 8 bytes up to the colon, 14 for the
  // quoted name, a comma and 6 for the key make 29. A missing tag is known at the closing bracket,
  // hence column 21 for {"serial_number":"a"}. Cutting a long name does not move the column: 8
  // bytes and 302 for the quoted name give 310.
  expect_faults({
      {R"({"type":"StopSampling","type":"StopSampling"})",
       "duplicate field `type` at line 1 column 29"},
      {R"({"type":"stopSampling"})",
       "unknown variant `stopSampling`, expected one of " + kAllNames + " at line 1 column 22"},
      {R"(["Foo",1,2])", "unknown variant `Foo`, expected one of " + kAllNames + " at line 1 column 6"},
      // A name that would break a log line is shown escaped.
      {R"({"type":"Bad\nName"})",
       "unknown variant `Bad\\nName`, expected one of " + kAllNames + " at line 1 column 19"},
      {R"({"type":"a\"b\\c"})",
       "unknown variant `a\"b\\c`, expected one of " + kAllNames + " at line 1 column 17"},
      // A long one is cut after 200 characters, with its length.
      {R"({"type":")" + std::string(300, 'N') + "\"}",
       "unknown variant `" + std::string(200, 'N') + "... (300 bytes)`, expected one of " + kAllNames +
           " at line 1 column 310"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"({"type": ["Connect"]})",
       "invalid type: sequence, expected variant identifier at line 1 column 9"},
      {R"({"type":{}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"serial_number":"a"})", "missing field `type` at line 1 column 21"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"("Connect")",
       "invalid type: string \"Connect\", expected internally tagged enum Command at line 1 column 9"},
      {"\"" + std::string(250, 'C') + "\"",
       "invalid type: string \"" + std::string(200, 'C') +
           "\"... (250 bytes), expected internally tagged enum Command at line 1 column 252"},
      {"42", "invalid type: integer `42`, expected internally tagged enum Command at line 1 column 2"},
      {"null", "invalid type: null, expected internally tagged enum Command at line 1 column 4"},
  });
}

// Two tests use this table, so a row must be malformed JSON and not merely a wrong command:
// another reader has to refuse it as well, save for rows on numbers out of range. The local static
// is built on the first call and lives on, which is why a reference can be returned.
const std::vector<Fault>& syntax_faults() {
  static const std::vector<Fault> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {R"({"type":"StopSampling"} {})", "trailing characters at line 1 column 25"},
      {R"({"type":"StopSampling"}{"type":"StopSampling"})", "trailing characters at line 1 column 24"},
      {R"({"type":"StopSampling",})", "trailing comma at line 1 column 24"},
      {R"(["StopSampling",])", "trailing comma at line 1 column 17"},
      {R"({"type":"StopSampling","x":[1 2]})", "expected `,` or `]` at line 1 column 31"},
      {R"({"type":"StopSampling" "x":1})", "expected `,` or `}` at line 1 column 24"},
      {R"({"type":"StopSampling",5:1})", "key must be a string at line 1 column 24"},
      {R"({"type" "StopSampling"})", "expected `:` at line 1 column 9"},
      {R"({"type":"StopSampling","x":tru})", "expected ident at line 1 column 31"},
      {R"({"type":"StopSampling","x":nul)", "EOF while parsing a value at line 1 column 30"},
      {R"({"type":"StopSampling","x":01})", "invalid number at line 1 column 29"},
      {R"({"type":"StopSampling","x":-})", "invalid number at line 1 column 29"},
      {R"({"type":"StopSampling","x":1.})", "invalid number at line 1 column 30"},
      {R"({"type":"StopSampling","x":1e+})", "invalid number at line 1 column 31"},
      {R"({"type":"StopSampling","x":1e400})", "number out of range at line 1 column 32"},
      {R"({"type":"StopSampling","x":-1e400})", "number out of range at line 1 column 33"},
      {R"({"type":"StopSampling","x":"a\qb"})", "invalid escape at line 1 column 31"},
      {"{\"type\":\"StopSampling\",\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 30"},
      {"{\"type\":\"StopSampling\",\"x\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"type":"StopSampling","x":"\u12"})", "unexpected end of hex escape at line 1 column 33"},
      {R"({"type":"StopSampling","x":"\ud800"})", "unexpected end of hex escape at line 1 column 35"},
      {R"({"type":"StopSampling","x":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 40"},
      {R"({"type":"StopSampling","x":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 34"},
      {"{\"type\":\"StopSampling\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 29"},
      {R"({"type":"StopSampling","x":"ab)", "EOF while parsing a string at line 1 column 30"},
      {R"({"type":"StopSampling")", "EOF while parsing an object at line 1 column 22"},
      {R"({"type")", "EOF while parsing an object at line 1 column 7"},
      {R"({"type":"StopSampling",)", "EOF while parsing a value at line 1 column 23"},
      {R"(["StopSampling")", "EOF while parsing a list at line 1 column 15"},
      {R"({"type":"StopSampling","x":[)", "EOF while parsing a list at line 1 column 28"},
      {R"({"type":"StopSampling","x":)", "EOF while parsing a value at line 1 column 27"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"}", "expected value at line 1 column 1"},
      {R"({"type":"StopSampling","x":@})", "expected value at line 1 column 28"},
      // Columns count bytes.
      {"{\"type\":\"StopSampling\",\"\xc3\xa9\":x}", "expected value at line 1 column 29"},
      {"{\n  \"type\": \"StopSampling\",\n  \"x\": [1,\n    2 3]\n}",
       "expected `,` or `]` at line 4 column 7"},
      // The whole text is read before its fields are decoded.
      {R"({"type":"Connect","serial_number":5,"x":[})", "expected value at line 1 column 42"},
  };
  return cases;
}

// Many rows build on StopSampling because it has no fields: a missing or wrong field cannot get in
// the way of the syntax under test.
TEST(ParseCommand, SyntaxFaultsWithTheirPositions) { expect_faults(syntax_faults()); }

TEST(ParseCommand, PositionsOnSeveralLines) {
  // The last row has both a missing field and a stray x. The field wins, because text after the
  // closing bracket is looked at once the command has been decoded; a syntax fault inside the
  // brackets would have come first.
  expect_faults({
      {"{\n  \"type\": \"Connect\"\n}", "missing field `serial_number` at line 3 column 1"},
      {"[\n\"Connect\"\n]\n", "invalid length 0, expected struct variant Command::Connect with 1 element at line 3 column 1"},
      {"{\n\"type\":\"Foo\"}", "unknown variant `Foo`, expected one of " + kAllNames + " at line 2 column 12"},
      // A decoding fault comes before trailing characters.
      {"{\"type\":\"Connect\"} x", "missing field `serial_number` at line 1 column 18"},
  });
}

// Builds empty arrays inside one another: nested(3) is [[[]]]. The brackets are balanced, so a
// fault comes from the depth or from the place the value stands in.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// In the first check the 126 inner arrays are accepted, so the fault stands at the last bracket:
// 16 bytes in front, 252 brackets and the closing one make column 269.
TEST(ParseCommand, NestingLimitCountsTheCommandItself) {
  // The command's own array or object is the first of 127 levels.
  // (read in full: the fault is the extra element's)
  EXPECT_EQ(parsed_text(R"(["StopSampling",)" + nested(126) + "]"),
            "error: invalid length 1, expected 0 elements in sequence at line 1 column 269");
  // The object is level 1 and the 126 arrays bring it to 127, the deepest accepted. The value
  // belongs to an ignored key, and its depth counts all the same.
  EXPECT_EQ(parsed_text(R"({"type":"StopSampling","x":)" + nested(126) + "}"), "StopSampling");
  // One level more: the 127th bracket of the run would be level 128. With 16 bytes in front it
  // stands at column 143.
  EXPECT_EQ(parsed_text(R"(["StopSampling",)" + nested(127) + "]"),
            "error: recursion limit exceeded at line 1 column 143");
  // Three levels are open before the run: the command, the list and the object with key a. That
  // leaves 124, so the 125th bracket fails, and 33 bytes in front plus 125 give column 158.
  // Objects and arrays share one count.
  EXPECT_EQ(parsed_text(R"({"type":"StopSampling","x":[{"a":)" + nested(126) + "}]}"),
            "error: recursion limit exceeded at line 1 column 158");
  // Far deeper input fails at the same place, without exhausting the stack.
  EXPECT_EQ(parsed_text(R"(["StopSampling",)" + std::string(1'000'000, '[')),
            "error: recursion limit exceeded at line 1 column 143");
}

// Holds the syntax table against nlohmann::json, so that the rows do not rest on this parser's own
// view of JSON. What is compared is whether a text is accepted, not the message or the position.
TEST(ParseCommand, AgreesWithAnIndependentReaderOnWellFormedness) {
  for (const auto& c : syntax_faults()) {
    if (c.text.starts_with("number out of range")) continue;  // read there as infinity
    SCOPED_TRACE(c.json);
    EXPECT_FALSE(nlohmann::json::accept(c.json));
  }
  // These have to be well-formed JSON and valid commands too, since both readers must accept them.
  // The first gathers odd but legal pieces, such as -0, 1E+2, a surrogate pair and an empty key,
  // under a key that the command ignores.
  const std::string valid[] = {
      R"({"type":"StopSampling","x":[1,-0,0.5e-3,1E+2,"\u00e9\ud83d\ude00",{"":null}]})",
      R"({"x":[true,false,{"a":{"b":[[],{}]}}],"type":"StopSampling"})",
      " {\"type\":\"VeskVersion\"}\r\n",
  };
  for (const auto& json : valid) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(nlohmann::json::accept(json));
    EXPECT_TRUE(parse_command(json));
  }
}

TEST(ParseCommand, CopiesOwnTheirStringsAndLists) {
  auto parsed = parse_command(
      R"({"type":"StartSampling","sensors":[{"serial_number":"S","sample_period_us":1,"analog_out_channel":[0,1,[5],0,0]}]})");
  ASSERT_TRUE(parsed);
  // Taken before the changes below, and expected to keep its own serial number and its own list
  // inside the optional record.
  const Command copy = *parsed;
  // Refers into parsed, so it must not be used once parsed is assigned again below: the sensor it
  // names is gone by then.
  auto& sensor = std::get<cmd::StartSampling>(*parsed).sensors.at(0);
  sensor.serial_number = "changed";
  sensor.analog_out_channel->samples.push_back(6);
  // Replaces the first command altogether, so a copy that merely pointed into it would be left
  // without its data.
  parsed = parse_command(R"(["StopSampling"])");
  const auto& kept = std::get<cmd::StartSampling>(copy).sensors.at(0);
  EXPECT_EQ(kept.serial_number, "S");
  EXPECT_EQ(kept.analog_out_channel->samples, std::vector<std::int16_t>{5});
}

}  // namespace
