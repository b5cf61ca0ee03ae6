/*
 * Checks how log records become events for clients: a record written to the sink comes out of the
 * channel as a Log event whose fields are text, records below Info are dropped, and a receiver
 * that is gone causes no further logging. Channel ties a sink to its receiver, and events() drains
 * what was sent so far. The last test goes through the process-wide logger, so that a record made
 * by the sink itself would be counted too.
 */
#include "logger/client_log_sink.h"

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/drain.h"

namespace {

using namespace std::chrono;
using vesk_core::logger::ClientLogSink;
using vesk_core::logger::Level;
using vesk_core::logger::Record;
using vesk_core::wire::ServerEvent;
using vesk_core::wire::event::Log;

// 09:00:00.007 UTC at an offset of one hour, hence 10:00:00.007+01:00 in the expected events.
const vesk_core::util::WallTime kNow{sys_days{2024y / 3 / 5} + hours(9) + milliseconds(7),
                                     hours(1)};

struct Channel {
  Channel() {
    auto [tx, rx] = vesk_core::util::channel<ServerEvent>();
    sink = std::make_shared<ClientLogSink>(vesk_core::logger::share_event_sender(tx));
    receiver = std::move(rx);
  }
  std::vector<ServerEvent> events() { return vesk_test::drain(receiver); }
  std::shared_ptr<ClientLogSink> sink;
  vesk_core::util::Receiver<ServerEvent> receiver;
};

TEST(ClientLogSink, InfoAndAboveBecomeLogEvents) {
  Channel channel;
  channel.sink->write(kNow, Record{Level::Info, "vesk_core::backend", "src/backend/backend.cpp", 12, "up"});
  channel.sink->write(kNow, Record{Level::Warn, "vesk_core::backend", nullptr, std::nullopt, "no file"});
  channel.sink->write(kNow, Record{Level::Error, "", "f.cpp", 0, "bad"});
  EXPECT_EQ(channel.events(),
            (std::vector<ServerEvent>{
                ServerEvent::ok(Log{"2024-03-05T10:00:00.007+01:00", "INFO", "src/backend/backend.cpp",
                                    "12", "up"}),
                ServerEvent::ok(Log{"2024-03-05T10:00:00.007+01:00", "WARN", "<NoFile>", "0",
                                    "no file"}),
                ServerEvent::ok(Log{"2024-03-05T10:00:00.007+01:00", "ERROR", "f.cpp", "0", "bad"}),
            }));
}

TEST(ClientLogSink, DebugAndTraceNeverReachClients) {
  Channel channel;
  channel.sink->write(kNow, Record{Level::Debug, "m", "f", 1, "d"});
  channel.sink->write(kNow, Record{Level::Trace, "m", "f", 1, "t"});
  EXPECT_TRUE(channel.events().empty());
}

// Records a closed channel never turns into more records.
class CountingSink final : public vesk_core::logger::Sink {
 public:
  void write(const vesk_core::util::WallTime&, const Record&) override { ++writes; }
  int writes = 0;
};

TEST(ClientLogSink, AClosedChannelDropsEventsSilently) {
  // The receiver is moved into an inner scope and dies there, so the channel is closed before the
  // first record.
  auto [tx, rx] = vesk_core::util::channel<ServerEvent>();
  { auto gone = std::move(rx); }
  auto previous = vesk_core::logger::current_config();
  auto counter = std::make_shared<CountingSink>();
  vesk_core::logger::LoggerConfig config;
  config.sinks = {std::make_shared<ClientLogSink>(vesk_core::logger::share_event_sender(tx)),
                  counter};
  vesk_core::logger::install(config);
  constexpr std::string_view log_target = "vesk_core::tests::client_log_sink";
  VLOG_INFO("one");
  VLOG_ERROR("two");
  vesk_core::logger::install(previous);
  // One write for each record logged above; a third would come from the failed send.
  EXPECT_EQ(counter->writes, 2);
}

}  // namespace
