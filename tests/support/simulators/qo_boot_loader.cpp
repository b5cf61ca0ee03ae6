// The simulated sensor's boot loader: "*" lines and 216-byte update packets. It
// checks each packet's form, CRC-16 and address, the total and CRC-32 at "*f", and
// takes its new application version from the image it received.
#include <algorithm>
#include <cctype>
#include <string>

#include "support/simulators/qo_device_state.h"

namespace vesk_test::simulators::detail {

namespace {

// A packet is "*u", two zero bytes, the address in bytes 4 to 7, the data size in 8, a zero, the
// CRC in 10 and 11, room for 200 data bytes from 12, and a newline at 212.
constexpr std::size_t kPacketSize = 216;
constexpr std::size_t kPacketData = 200;

std::uint32_t big_endian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The first "maj.min.release" token of the image's leading printable text.
std::optional<std::string> version_in_text(std::span<const std::uint8_t> payload) {
  std::string text;
  for (std::size_t i = 0; i < payload.size() && i < 512; ++i) {
    if (payload[i] < 0x20 || payload[i] > 0x7E) break;
    text.push_back(static_cast<char>(payload[i]));
  }
  for (std::size_t start = 0; start < text.size(); ++start) {
    if (!std::isdigit(static_cast<unsigned char>(text[start]))) continue;
    // A start inside a number or just after a dot is skipped, so a token is tried only from its
    // beginning. In "v2.10.4 b" the digit at position 1 starts the token "2.10.4".
    if (start > 0 && (std::isdigit(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '.')) continue;
    std::size_t i = start;
    int parts = 0;
    while (parts < 3) {
      std::size_t digits = i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i == digits) break;
      ++parts;
      if (parts < 3) {
        if (i >= text.size() || text[i] != '.') break;
        ++i;
      }
    }
    if (parts == 3) return text.substr(start, i - start);
  }
  return std::nullopt;
}

// Checks form, then CRC, then address, and answers each packet once. The caller cuts exactly 216
// bytes, which keeps the fixed indices in range.
void take_packet(DeviceState& s, const std::vector<std::uint8_t>& p, Instant now) {
  const std::string line(p.begin(), p.end());
  FirmwareTransfer& t = s.transfer;
  std::uint32_t address = big_endian32(&p[4]);
  std::size_t size = p[8];
  std::uint16_t crc = static_cast<std::uint16_t>((p[10] << 8) | p[11]);
  bool well_formed = p[2] == 0 && p[3] == 0 && p[9] == 0 && size <= kPacketData && p[212] == '\n';
  if (!well_formed) {
    ++t.packets_rejected;
    s.reply(line, "*ERR form\n", now);
    return;
  }
  // The CRC covers only the data bytes in use, not the header or the rest of the data field.
  if (device_crc16(&p[12], size) != crc) {
    ++t.packets_rejected;
    s.reply(line, "*ERR crc\n", now);
    return;
  }
  // The last address must be cleared along with the transfer. Otherwise a start packet sent twice
  // would match the repeat check below and be answered without its bytes going into the emptied
  // transfer.
  if (address == s.config.flash_start_address) {
    // A new image begins: the old application is erased.
    t = FirmwareTransfer{};
    s.config.firmware_version.reset();
    s.last_packet_address.reset();
  }
  // The image must arrive without gaps: after two packets of 200 bytes, new data is accepted only
  // at the start address plus 400.
  std::uint32_t expected = s.config.flash_start_address + static_cast<std::uint32_t>(t.bytes.size());
  // Comes before the mismatch check, which would refuse a repeat because the expected address has
  // already moved on.
  if (s.last_packet_address && address == *s.last_packet_address) {
    // The host repeats a packet whose answer it missed: already written.
    s.reply(line, "*OK\n", now);
    return;
  }
  if (address != expected) {
    ++t.packets_rejected;
    s.reply(line, "*ERR address\n", now);
    return;
  }
  t.bytes.insert(t.bytes.end(), p.begin() + 12, p.begin() + 12 + static_cast<std::ptrdiff_t>(size));
  ++t.packets_accepted;
  s.last_packet_address = address;
  s.reply(line, "*OK\n", now);
}

// "*f <total> 0x<crc>": both must match what was received.
void finish(DeviceState& s, const std::string& line, Instant now) {
  FirmwareTransfer& t = s.transfer;
  std::string rest = line.substr(2);
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < rest.size() && rest[i] == ' ') ++i;
  };
  auto take_word = [&] {
    // The line still has its newline, so a word ends there as well as at a blank.
    std::size_t from = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
    return rest.substr(from, i - from);
  };
  skip_blanks();
  auto total = parse_decimal(take_word());
  skip_blanks();
  std::string crc_text = take_word();
  std::optional<std::uint32_t> crc;
  // At most 10 characters with the "0x" means at most 8 hex digits, so the value fits in 32 bits.
  if (crc_text.size() > 2 && crc_text.size() <= 10 && (crc_text[0] == '0') && (crc_text[1] == 'x' || crc_text[1] == 'X') &&
      std::all_of(crc_text.begin() + 2, crc_text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    crc = static_cast<std::uint32_t>(std::stoul(crc_text.substr(2), nullptr, 16));
  }
  t.finish_total = total;
  t.finish_crc = crc;
  // total and crc are tested before they are read, as either is empty after a malformed line. The
  // packet count refuses a finish with nothing received, even if a total of 0 matches.
  bool ok = !s.config.refuses_images && total && crc && *total == t.bytes.size() && *crc == device_crc32(t.bytes.data(), t.bytes.size()) &&
            t.packets_accepted > 0;
  t.finished_ok = ok;
  if (!ok) {
    s.reply(line, "*ERR image\n", now);
    return;
  }
  auto version = s.config.version_from_image ? s.config.version_from_image(t.bytes) : version_in_text(t.bytes);
  // A configured version wins over the one found in the image, and "0.0.1" is used when neither
  // exists. Having a version is also what lets "*b" start the application again.
  s.config.firmware_version = s.config.version_after_update.value_or(version.value_or("0.0.1"));
  s.reply(line, "*OK\n", now);
}

void handle_boot_loader_line(DeviceState& s, const std::string& line, Instant now) {
  std::string text = line.substr(0, line.size() - 1);
  const auto& c = s.config;
  // The "*" goes before refusals too, so a missing application gives "*^No application image".
  auto answer = [&](const std::string& value) { s.reply(line, "*" + value + "\n", now); };
  if (text == "*t") return answer(c.device_type);
  if (text == "*v") return answer(c.firmware_version ? *c.firmware_version : "^No application image");
  if (text == "*p") return answer(c.pack_time.value_or(""));
  if (text == "*i") return answer(c.bootloader_version);
  if (text == "*c") return answer(c.hardware_variant ? std::to_string(*c.hardware_variant) : "");
  if (starts_with(text, "*f")) return finish(s, line, now);
  if (text == "*b") {
    if (c.boot_refusal) return answer(*c.boot_refusal);
    if (!c.firmware_version) return answer("ERR No application image");
    // With reenumerate_on_boot the new mode is handed to reply(); otherwise the mode changes in
    // place, after the answer has been given.
    if (c.reenumerate_on_boot) {
      s.reply(line, "*OK\n", now, QoMode::Application);
    } else {
      answer("OK");
      s.mode = QoMode::Application;
    }
    return;
  }
  if (text == "*q") {
    ++s.restarts;
    s.reply(line, "*OK\n", now, c.firmware_version ? QoMode::Application : QoMode::BootLoader);
    return;
  }
  // Anything else, the application's lines included, gets a boot-loader refusal.
  if (!text.empty() && !c.boot_loader_ignores_other_lines) answer("ERR unknown command");
}

}  // namespace

