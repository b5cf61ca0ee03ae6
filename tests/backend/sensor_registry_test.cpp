/*
 * Drives a sensor registry through its public calls and reads its lists back as instance ids, so
 * both content and order are compared. Active entries are watched from the far end of their
 * command channel, which shows whether the registry let go of them. Scans and holds take the
 * current instant as an argument, so each deadline is tested to the millisecond without waiting.
 */
#include "backend/sensor_registry.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::backend;
using namespace std::chrono_literals;

SensorId sensor(std::string id, std::string serial = "") {
  SensorId s;
  s.instance_id = std::move(id);
  s.serial_number = std::move(serial);
  return s;
}

std::vector<std::string> ids_of(const std::vector<SensorId>& sensors) {
  std::vector<std::string> ids;
  for (const auto& s : sensors) ids.push_back(s.instance_id);
  return ids;
}

std::vector<std::string> active_ids(const SensorRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& s : registry.active()) ids.push_back(s.sensor_id.instance_id);
  return ids;
}

// An entry over a channel whose far end the test keeps, to see it closed.
struct Thread {
  util::Receiver<SensorMessage> inbox;

  // Keeps the command receiver in inbox and hands the sender to the entry, so the channel lives
  // exactly as long as the entry does. An identity deadline of any value marks the entry as
  // unidentified.
  ActiveSensor entry(SensorId id, bool awaiting_identity = false) {
    auto [commands_tx, commands_rx] = util::channel<SensorMessage>();
    auto [responses_tx, responses_rx] = util::channel<SensorResponse>();
    inbox = std::move(commands_rx);
    ActiveSensor active{std::move(commands_tx), std::move(responses_rx), std::move(id), {}, 0, std::nullopt,
                        StartedBy::ConnectionPass};
    if (awaiting_identity) active.identity_deadline = util::Instant{};
    return active;
  }
  // Disconnected means the entry's sender is destroyed. error() is read without looking for a
  // message first, so use this only on a channel nothing was sent on.
  bool closed() { return inbox.try_recv().error() == util::TryRecvError::Disconnected; }
};

TEST(SensorRegistry, OneThreadPerInstanceIdAndRemovalsCloseTheirChannels) {
  SensorRegistry registry;
  Thread a, b, c, second_a;
  ASSERT_TRUE(registry.register_active(a.entry(sensor("a", "SN-a"))));
  ASSERT_TRUE(registry.register_active(b.entry(sensor("b", "SN-b"), true)));
  // c repeats the serial of a and is accepted, while the next line repeats the id and is refused:
  // the instance id is the key.
  ASSERT_TRUE(registry.register_active(c.entry(sensor("c", "SN-a"))));
  EXPECT_FALSE(registry.register_active(second_a.entry(sensor("a", "SN-a"))));
  EXPECT_TRUE(second_a.closed());  // the refused entry is released
  EXPECT_FALSE(a.closed());
  EXPECT_EQ(active_ids(registry), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(registry.listed_ids(), (std::vector<std::string>{"a", "c"}));  // b awaits its identity
  EXPECT_TRUE(registry.registrations_waiting());
  // Both a and c carry SN-a; the one registered first is found.
  EXPECT_EQ(registry.find_active_by_serial("SN-a")->sensor_id.instance_id, "a");
  EXPECT_EQ(registry.find_active("zz"), nullptr);

  registry.remove_active("a");
  EXPECT_TRUE(a.closed());
  EXPECT_EQ(active_ids(registry), (std::vector<std::string>{"b", "c"}));
  // This identity is built without the serial c was registered with, so removal goes by instance
  // id.
  const std::vector<SensorId> cleaned{sensor("c")};
  registry.remove_active(cleaned);
  EXPECT_TRUE(c.closed());
  registry.close_all();
  EXPECT_TRUE(b.closed());
  EXPECT_TRUE(registry.active().empty());
}

TEST(SensorRegistry, AScanReplacesTheVanishedAndSkipsWhatIsHeldBack) {
  vesk_test::FakeClock clock;
  const auto now = clock.now();
  SensorRegistry registry;
  registry.take_scan({sensor("a"), sensor("b"), sensor("c")}, now);
  EXPECT_EQ(ids_of(registry.visible()), (std::vector<std::string>{"a", "b", "c"}));

  registry.hold_back(sensor("d"), now + 1ms);
  registry.hold_back(sensor("e"), now);  // its deadline is not ahead
  registry.take_scan({sensor("c"), sensor("d"), sensor("e"), sensor("a")}, now);
  EXPECT_EQ(ids_of(registry.vanished()), std::vector<std::string>{"b"});
  // a and c keep their earlier order although the scan named c first; d is left out while held
  // back.
  EXPECT_EQ(ids_of(registry.visible()), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_TRUE(registry.held_back("d", now));
  EXPECT_FALSE(registry.held_back("d", now + 1ms));

  registry.take_scan({sensor("a")}, now);
  EXPECT_EQ(ids_of(registry.vanished()), (std::vector<std::string>{"c", "e"}));  // b's entry is replaced
  registry.forget_vanished("c");
  EXPECT_FALSE(registry.is_vanished("c"));
  EXPECT_TRUE(registry.is_vanished("e"));
  // a is still visible from the last scan, and one hide must be enough to remove it.
  registry.keep_visible(sensor("a"));
  registry.keep_visible(sensor("f"));
  registry.hide("a");
  EXPECT_EQ(ids_of(registry.visible()), std::vector<std::string>{"f"});
}

TEST(SensorRegistry, AHeldBackSerialCountsUpTo3000MsPastItsDeadline) {
  vesk_test::FakeClock clock;
  const auto now = clock.now();
  SensorRegistry registry;
  // The bound is inclusive: 3001 ms past the deadline no longer counts, 3000 ms still does.
  // Pruning uses the same bound, so x goes and y stays.
  registry.hold_back(sensor("x", "SN1"), now - 3001ms);
  registry.hold_back(sensor("y", "SN2"), now - 3000ms);
  EXPECT_FALSE(registry.holds_back_serial("SN1", now));
  EXPECT_TRUE(registry.holds_back_serial("SN2", now));
  registry.prune_pending(now);
  ASSERT_EQ(registry.pending().size(), 1u);
  EXPECT_EQ(registry.pending()[0].sensor_id.instance_id, "y");
}

}  // namespace
