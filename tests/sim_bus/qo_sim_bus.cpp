// Test-only program: an emulated USB bus with simulated Qo sensors and simulated Ze
// Rezedi sensors, and a command run on it (the service, for end-to-end tests). Never
// installed, never linked into the service. Run it under umockdev-wrapper; the command
// inherits the emulation.
//
//   qo-sim-bus [--sensors N] [--buses B] [--serial-prefix TEXT] [--set I KEY=VALUE]...
//              [--zr-sensors M] [--zr-order-code CODE] [--zr-sensor-numbers N,N,...]
//              [--zr-default-mask MASK] [--zr-packets-after-stop K] [--zr-old-layout-packets K]
//              [--zr-silent] [--keep] -- COMMAND [ARGS...]
//
// Sensor i (from 1) gets serial "<prefix>-<i, six digits>" (prefix "QO-KOR"), bus
// ((i - 1) % B) + 1 and its own port there. --set changes sensor I before it arrives:
//   firmware=VERSION|none  application version (none: the boot loader holds no image)
//   mode=application|boot-loader   format=text|binary   frame=N (samples a binary frame)
//   channels=N (inputs)   interval=US (first sample interval)   stimulator=1 (outputs)
//   type=TEXT (device type)   plugged=0 (off the bus until "plug I")
//   held=1 (its interface claimed by another program from the start)
//   refuse-start=1 (">in/sampler/start" answered "^Sampler busy")
//   reply-delay=US (every reply this long after its line; 3000 by default)
// Ze Rezedi sensor j (from 1) is the hidraw
// node /dev/hidraw<j - 1> on bus B + 1; its device name is "<CODE> <j, six digits>"
// (CODE "ZRX-FOR"), so the service names it "<CODE>-<j, six digits>". --zr-sensor-numbers
// gives it those sensors (each described as the simulator's sensor 0) in place of 0, 1
// and 2, --zr-default-mask the sensors it enables by default (0x01), and
// --zr-packets-after-stop the measurement packets still in flight at each STOP (0),
// --zr-old-layout-packets those of the stopped layout arriving behind the next START (0);
// with --zr-silent every Ze Rezedi sensor drops every reply, as one whose firmware hangs.
// Once the bus is up it prints
// "ready <testbed root>" on standard output, then takes one command a line on
// standard input (each answered "ok" or "error: <why>"), listed by the command "help"
// (kCommandHelp below).
// The answers share standard output with the command's output; the program's own
// messages, and those of the emulation (umockdev), go to standard error as one line each
// beginning with "qo-sim-bus: ", so that a reader of a shared file can tell them apart.
// The program ends with the command's exit status when the command ends; with --keep
// the bus stays, as across a restart of the command: it prints "ended <status>" and
// takes commands until "quit" or the end of its input. SIGTERM, SIGINT and SIGHUP are
// passed on to the command, so it ends first.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>

#include "support/umockdev/emulated_hidraw.h"
#include "support/umockdev/emulated_qo_bus.h"
#include "support/umockdev/zr_hidraw_bus.h"

extern char** environ;

