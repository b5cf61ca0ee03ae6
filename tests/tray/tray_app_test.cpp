/*
 * Feeds hand-made loop events to the tray's event handler and checks what comes out: icon calls,
 * log records, commands and the control flow. Menu clicks go in through one channel and commands
 * come out through another, while the fake icons write to a single shared Calls list and a fake
 * clock takes the place of waiting. The control flow lives in the fixture and is handed to the
 * handler again with each event, so a scheduled exit carries over from one event to the next. The
 * icon is created on Started, so a test that expects icon calls has to send that event first.
 */
#include <gtest/gtest.h>

#include "server/command_handler/command_handler.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "tray/icons.h"
#include "tray/tray_app.h"
#include "wire/command.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using logger::Level;
using platform::ControlFlow;
using platform::LoopEvent;

// kPortsText spells these numbers out in this order, so the two have to change together.
constexpr std::array<std::uint16_t, 2> kPorts{65495, 60243};

// Everything done to the tray icons, as text: "create <tooltip> idle", "icon error",
// "tooltip <text>", "dropped".
struct Calls {
  std::vector<std::string> lines;
};

// Compares whole decoded images, so it can only tell the states apart while the two PNGs differ,
// which the TrayIcons test checks. An image that matches neither shows up as "unknown" in the
// compared lines.
std::string image_name(const platform::IconImage& image) {
  if (image == tray::load_icon(tray::kIdleIconPng)) return "idle";
  if (image == tray::load_icon(tray::kErrorIconPng)) return "error";
  return "unknown";
}

class FakeIcon final : public platform::TrayIcon {
 public:
  explicit FakeIcon(Calls& calls) : calls_(calls) {}
  // Makes the icon's removal visible as a call like the others. The Calls object must therefore
  // outlive the icon.
  ~FakeIcon() override { calls_.lines.push_back("dropped"); }
  util::Expected<void, std::string> set_icon(const platform::IconImage& image) override {
    calls_.lines.push_back("icon " + image_name(image));
    return {};
  }
  util::Expected<void, std::string> set_tooltip(std::string_view text) override {
    calls_.lines.push_back("tooltip " + std::string(text));
    return {};
  }

 private:
  Calls& calls_;
};

class FakeIconFactory final : public platform::TrayIconFactory {
 public:
  explicit FakeIconFactory(Calls& calls) : calls_(calls) {}
  platform::TrayMenu menu;
  util::Expected<std::unique_ptr<platform::TrayIcon>, std::string> create_tray_icon(
      const platform::TrayMenu& m, std::string_view tooltip, const platform::IconImage& image) override {
    // Kept as a copy, since the test looks at the menu after this call has returned.
    menu = m;
    calls_.lines.push_back("create " + std::string(tooltip) + " " + image_name(image));
    return std::unique_ptr<platform::TrayIcon>(std::make_unique<FakeIcon>(calls_));
  }

 private:
  Calls& calls_;
};

class Tray : public ::testing::Test {
 protected:
  Tray() { fresh_app(); }

  // A tray as started: no problem known, no icon yet.
  void fresh_app() {
    // The time of the last DeviceInUse record is kept outside the TrayApp, so a new app alone
    // would not forget it. In ErrorStates the third case logs that text and the fourth expects it
    // logged again with the clock unmoved; without this reset the fourth would fail.
    tray::testing::reset_device_in_use_logged_at();
    auto [commands_tx, commands_rx] = util::channel<wire::Command>();
    // Holding the receiving end plays the part of a running command handler.
    // ExitWithoutACommandHandlerStillEnds lets go of it to get the opposite.
    commands_ = std::move(commands_rx);
    auto [menu_tx, menu_rx] = util::channel<platform::MenuId>();
    menu_tx_ = std::move(menu_tx);
    menu_rx_ = std::move(menu_rx);
    tray::TrayEnvironment environment;
    environment.icons = &factory_;
    environment.save_diagnostics = [this] { ++reports_; };
    environment.clock = &clock_;
    environment.server = {"localhost", kPorts};
    app_ = tray::make_tray_app(std::move(commands_tx), menu_rx_, std::move(environment));
  }