bool take_boot_loader_unit(DeviceState& s, Instant now) {
  // Packets are cut by length, not at a newline, because their binary fields can contain that
  // byte. Nothing is taken until all 216 bytes are there.
  if (s.input.size() >= 2 && s.input[0] == '*' && s.input[1] == 'u') {
    if (s.input.size() < kPacketSize) return false;
    std::vector<std::uint8_t> packet(s.input.begin(), s.input.begin() + kPacketSize);
    s.input.erase(s.input.begin(), s.input.begin() + kPacketSize);
    s.lines.emplace_back(packet.begin(), packet.end());
    take_packet(s, packet, now);
    return true;
  }
  if (s.input.size() == 1 && s.input[0] == '*') return false;  // a packet may follow
  auto newline = std::find(s.input.begin(), s.input.end(), std::uint8_t{'\n'});
  if (newline == s.input.end()) {
    // Input that never brings a newline is dropped once it passes the limit, so it cannot grow
    // without end.
    if (s.input.size() > kInputLimit) s.input.clear();
    return false;
  }
  std::size_t end = static_cast<std::size_t>(newline - s.input.begin()) + 1;
  std::string line(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(end));
  s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(end));
  s.lines.push_back(line);
  handle_boot_loader_line(s, line, now);
  return true;
}

}  // namespace vesk_test::simulators::detail