namespace {

using vesk_test::simulators::SimulatedQoSensor;
using vesk_test::umockdev::EmulatedQoBus;
using vesk_test::umockdev::ZrHidrawBus;
using vesk_test::umockdev::ZrSensor;

// The commands taken on standard input, as "help" answers them.
constexpr std::string_view kCommandHelp = R"(I: a Qo sensor's number, from 1, as "list" numbers it (1 is "<prefix>-000001");
J: a Ze Rezedi sensor's, as "zr-list" numbers it.
unplug I | plug I                     take sensor I off the bus, or attach it again
hold I 1|0                            1: claims of sensor I's USB interface fail (EBUSY), as when
                                      another program holds it: the service logs it "in use by
                                      another program" and lists it not; 0: released, it is taken
whole I 0|1                           bulk INs end only when full or timed out
drop I N | duplicate I N              the next N replies are lost / sent twice
delay I N MS                          the next N replies come MS ms late
limit-writes I BYTES TIMES            the next TIMES bulk OUTs take at most BYTES
limit-reads I BYTES                   bulk IN hands out at most BYTES (0: no limit)
stall I in|out                        the endpoint halts until the host clears it
lose I AFTER BYTES                    the bulk IN transfer after the next AFTER bytes the
                                      host reads fails (-EPROTO) and its BYTES bytes are lost
lose-reply I PREFIX                   the bulk IN transfer carrying the reply to the next
                                      line beginning with PREFIX fails and the reply is lost
garble I                              after the next lost transfer the binary frames come
                                      without their "~" until the sampler starts again
hang I                                the firmware hangs: no byte comes, lines are ignored
                                      (until it is unplugged)
refuse-start I 0|1                    ">in/sampler/start" answered "^Sampler busy", no run
late I PREFIX MS [TIMES]              the reply to the next (TIMES, -1: every) line beginning
                                      with PREFIX comes MS ms late
unplug-on I PREFIX                    the sensor leaves the bus when it takes in the next line
                                      beginning with PREFIX, before it answers it
list                                  one line per sensor: index, serial, bus, state
zr-unplug J | zr-plug J               take Ze Rezedi sensor J off the bus, or attach it again
                                      (as the next hidraw node, /dev/hidraw<M>, M+1, ...)
zr-list                               one line per Ze Rezedi sensor: index, serial, node,
                                      state, "streaming" or "idle", period in us
zr-commands J                         one line per command Ze Rezedi sensor J took: its
                                      code and its instant in us on the monotonic clock
state I                               mode, firmware, sampling, interval, restarts, arrivals,
                                      halts cleared by the host
runs I                                one line per sampler run: target and start frame,
                                      start up-time in us, interval, samples, started, stopped,
                                      the start's instant in us on the monotonic clock, the
                                      instant the start command was taken, and whether the
                                      target came too soon and waited a turn of the counter
readings I                            one line per "?dev/usbsync" answered: in us on the
                                      monotonic clock, the node's bulk request before it,
                                      the inquiry taken, the counter read, the reply reaped
                                      and the node's next bulk submission (the last two
                                      once they happened)
played I CH                           samples played on output CH: count, then the values
start                                 runs the command again once it has ended (--keep)
quit                                  ends the command (SIGTERM) and the program
help                                  this list)";

struct Setting {
  int sensor;
  std::string key;
  std::string value;
};

struct Options {
  int sensors = 1;
  int buses = 1;
  std::string prefix = "QO-KOR";
  int zr_sensors = 0;
  std::string zr_order_code = "ZRX-FOR";
  std::vector<std::uint8_t> zr_sensor_numbers;
  std::optional<std::uint8_t> zr_default_mask;
  std::size_t zr_packets_after_stop = 0;
  std::size_t zr_old_layout_packets = 0;
  bool zr_silent = false;
  bool keep = false;
  std::vector<Setting> settings;
  std::vector<std::string> command;
};

// False for an unknown key or a value that does not fit it.
bool apply_setting(vesk_test::simulators::QoSensorConfig& config, const std::string& key, const std::string& value) {
  using vesk_test::simulators::QoMode;
  using vesk_test::simulators::SampleFormat;
  if (key == "firmware") {
    config.firmware_version = value == "none" ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "mode" && (value == "application" || value == "boot-loader")) {
    config.mode = value == "application" ? QoMode::Application : QoMode::BootLoader;
  } else if (key == "format" && (value == "text" || value == "binary")) {
    config.format = value == "text" ? SampleFormat::Text : SampleFormat::Binary;
  } else if (key == "frame") {
    config.samples_per_frame = static_cast<std::uint16_t>(std::stoul(value));
  } else if (key == "channels") {
    config.input_channels = static_cast<std::uint8_t>(std::stoul(value));
  } else if (key == "interval") {
    config.initial_interval_us = static_cast<std::uint32_t>(std::stoul(value));
  } else if (key == "stimulator" && value == "1") {
    config.stimulator = vesk_test::simulators::QoStimulatorConfig{};
  } else if (key == "type") {
    config.device_type = value;
  } else if (key == "refuse-start" && value == "1") {
    config.start_refusal = "Sampler busy";
  } else if (key == "reply-delay") {
    config.reply_delay = std::chrono::microseconds(std::stoul(value));
  } else {
    return false;
  }
  return true;
}

