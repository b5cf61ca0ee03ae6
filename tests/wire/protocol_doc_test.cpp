// docs/protocol.md against the parser and the encoder: every command and event they know
// has its "### Name" section, each command example parses to the command of its section
// and each event example is JSON of the event of its section, with the encoder's keys in
// the encoder's order; every event written as JSON has an example.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wire/command.h"
#include "wire/events.h"

namespace vesk_core::server {
namespace {

// The examples (```json blocks) of each "### Name" section of one "## Part".
using Sections = std::map<std::string, std::vector<std::string>>;

Sections sections_of(const std::string& doc, const std::string& part) {
  Sections sections;
  std::istringstream lines(doc);
  std::string line, current, block;
  bool in_part = false, in_block = false;
  while (std::getline(lines, line)) {
    if (in_block) {
      if (line == "```") {
        in_block = false;
        sections[current].push_back(block);
      } else {
        block += line;
      }
    } else if (line.starts_with("## ")) {
      in_part = line == "## " + part;
      current.clear();
    } else if (in_part && line.starts_with("### ")) {
      current = line.substr(4);
      sections[current];
    } else if (in_part && line == "```json") {
      in_block = true;
      block.clear();
    }
  }
  return sections;
}

std::string protocol_doc() {
  std::ifstream file(VESK_PROTOCOL_DOC);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The keys of every object in `json`, in order, each under its path ("Ok.type", ...);
// the elements of an array are left out (an encoded event's lists are empty).
std::vector<std::string> keys_of(const nlohmann::ordered_json& json, const std::string& path = "") {
  std::vector<std::string> keys;
  if (!json.is_object()) return keys;
  for (const auto& [key, value] : json.items()) {
    const std::string at = path.empty() ? key : path + "." + key;
    keys.push_back(at);
    const auto inner = keys_of(value, at);
    keys.insert(keys.end(), inner.begin(), inner.end());
  }
  return keys;
}

template <class Variant, std::size_t... I>
std::vector<std::string> names_of(std::index_sequence<I...>) {
  return {std::string(wire::variant_name(Variant(std::in_place_index<I>)))...};
}

TEST(ProtocolDoc, EveryCommandIsDescribedAndItsExamplesParse) {
  const Sections commands = sections_of(protocol_doc(), "Commands");
  ASSERT_FALSE(commands.empty()) << VESK_PROTOCOL_DOC;
  for (const std::string_view name : wire::kCommandNames) {
    SCOPED_TRACE(name);
    const auto section = commands.find(std::string(name));
    ASSERT_NE(section, commands.end());
    EXPECT_FALSE(section->second.empty());
    for (const std::string& example : section->second) {
      auto parsed = wire::parse_command(example);
      ASSERT_TRUE(parsed) << example << "\n" << parsed.error().text;
      EXPECT_EQ(wire::command_name(*parsed), name) << example;
    }
  }
  // The general examples, before any command's own section.
  for (const std::string& example : commands.at("")) EXPECT_TRUE(wire::parse_command(example)) << example;
}

TEST(ProtocolDoc, EveryEventIsDescribedAndItsExamplesAreItsJson) {
  const Sections events = sections_of(protocol_doc(), "Events");
  const auto ok_names = names_of<wire::OkEvent>(std::make_index_sequence<std::variant_size_v<wire::OkEvent>>{});
  const auto error_names = names_of<wire::ErrorEvent>(std::make_index_sequence<std::variant_size_v<wire::ErrorEvent>>{});
  // Each event as the encoder writes it, by name: an example names the same fields in
  // the same order as one of them.
  std::map<std::string, std::vector<std::vector<std::string>>> encoded;
  const auto encode = [&](wire::ServerEvent event, const std::string& name) {
    const auto bytes = wire::encode_event(event);
    ASSERT_TRUE(bytes) << name;
    if (bytes->empty() || bytes->front() != '{') return;  // a binary frame: its layout is described, not shown
    encoded[name].push_back(keys_of(nlohmann::ordered_json::parse(bytes->begin(), bytes->end())));
  };
  // A DeviceInfo of each family, with the record only that family's sensors have.
  for (const bool qo : {true, false}) {
    wire::DeviceInfo info;
    if (qo) {
      wire::qo::QoSensorInfo qo_info;
      qo_info.device_static_info.emplace();
      info.qosensor_info = std::make_unique<wire::qo::QoSensorInfo>(qo_info);
    } else {
      info.zerezedi_modes = std::make_unique<wire::zerezedi::ZeRezediModesInfo>();
    }
    encode(wire::ServerEvent::ok(std::move(info)), "DeviceInfo");
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (encode(wire::ServerEvent::ok(wire::OkEvent(std::in_place_index<I>)), ok_names[I]), ...);
  }(std::make_index_sequence<std::variant_size_v<wire::OkEvent>>{});
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (encode(wire::ServerEvent::error(wire::ErrorEvent(std::in_place_index<I>)), error_names[I]), ...);
  }(std::make_index_sequence<std::variant_size_v<wire::ErrorEvent>>{});
  for (const auto* names : {&ok_names, &error_names}) {
    for (const std::string& name : *names) {
      SCOPED_TRACE(name);
      const auto section = events.find(name);
      ASSERT_NE(section, events.end());
      if (encoded.contains(name)) {
        EXPECT_FALSE(section->second.empty()) << "a JSON event without its example";
      }
      for (const std::string& example : section->second) {
        const auto json = nlohmann::ordered_json::parse(example, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << example;
        ASSERT_EQ(json.size(), 1u) << example;
        if (names == &ok_names) {
          EXPECT_EQ(json.at("Ok").at("type"), name) << example;
        } else {
          EXPECT_TRUE(json.at("Error").contains(name)) << example;
        }
        if (encoded.contains(name)) {
          const auto& written = encoded.at(name);
          EXPECT_NE(std::find(written.begin(), written.end(), keys_of(json)), written.end())
              << example << "\nkeys: " << fmt::format("{}", fmt::join(keys_of(json), ", "))
              << "\nthe encoder's: " << fmt::format("{}", fmt::join(written.front(), ", "));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk_core::server