  ControlFlow handle(const LoopEvent& event) {
    // flow_ is passed in as well as changed: an event that decides nothing new leaves the earlier
    // deadline or exit code standing.
    tray::handle_tray_event(app_, event, flow_);
    return flow_;
  }
  ControlFlow user(UiEvent event) { return handle(LoopEvent::User(event)); }
  // The id is queued first, then the event tells the handler to look. The event itself carries no
  // id.
  ControlFlow click(const platform::MenuId& id) {
    (void)menu_tx_.send(id);
    return handle(LoopEvent::MenuActivity());
  }
  // Empties the queue while counting, so a second call sees only what was sent since. Commands of
  // other kinds are taken off too, uncounted.
  int exit_commands() {
    int n = 0;
    while (auto command = commands_.try_recv()) n += std::holds_alternative<wire::command::VeskExit>(*command);
    return n;
  }

  // Declared before app_ and therefore destroyed after it: an icon the app still owns writes
  // "dropped" here on its way out. The factory and the clock, which the app reaches by pointer,
  // come before it for the same reason.
  Calls calls_;
  FakeIconFactory factory_{calls_};
  vesk_test::FakeClock clock_;
  vesk_test::LogCapture log_;
  util::Receiver<wire::Command> commands_;
  util::Sender<platform::MenuId> menu_tx_;
  util::Receiver<platform::MenuId> menu_rx_;
  tray::TrayApp app_;
  ControlFlow flow_;
  int reports_ = 0;
};

const std::string kPortsText = "Qo Zizurada: all required ports are in use. 65495, 60243";
const std::string kDeviceInUseText = "One or more devices are in use by another application";

TEST_F(Tray, StartsIdleWithItsMenu) {
  EXPECT_EQ(handle(LoopEvent::Started()).kind(), ControlFlow::Kind::Wait);
  EXPECT_EQ(calls_.lines, std::vector<std::string>{"create Qo Zizurada idle"});
  std::vector<std::string> items;
  for (const auto& item : factory_.menu.items) items.push_back(item.text);
  EXPECT_EQ(items, (std::vector<std::string>{"About Qo Zizurada", "", "Save Diagnostics...", "", "Exit"}));
  EXPECT_EQ(factory_.menu.about.name, "Qo Zizurada");
  EXPECT_EQ(factory_.menu.about.version, "1.5.1");
  EXPECT_EQ(factory_.menu.about.short_version, "556f692");
  EXPECT_EQ(image_name(factory_.menu.about.logo), "idle");
}

// Each case runs its steps on one app, so a step depends on the problems left by those before it.
// Showing and logging are checked apart: a problem hidden behind a more serious one is logged
// without touching the icon, and one that comes back into view changes the icon without being
// logged again.
TEST_F(Tray, ErrorStates) {
  struct Step {
    UiEvent event;
    // Compared exactly, so an empty list means that the icon was not touched at all, not even set
    // to the same state again.
    std::vector<std::string> calls;   // made by this event
    std::vector<std::string> logged;  // at Info, by this event
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string driver = "Qo Zizurada requires the Tindrake driver to be installed";
  const std::string dns = "Qo Zizurada DNS lookup failed for localhost";
  const std::string other = "Qo Zizurada has encountered an error";
  const std::vector<Case> cases{
      {"resolved for another kind changes nothing",
       {{UiEvent::HandlerError(UiErrorKind::TindrakeDriverRequired), {"icon error", "tooltip " + driver}, {driver}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::DeviceInUse), {}, {}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::TindrakeDriverRequired), {"icon idle", "tooltip Qo Zizurada"}, {}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::TindrakeDriverRequired), {}, {}}}},
      {"a lesser problem is logged and waits behind the one shown, until that is resolved",
       {{UiEvent::HandlerError(UiErrorKind::DNSLookup), {"icon error", "tooltip " + dns}, {dns}},
        {UiEvent::HandlerError(UiErrorKind::Other), {}, {other}},
        {UiEvent::HandlerInit(), {}, {}},
        {UiEvent::HandlerTick(), {}, {}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::DNSLookup), {"icon error", "tooltip " + other}, {}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::Other), {"icon idle", "tooltip Qo Zizurada"}, {}}}},
      {"no port served stays shown while a device in use comes and goes",
       {{UiEvent::HandlerError(UiErrorKind::PortsInUse), {"icon error", "tooltip " + kPortsText}, {kPortsText}},
        {UiEvent::HandlerError(UiErrorKind::DeviceInUse), {}, {kDeviceInUseText}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::DeviceInUse), {}, {}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::TindrakeDriverRequired), {}, {}}}},
      {"a more serious problem replaces the one shown, which comes back after it",
       {{UiEvent::HandlerError(UiErrorKind::DeviceInUse), {"icon error", "tooltip " + kDeviceInUseText}, {kDeviceInUseText}},
        {UiEvent::HandlerError(UiErrorKind::TindrakeDriverRequired), {"icon error", "tooltip " + driver}, {driver}},
        // Within the DeviceInUse text's interval: not logged again.
        {UiEvent::HandlerError(UiErrorKind::DeviceInUse), {}, {}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::TindrakeDriverRequired), {"icon error", "tooltip " + kDeviceInUseText}, {}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::DeviceInUse), {"icon idle", "tooltip Qo Zizurada"}, {}},
        {UiEvent::HandlerErrorResolved(UiErrorKind::DeviceInUse), {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_app();
    handle(LoopEvent::Started());
    for (const Step& step : c.steps) {
      // Drops what fresh_app(), Started or the previous step left behind, so the comparison covers
      // this one event.
      calls_.lines.clear();
      log_.clear();
      user(step.event);
      EXPECT_EQ(calls_.lines, step.calls) << fmt::format("{}", util::dbg(step.event));
      EXPECT_EQ(log_.messages(Level::Info), step.logged) << fmt::format("{}", util::dbg(step.event));
    }
  }
}