std::int64_t monotonic_us(vesk_core::util::Instant at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// The sensor's frame-counter readings as its usbfs node saw them.
std::string readings_line(const EmulatedQoBus& bus, const SimulatedQoSensor& s) {
  std::string out;
  for (const auto& r : bus.counter_readings(s)) {
    out += fmt::format("reading link_before_us {} written_us {} read_us {}", monotonic_us(r.link_before),
                       monotonic_us(r.written), monotonic_us(r.read));
    if (r.replied) out += fmt::format(" replied_us {}", monotonic_us(*r.replied));
    if (r.link_after) out += fmt::format(" link_after_us {}", monotonic_us(*r.link_after));
    out += "\n";
  }
  return out + "ok";
}

// What the simulators know of sensor `s` (the truth tests compare the service with).
std::string run_truth_line(const std::string& verb, std::istringstream& in, SimulatedQoSensor& s) {
  using vesk_test::simulators::QoMode;
  std::string out;
  if (verb == "state") {
    const auto interval = s.sample_interval_us();
    out = fmt::format("mode {} firmware {} sampling {} interval {} restarts {} arrivals {} halts_cleared {}\n",
                      s.mode() == QoMode::Application ? "application" : "boot-loader",
                      s.firmware_version().value_or("none"), s.sampling() ? 1 : 0,
                      interval ? std::to_string(*interval) : "none", s.restarts(), s.arrivals(), s.halts_cleared());
  } else if (verb == "runs") {
    for (const auto& run : s.sampler_runs()) {
      // at_us: the first sample's instant on the monotonic clock, the same for every sensor.
      out += fmt::format(
          "run target {} start {} uptime_us {} interval_us {} samples {} started {} stopped {} at_us {} "
          "requested_us {} wrapped {}\n",
          run.target_frame, run.start_frame, run.start_uptime_us, run.interval_us, run.samples_per_channel,
          run.started ? 1 : 0, run.stopped_at ? 1 : 0, monotonic_us(run.started_at), monotonic_us(run.requested_at),
          run.waited_a_wrap ? 1 : 0);
    }
  } else {  // played
    int channel = 0;
    if (!(in >> channel) || channel < 0 || channel > 255) return "error: missing numbers";
    const auto truth = s.analog_out(static_cast<std::uint8_t>(channel));
    if (!truth) return "error: no such output";
    out = fmt::format("played {} underflows {} uploads {}\n", truth->played.size(), truth->underflows,
                      truth->uploads);
    out += fmt::format("{}\n", fmt::join(truth->played, ","));
  }
  return out + "ok";
}

bool parse(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--keep") {
      options.keep = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (arg == "--sensors") {
      options.sensors = std::stoi(argv[++i]);
    } else if (arg == "--buses") {
      options.buses = std::stoi(argv[++i]);
    } else if (arg == "--serial-prefix") {
      options.prefix = argv[++i];
    } else if (arg == "--zr-sensors") {
      options.zr_sensors = std::stoi(argv[++i]);
    } else if (arg == "--zr-order-code") {
      options.zr_order_code = argv[++i];
    } else if (arg == "--zr-sensor-numbers") {
      std::istringstream list(argv[++i]);
      for (std::string n; std::getline(list, n, ',');) {
        options.zr_sensor_numbers.push_back(static_cast<std::uint8_t>(std::stoul(n)));
      }
    } else if (arg == "--zr-default-mask") {
      options.zr_default_mask = static_cast<std::uint8_t>(std::stoul(argv[++i], nullptr, 0));
    } else if (arg == "--zr-packets-after-stop") {
      options.zr_packets_after_stop = std::stoul(argv[++i]);
    } else if (arg == "--zr-old-layout-packets") {
      options.zr_old_layout_packets = std::stoul(argv[++i]);
    } else if (arg == "--zr-silent") {
      options.zr_silent = true;
    } else if (arg == "--set" && i + 2 < argc) {
      const std::string setting = argv[i + 2];
      const auto equals = setting.find('=');
      if (equals == std::string::npos) return false;
      options.settings.push_back({std::stoi(argv[i + 1]), setting.substr(0, equals), setting.substr(equals + 1)});
      i += 2;
    } else {
      return false;
    }
  }
  for (; i < argc; ++i) options.command.emplace_back(argv[i]);
  return !options.command.empty() && options.sensors >= 0 && options.buses >= 1 && options.buses <= 126 &&
         options.zr_sensors >= 0 && options.zr_sensors <= 64;
}

struct Sensor {
  SimulatedQoSensor* sensor;
  bool plugged = true;
  // Leaves the bus by itself on a line (unplug-on): its node goes once it has left.
  bool leaves_on_line = false;
};

