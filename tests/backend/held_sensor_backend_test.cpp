// A Ze Rezedi sensor whose firmware never answers, through the backend, the HID
// context and the sensor's own thread over the simulated sensor, on one fake clock
// that the backend and the sensor thread take turns on: what a client sees in a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

#include "backend_harness.h"
#include "sensors/zerezedi/constants.h"
#include "sensors/zerezedi/usbhid/hid_context.h"
#include "support/fake_hid_library.h"
#include "support/log_capture.h"
#include "support/simulators/zr_simulator.h"
#include "util/try.h"
#include "wire/command.h"
#include "wire/events.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using vesk_core::logger::Level;
namespace sim = vesk_test::simulators;

constexpr std::string_view kHeldPath = "/dev/hidraw0";
constexpr std::string_view kHeldInstance = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0";
constexpr util::Duration kHeldFirstPause = 4s;

// The sensor thread's clock: the backend's time, and a sleep that gives the turn back
// to the backend until its next pause. Once released, sleeps only move the time.
class TurnTakingClock final : public util::Clock {
 public:
  void follow(vesk_test::FakeClock& time) { time_ = &time; }
  util::Instant now() const override { return time_->now(); }
  util::WallTime wall_now() const override { return time_->wall_now(); }
  void sleep(util::Duration d) const override {
    time_->advance(d);
    std::unique_lock lock(mutex_);
    if (released_) return;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return turn_ || released_; });
    turn_ = false;
    waiting_ = false;
  }
  // The sensor thread's turn, once it runs: until its next sleep (or 10 s of real time).
  void take_turn() const {
    std::unique_lock lock(mutex_);
    if (released_ || !running_) return;
    changed_.wait_for(lock, 10s, [&] { return waiting_ || !running_ || released_; });
    if (!waiting_) return;
    turn_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return (waiting_ && !turn_) || !running_ || released_; });
  }
  void set_running(bool running) const {
    std::lock_guard lock(mutex_);
    running_ = running;
    changed_.notify_all();
  }
  void release() const {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  vesk_test::FakeClock* time_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool running_ = false;
  mutable bool waiting_ = false;
  mutable bool turn_ = false;
  mutable bool released_ = false;
};

// The HID context, telling the clock when a sensor thread runs.
class TurnTakingContext final : public backend::TransportContext {
 public:
  TurnTakingContext(std::unique_ptr<backend::TransportContext> inner, const TurnTakingClock& clock)
      : inner_(std::move(inner)), clock_(clock) {}
  wire::SensorTransport transport() const override { return inner_->transport(); }
  wire::Result<std::vector<backend::SensorId>> scan_devices() override { return inner_->scan_devices(); }
  wire::Result<backend::SensorHandlerBody> start_sensor_handler(backend::SensorId sensor) override {
    auto body = inner_->start_sensor_handler(std::move(sensor));
    if (!body) return body;
    clock_.set_running(true);
    return backend::make_sensor_handler(
        [b = std::move(*body), &clock = clock_](auto commands, auto responses, auto events) mutable {
          b->run(std::move(commands), std::move(responses), std::move(events));
          clock.set_running(false);
        });
  }
  wire::Result<void> set_scanning(bool on) override { return inner_->set_scanning(on); }
  bool scanning() const override { return inner_->scanning(); }

 private:
  std::unique_ptr<backend::TransportContext> inner_;
  const TurnTakingClock& clock_;
};

// What a client saw of the held sensor in a minute, and when the sensor took an INIT.
struct HeldMinute {
  std::size_t listed_ids = 0;  // in DevicesInfo answers
  std::vector<wire::DeviceInfo> listings;
  std::vector<util::Duration> opens;  // from the start
  std::vector<util::Duration> opens_plugged_again;
  std::vector<std::string> errors;
};