// The problem is logged when it is reported, not when it is shown: one record in all, although the
// icon appears later. The icon is still created idle and switched to the error right after.
TEST_F(Tray, ErrorBeforeTheIconIsShownOnceItExists) {
  user(UiEvent::HandlerError(UiErrorKind::PortsInUse));
  EXPECT_TRUE(calls_.lines.empty());
  handle(LoopEvent::Started());
  EXPECT_EQ(calls_.lines, (std::vector<std::string>{"create Qo Zizurada idle", "icon error", "tooltip " + kPortsText}));
  EXPECT_EQ(log_.messages(Level::Info), std::vector<std::string>{kPortsText});
}

TEST_F(Tray, DeviceInUseIsLoggedOnceWhileItKeepsComing) {
  handle(LoopEvent::Started());
  std::vector<bool> logged;
  // Every 2 s for 10 s, a pause of 6 s, then once more.
  for (int i = 0; i < 6; ++i) {
    // Only the log is cleared. The icon calls pile up over the whole test for the count of
    // tooltips at its end.
    log_.clear();
    user(UiEvent::HandlerError(UiErrorKind::DeviceInUse));
    logged.push_back(!log_.messages(Level::Info).empty());
    clock_.advance(2s);
  }
  // The sixth report came at 10 s and the loop then moved the clock to 12 s. Another 4 s make the
  // pause 6 s and put the seventh report at 16 s.
  clock_.advance(4s);
  log_.clear();
  user(UiEvent::HandlerError(UiErrorKind::DeviceInUse));
  logged.push_back(log_.contains(Level::Info, "One or more devices are in use by another application"));
  EXPECT_EQ(logged, (std::vector<bool>{true, false, false, false, false, false, true}));
  // The tooltip follows every time.
  EXPECT_EQ(std::count(calls_.lines.begin(), calls_.lines.end(),
                       "tooltip One or more devices are in use by another application"),
            7);
}

TEST_F(Tray, ExitClickedTwiceSendsVeskExitOnceAndEndsAtTheFirstDeadline) {
  handle(LoopEvent::Started());
  const util::Instant first = clock_.now();
  ControlFlow flow = click(tray::kExitItem);
  EXPECT_EQ(flow.kind(), ControlFlow::Kind::WaitUntil);
  EXPECT_EQ(flow.deadline(), first + tray::kExitDelay);
  // Moves the clock so that a deadline counted anew from the second click would come out 200 ms
  // later and be noticed.
  clock_.advance(200ms);
  flow = click(tray::kExitItem);
  EXPECT_EQ(flow.deadline(), first + tray::kExitDelay);
  EXPECT_EQ(exit_commands(), 1);
  EXPECT_EQ(log_.messages(Level::Info),
            (std::vector<std::string>{"Menu event id: exit", "Menu event exit app id: exit", "Menu event id: exit",
                                      "Menu event exit app id: exit"}));

  // 200 ms have passed since the first click, so this brings the clock to kExitDelay - 1 ms: the
  // last moment at which the loop must still wait. The 1 ms added below lands exactly on the
  // deadline.
  clock_.advance(tray::kExitDelay - 201ms);
  EXPECT_EQ(handle(LoopEvent::User(UiEvent::HandlerTick())).kind(), ControlFlow::Kind::WaitUntil);
  calls_.lines.clear();
  clock_.advance(1ms);
  flow = handle(LoopEvent::ResumeTimeReached());
  EXPECT_EQ(flow.kind(), ControlFlow::Kind::ExitWithCode);
  EXPECT_EQ(flow.exit_code(), 0);
  // The handler itself removes the icon when it ends the loop, while app_ is still alive.
  EXPECT_EQ(calls_.lines, std::vector<std::string>{"dropped"});
  EXPECT_TRUE(log_.contains(Level::Info, "Scheduled exit NOW."));

  // Final: later events change nothing.
  user(UiEvent::HandlerError(UiErrorKind::Other));
  // Reads flow_ because the local flow is a copy from before the last event.
  EXPECT_EQ(flow_.kind(), ControlFlow::Kind::ExitWithCode);
}