// The nodes of sensors that left the bus by themselves go, as an unplug's do.
void detach_departed(EmulatedQoBus& bus, std::vector<Sensor>& sensors) {
  for (Sensor& s : sensors) {
    if (!s.leaves_on_line || s.sensor->connected()) continue;
    bus.unplug(*s.sensor);
    s.plugged = false;
    s.leaves_on_line = false;
  }
}

std::string run_zr_line(ZrHidrawBus& zr, const std::string& verb, std::istringstream& in) {
  if (verb == "zr-list") {
    std::string out;
    for (const auto& s : zr.sensors) {
      auto& sim = s.node->simulator();
      std::string serial = s.config.device_name;  // as the service names it
      std::replace(serial.begin(), serial.end(), ' ', '-');
      out += fmt::format("{} {} {} {} {} {}\n", s.index + 1, serial, s.node->devnode(),
                         s.plugged ? "plugged" : "unplugged", sim.streaming() ? "streaming" : "idle",
                         sim.period_us());
    }
    return out + "ok";
  }
  std::size_t index = 0;
  if (!(in >> index) || index < 1 || index > zr.sensors.size()) return "error: no such sensor";
  ZrSensor& target = zr.sensors[index - 1];
  if (verb == "zr-commands") {
    std::string out;
    for (const auto& c : target.node->simulator().commands()) {
      out += fmt::format("command code {} at_us {}\n", c.code, monotonic_us(c.at));
    }
    return out + "ok";
  }
  if (verb == "zr-unplug") {
    if (!target.plugged) return "error: not plugged";
    zr.unplug(target);
  } else {
    if (target.plugged) return "error: already plugged";
    try {
      zr.plug(target);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  return "ok";
}

std::string run_line(EmulatedQoBus& bus, std::vector<Sensor>& sensors, ZrHidrawBus& zr, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "help") return std::string(kCommandHelp) + "\nok";
  if (verb == "zr-list" || verb == "zr-commands" || verb == "zr-unplug" || verb == "zr-plug") return run_zr_line(zr, verb, in);
  if (verb == "list") {
    std::string out;
    for (std::size_t i = 0; i < sensors.size(); ++i) {
      const auto& s = *sensors[i].sensor;
      out += fmt::format("{} {} bus {} port {} {}\n", i + 1, s.config().serial, s.bus_number(), s.port_path(),
                         sensors[i].plugged ? "plugged" : "unplugged");
    }
    return out + "ok";
  }
  static const std::vector<std::string> verbs = {"unplug", "plug",   "hold",         "drop",
                                                 "duplicate", "delay", "limit-writes", "limit-reads",
                                                 "whole", "state", "runs", "played", "readings",
                                                 "stall", "lose", "lose-reply", "garble", "hang",
                                                 "refuse-start", "late", "unplug-on"};
  if (std::find(verbs.begin(), verbs.end(), verb) == verbs.end()) return "error: unknown command";
  std::size_t index = 0;
  if (!(in >> index) || index < 1 || index > sensors.size()) return "error: no such sensor";
  Sensor& target = sensors[index - 1];
  SimulatedQoSensor& s = *target.sensor;
  if (verb == "state" || verb == "runs" || verb == "played") return run_truth_line(verb, in, s);
  if (verb == "readings") return readings_line(bus, s);
  long a = 0;
  long b = 0;
  if (verb == "unplug") {
    if (!target.plugged) return "error: not plugged";
    bus.unplug(s);
    target.plugged = false;
  } else if (verb == "plug") {
    if (target.plugged) return "error: already plugged";
    bus.plug(s);
    target.plugged = true;
  } else if (verb == "hold" && in >> a) {
    bus.hold_interface_elsewhere(s, a != 0);
  } else if (verb == "whole" && in >> a) {
    bus.fill_whole_transfers(s, a != 0);
  } else if (verb == "drop" && in >> a) {
    s.drop_next_replies(static_cast<int>(a));
  } else if (verb == "duplicate" && in >> a) {
    s.duplicate_next_replies(static_cast<int>(a));
  } else if (verb == "delay" && in >> a >> b) {
    s.delay_next_replies(static_cast<int>(a), std::chrono::milliseconds(b));
  } else if (verb == "limit-writes" && in >> a >> b) {
    s.limit_writes(static_cast<std::size_t>(a), static_cast<int>(b));
  } else if (verb == "limit-reads" && in >> a) {
    s.limit_reads(static_cast<std::size_t>(a));
  } else if (verb == "stall") {
    std::string endpoint;
    in >> endpoint;
    if (endpoint != "in" && endpoint != "out") return "error: in or out";
    s.stall_endpoint(endpoint == "in" ? vesk_test::simulators::kQoBulkInEndpoint
                                      : vesk_test::simulators::kQoBulkOutEndpoint);
  } else if (verb == "lose" && in >> a >> b && a >= 0 && b > 0) {
    s.lose_transfer_at(s.bytes_read() + static_cast<std::uint64_t>(a), static_cast<std::size_t>(b));
  } else if (verb == "lose-reply") {
    std::string prefix;
    if (!(in >> prefix)) return "error: missing prefix";
    s.lose_reply_transfer(prefix);
  } else if (verb == "garble") {
    s.garble_frames_after_lost_transfer();
  } else if (verb == "hang") {
    s.hang_firmware();
  } else if (verb == "refuse-start" && in >> a) {
    s.refuse_starts(a != 0 ? std::optional<std::string>("Sampler busy") : std::nullopt);
  } else if (verb == "late") {
    std::string prefix;
    long times = 1;
    if (!(in >> prefix >> a) || a < 0) return "error: missing prefix or time";
    if (!(in >> times)) times = 1;
    s.answer_late(prefix, std::chrono::milliseconds(a), static_cast<int>(times));
  } else if (verb == "unplug-on") {
    std::string prefix;
    if (!(in >> prefix)) return "error: missing prefix";
    if (!target.plugged) return "error: not plugged";
    s.unplug_on_line(prefix);
    target.leaves_on_line = true;
  } else {
    return "error: missing numbers";
  }
  return "ok";
}

// GLib's own layout starts a record with an empty line and may spread it over several:
// in a file shared with the answers that reads as an answer.
void log_on_one_line(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if ((level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0) return;
  const char* name = (level & G_LOG_LEVEL_ERROR) != 0      ? "error"
                     : (level & G_LOG_LEVEL_CRITICAL) != 0 ? "critical"
                     : (level & G_LOG_LEVEL_WARNING) != 0  ? "warning"
                                                           : "message";
  std::string line = fmt::format("qo-sim-bus: {}{}{}: {}", domain ? domain : "", domain ? " " : "", name,
                                 message ? message : "");
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += '\n';
  (void)::write(STDERR_FILENO, line.data(), line.size());  // one write: never split by an answer
}

// The same for records logged with fields.
GLogWriterOutput write_on_one_line(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const gchar* domain = nullptr;
  const gchar* message = nullptr;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    if (fields[i].length >= 0) continue;  // not text
    if (key == "GLIB_DOMAIN") domain = static_cast<const gchar*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const gchar*>(fields[i].value);
  }
  log_on_one_line(domain, level, message, nullptr);
  return G_LOG_WRITER_HANDLED;
}

volatile sig_atomic_t stop_signal = 0;

void note_stop_signal(int signal) { stop_signal = signal; }

int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: qo-sim-bus [--sensors N] [--buses B] [--serial-prefix TEXT] [--set I KEY=VALUE]... "
                 "[--zr-sensors M] [--zr-order-code CODE] [--zr-sensor-numbers N,N,...] [--zr-default-mask MASK] "
                 "[--zr-packets-after-stop K] [--zr-old-layout-packets K] [--zr-silent] [--keep] -- COMMAND [ARGS...]\n");
    return 2;
  }
  if (!EmulatedQoBus::available()) {
    std::fprintf(stderr, "qo-sim-bus: run it under umockdev-wrapper\n");
    return 2;
  }
  g_log_set_default_handler(log_on_one_line, nullptr);
  g_log_set_writer_func(write_on_one_line, nullptr, nullptr);
  EmulatedQoBus bus;
  std::vector<Sensor> sensors;
  std::vector<int> next_port(static_cast<std::size_t>(options.buses) + 1, 1);
  for (int i = 1; i <= options.sensors; ++i) {
    const auto bus_number = static_cast<std::uint8_t>((i - 1) % options.buses + 1);
    vesk_test::simulators::QoSensorConfig config;
    config.serial = fmt::format("{}-{:06}", options.prefix, i);
    config.port_path = std::to_string(next_port[bus_number]++);
    config.seed = static_cast<std::uint64_t>(i);
    bool plugged = true;
    bool held = false;
    for (const Setting& setting : options.settings) {
      if (setting.sensor != i) continue;
      if (setting.key == "plugged" && (setting.value == "0" || setting.value == "1")) {
        plugged = setting.value == "1";
      } else if (setting.key == "held" && (setting.value == "0" || setting.value == "1")) {
        held = setting.value == "1";
      } else if (!apply_setting(config, setting.key, setting.value)) {
        std::fprintf(stderr, "qo-sim-bus: cannot set %s=%s\n", setting.key.c_str(), setting.value.c_str());
        return 2;
      }
    }
    sensors.push_back({&bus.add_sensor(bus_number, config)});
    if (held) bus.hold_interface_elsewhere(*sensors.back().sensor, true);
    if (!plugged) {
      bus.unplug(*sensors.back().sensor);
      sensors.back().plugged = false;
    }
  }
  ZrHidrawBus zr{bus.testbed(), options.buses + 1, {}, 0, {}};
  zr.sensors.reserve(static_cast<std::size_t>(options.zr_sensors));
  for (int j = 1; j <= options.zr_sensors; ++j) {
    ZrSensor s;
    s.config.order_code = options.zr_order_code;
    s.config.device_name = fmt::format("{} {:06}", options.zr_order_code, j);
    s.config.seed = static_cast<std::uint64_t>(j);
    if (!options.zr_sensor_numbers.empty()) {
      const auto described = s.config.sensors.front();
      s.config.sensors.clear();
      for (std::uint8_t n : options.zr_sensor_numbers) {
        s.config.sensors.push_back(described);
        s.config.sensors.back().sensor_number = n;
      }
    }
    if (options.zr_default_mask) s.config.default_mask = *options.zr_default_mask;
    s.config.packets_after_stop = options.zr_packets_after_stop;
    s.config.old_layout_packets_after_restart = options.zr_old_layout_packets;
    if (options.zr_silent) s.config.faults.drop_reply = 1.0;
    s.index = j - 1;
    zr.sensors.push_back(std::move(s));
    zr.plug(zr.sensors.back());
  }

  struct sigaction on_stop {};
  on_stop.sa_handler = note_stop_signal;
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &on_stop, nullptr);

  std::vector<char*> args;
  for (auto& arg : options.command) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t child = 0;
  if (const int rc = posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    std::fprintf(stderr, "qo-sim-bus: cannot run %s: %s\n", args[0], std::strerror(rc));
    return 127;
  }
  std::cout << "ready " << bus.root_dir() << std::endl;

  bool stdin_open = true;
  std::string pending;
  int last_status = 0;
  // Ends the command, if it runs, and gives the status to end the program with.
  const auto end_command = [&](int signal) {
    int status = 0;
    if (child == 0) return last_status;
    ::kill(child, signal);
    waitpid(child, &status, 0);
    return exit_status(status);
  };
  while (true) {
    int status = 0;
    if (child != 0 && waitpid(child, &status, WNOHANG) == child) {
      last_status = exit_status(status);
      if (!options.keep) return last_status;
      child = 0;
      std::cout << "ended " << last_status << std::endl;
    }
    if (stop_signal != 0) return end_command(stop_signal);
    if (!stdin_open) {
      if (child == 0) return last_status;
      ::usleep(20000);
      continue;
    }
    detach_departed(bus, sensors);
    const bool watching = std::any_of(sensors.begin(), sensors.end(), [](const Sensor& s) { return s.leaves_on_line; });
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (::poll(&fd, 1, watching ? 1 : 50) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      stdin_open = false;  // keep the bus until the command ends
      continue;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "quit") return end_command(SIGTERM);
      if (line == "start") {
        std::string answer = "ok";
        if (child != 0) {
          answer = "error: the command runs";
        } else if (const int rc = posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
          child = 0;
          answer = fmt::format("error: cannot run {}: {}", args[0], std::strerror(rc));
        }
        std::cout << answer << std::endl;
        continue;
      }
      if (!line.empty()) std::cout << run_line(bus, sensors, zr, line) << std::endl;
    }
  }
}