// What happens in the minute besides the service's scans, which come every second.
struct HeldScenario {
  std::optional<util::Duration> close_every;  // a client's CloseDevices
  std::optional<util::Duration> unplugged_at;  // plugged in again 2 s later
};
constexpr util::Duration kUnpluggedFor = 2s;

HeldMinute a_minute_beside_a_hung_sensor(HeldScenario scenario) {
  vesk_test::FakeHidLibrary library;
  TurnTakingClock sensor_clock;
  vesk_test::LogCapture logs(Level::Error);
  vesk_test::BackendHarness h(
      vesk_test::all_transports(),
      backend::TransportMaker{&backend::VeskSettings::use_usbhid,
                           [&](const device_sync::UsbSofBarrier&) -> wire::Result<std::unique_ptr<backend::TransportContext>> {
                             VESK_TRY_BIND(auto made, sensors::zerezedi::usbhid::HidContext::create(library, sensor_clock));
                             return std::unique_ptr<backend::TransportContext>(
                                 std::make_unique<TurnTakingContext>(std::move(made), sensor_clock));
                           }});
  sensor_clock.follow(h.clock);
  sim::ZrSimulator simulator(h.clock, sim::ZrSimulatorConfig::of_type("ZRX-GP", {0}));
  simulator.set_hung(true);
  library.add_device(vesk_test::FakeHidLibrary::ze_rezedi_info(kHeldPath),
                     std::make_shared<sim::ZrSimulatorPeer>(simulator, h.clock));
  sim::ZrSimulator plugged_again(h.clock, sim::ZrSimulatorConfig::of_type("ZRX-GP", {0}));
  plugged_again.set_hung(true);

  const auto t0 = h.clock.now();
  std::vector<wire::ServerEvent> events;
  // What the minute gave, taken before the sensor thread is let go to end.
  std::vector<sim::ZrCommand> commands;
  std::vector<sim::ZrCommand> commands_plugged_again;
  HeldMinute minute;
  bool ended = false;
  auto next_scan = t0 + 1s;
  const auto never = t0 + 1h;
  const std::optional<util::Duration>& close_every = scenario.close_every;
  auto next_close = close_every ? t0 + *close_every : never;
  auto unplug_at = scenario.unplugged_at ? t0 + *scenario.unplugged_at : never;
  auto plug_at = never;
  const auto step = [&](int) {
    sensor_clock.take_turn();
    for (auto& e : h.take_events()) events.push_back(std::move(e));
    if (ended) return;
    const auto now = h.clock.now();
    if (now - t0 >= 60s) {
      ended = true;
      commands = simulator.commands();
      commands_plugged_again = plugged_again.commands();
      minute.errors = logs.messages(Level::Error);
      sensor_clock.release();
      h.close_commands();
      return;
    }
    if (now >= unplug_at) {
      simulator.unplug();
      library.remove_device(kHeldPath);
      unplug_at = never;
      plug_at = now + kUnpluggedFor;
    } else if (now >= plug_at) {
      library.add_device(vesk_test::FakeHidLibrary::ze_rezedi_info(kHeldPath),
                         std::make_shared<sim::ZrSimulatorPeer>(plugged_again, h.clock));
      plug_at = never;
    }
    if (close_every && now >= next_close) {
      h.send(backend::backend_command::ForwardToSensors{wire::Command{wire::command::CloseDevices{}}});
      next_close += *close_every;
    }
    if (now >= next_scan) {
      h.send(backend::backend_command::ConnectNewSensors{});
      next_scan += 1s;
    }
  };
  h.on_identity_wait(step);
  h.send(backend::backend_command::ClientConnected{});
  h.send(backend::backend_command::ConnectNewSensors{});
  EXPECT_EQ(h.run(step, 100000).error(), wire::VeskError::BackendFailed("receiving on a closed channel"));
  for (auto& e : h.take_events()) events.push_back(std::move(e));

  for (const auto& e : events) {
    const auto* ok = e.ok_event();
    if (ok == nullptr) continue;
    if (const auto* all = std::get_if<wire::event::DevicesInfo>(ok)) {
      minute.listed_ids += std::count(all->device_instance_id.begin(), all->device_instance_id.end(), kHeldInstance);
    } else if (const auto* info = std::get_if<wire::DeviceInfo>(ok); info && info->device_instance_id == kHeldInstance) {
      minute.listings.push_back(*info);
    }
  }
  const auto init = static_cast<std::uint8_t>(sensors::zerezedi::CommandCode::Init);
  for (const auto& c : commands) {
    if (c.code == init) minute.opens.push_back(c.at - t0);
  }
  for (const auto& c : commands_plugged_again) {
    if (c.code == init) minute.opens_plugged_again.push_back(c.at - t0);
  }
  return minute;
}