// The scheduled exit waits out the command handler's longest orderly end, so that a
// loaded machine's slow end still stops the sensors and logs its last record.
TEST(TrayExit, TheDeadlineOutlastsTheCommandHandlersOrderlyEnd) {
  EXPECT_GT(tray::kExitDelay, server::command_handler::kLongestExit);
}

TEST_F(Tray, HandlerExitEndsBeforeTheDeadline) {
  handle(LoopEvent::Started());
  click(tray::kExitItem);
  // The clock has not moved since the click, so the exit can only come from this event.
  const ControlFlow flow = user(UiEvent::HandlerExit());
  EXPECT_EQ(flow.kind(), ControlFlow::Kind::ExitWithCode);
  EXPECT_EQ(flow.exit_code(), 0);
}

TEST_F(Tray, ExitWithoutACommandHandlerStillEnds) {
  commands_ = {};  // the CommandHandler thread has ended
  handle(LoopEvent::Started());
  handle(LoopEvent::CloseRequested());
  EXPECT_TRUE(log_.contains(Level::Info, "Close requested. Exiting."));
  // No HandlerExit comes in this test, so the deadline alone has to end the loop. It was set at
  // the present clock time, and exactly kExitDelay reaches it.
  clock_.advance(tray::kExitDelay);
  EXPECT_EQ(handle(LoopEvent::ResumeTimeReached()).kind(), ControlFlow::Kind::ExitWithCode);
}

// Three clicks are queued at once and each event takes one, whatever its kind: MenuActivity takes
// the first save, HandlerTick the second, and the next MenuActivity takes About, which leaves the
// reports at 2.
TEST_F(Tray, OneClickPerEvent) {
  handle(LoopEvent::Started());
  (void)menu_tx_.send(tray::kSaveDiagnosticsItem);
  (void)menu_tx_.send(tray::kSaveDiagnosticsItem);
  (void)menu_tx_.send(tray::kAboutItem);
  handle(LoopEvent::MenuActivity());
  EXPECT_EQ(reports_, 1);
  handle(LoopEvent::User(UiEvent::HandlerTick()));
  EXPECT_EQ(reports_, 2);
  handle(LoopEvent::MenuActivity());
  EXPECT_EQ(reports_, 2);
  EXPECT_EQ(exit_commands(), 0);
  EXPECT_EQ(log_.messages(Level::Info).back(), "Menu event id: about");
}

TEST(TrayIcons, BothDecodeTo32By32Rgba) {
  for (auto png : {tray::kIdleIconPng, tray::kErrorIconPng}) {
    auto image = tray::decode_png(png);
    // Must stop the test on failure, as the image is dereferenced next.
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 32u);
    EXPECT_EQ(image->height, 32u);
    EXPECT_EQ(image->rgba.size(), 32u * 32u * 4u);
  }
  const auto idle = *tray::decode_png(tray::kIdleIconPng);
  const auto centre_left = [](const platform::IconImage& image) {
    // Rows are stored one after another at four bytes a pixel: (8 * 32 + 4) * 4 = 1040, and the
    // four bytes from there are red, green, blue and alpha.
    const std::size_t at = (8 * 32 + 4) * 4;  // row 8, column 4: plain background
    return std::vector<std::uint8_t>(image.rgba.begin() + at, image.rgba.begin() + at + 4);
  };
  EXPECT_EQ(centre_left(idle), (std::vector<std::uint8_t>{240, 77, 34, 255}));
  // image_name() relies on this: were the images equal, it would call the error icon "idle".
  EXPECT_NE(idle, *tray::decode_png(tray::kErrorIconPng));
  const std::uint8_t not_png[] = {1, 2, 3};
  // Input that is no PNG gives an error value, not an exception.
  EXPECT_FALSE(tray::decode_png(not_png));
}

}  // namespace