// Opened at 0 s and then after 4, 8, 16 and 32 s, each pause at least twice the one
// before; an Error for the first failure and no more within the minute, and never
// given up.
void expect_held_pace(const HeldMinute& minute) {
  EXPECT_GE(minute.opens.size(), 4U) << "at 0 s, and after 4, 8 and 16 s more";
  EXPECT_LE(minute.opens.size(), 5U) << "not every few seconds";
  util::Duration pause = kHeldFirstPause;
  for (std::size_t i = 1; i < minute.opens.size(); ++i, pause *= 2) {
    if (minute.opens[i] - minute.opens[i - 1] >= pause) continue;
    ADD_FAILURE() << "open " << i << " came " << ::testing::PrintToString(minute.opens[i] - minute.opens[i - 1])
                  << " after the one before";
    break;
  }
  EXPECT_LE(minute.errors.size(), 1U) << ::testing::PrintToString(minute.errors);
  for (const auto& e : minute.errors) EXPECT_EQ(e.find("Failed to connect"), std::string::npos) << e;
  ASSERT_FALSE(minute.listings.empty());
  for (const auto& listing : minute.listings) {
    EXPECT_TRUE(listing.error.has_value());
    EXPECT_FALSE(listing.sampling);
  }
}

// Listed once with its open error and kept listed, never given up and scanned anew.
TEST(HeldZeRezediSensor, AFirmwareThatNeverAnswersStaysListedAndIsOpenedEverMoreRarely) {
  const HeldMinute minute = a_minute_beside_a_hung_sensor({});
  EXPECT_EQ(minute.listed_ids, 1U) << "listed once, and never dropped and found again";
  EXPECT_EQ(minute.listings.size(), 1U);
  expect_held_pace(minute);
}

// A client closing the devices every 2 s ends the hold each time, and the next scan
// finds the sensor again: the device keeps its pace of opens and Errors, and every
// listing of it carries its error.
TEST(HeldZeRezediSensor, ClosedAndFoundAgainItKeepsItsPace) {
  const HeldMinute minute = a_minute_beside_a_hung_sensor({.close_every = 2s, .unplugged_at = std::nullopt});
  EXPECT_GE(minute.listed_ids, 2U) << "closed and listed again";
  expect_held_pace(minute);
}

// Unplugged 20 s on (its next open due 8 s later) and plugged in again, it is another
// device to the service: opened within a scan or two, not at the old pace.
TEST(HeldZeRezediSensor, PluggedInAgainItIsOpenedAtOnce) {
  const HeldMinute minute = a_minute_beside_a_hung_sensor({.close_every = std::nullopt, .unplugged_at = 20s});
  ASSERT_FALSE(minute.opens_plugged_again.empty());
  EXPECT_LE(minute.opens_plugged_again.front() - (20s + kUnpluggedFor), 2s)
      << ::testing::PrintToString(minute.opens_plugged_again);
  EXPECT_GE(minute.listed_ids, 2U) << "gone from the list and listed again";
  EXPECT_LE(minute.errors.size(), 2U) << "the first failure of each: " << ::testing::PrintToString(minute.errors);
}

}  // namespace
