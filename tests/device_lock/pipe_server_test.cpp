#include "device_lock/pipe_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "device_lock/pipe_client.h"
#include "support/fake_clock.h"
#include "util/utf16.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk_core;
using namespace vesk_core::device_lock;

class PipeServerTest : public ::testing::Test {
 protected:
  PipeServerTest() : server_(std::make_shared<platform::EventFd>(std::move(*platform::EventFd::create())), clock_) {
    server_.handle_request(PipeRequest{path_, true, nullptr});
  }

  void serve(int passes) {
    for (int i = 0; i < passes; ++i) ASSERT_TRUE(server_.handle_pipe_event());
  }
  platform::UniqueFd connect() {
    auto pipe = vesk_test::connect_device_pipe(path_);
    EXPECT_TRUE(pipe);
    return pipe ? std::move(*pipe) : platform::UniqueFd();
  }
  static void send_request(const platform::UniqueFd& pipe) {
    const auto bytes = vesk_test::utf16("RequestLock");
    ASSERT_EQ(::send(pipe.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  static std::optional<std::string> answer(const platform::UniqueFd& pipe) {
    auto bytes = platform::receive_message(pipe, 2s);
    if (!bytes) return std::nullopt;
    return util::utf16le_to_utf8_lossy(*bytes);
  }
  // The server has closed its end: the client reads the end of the stream.
  static bool dropped(const platform::UniqueFd& pipe) {
    char byte;
    return ::recv(pipe.get(), &byte, 1, MSG_DONTWAIT) == 0;
  }

  vesk_test::FakeClock clock_;
  PipeServer server_;
  std::string path_ = vesk_test::test_device_path("silent-clients");
};

TEST_F(PipeServerTest, SilentClientsAreDroppedSoThePipeStaysAnswerable) {
  std::vector<platform::UniqueFd> clients;
  for (std::size_t i = 0; i < kMaxPipeClients; ++i) clients.push_back(connect());
  serve(static_cast<int>(kMaxPipeClients));  // one accept a pass

  // One of them talks before its deadline and is answered; its deadline starts anew.
  clock_.advance(kSilentClientDeadline - 500ms);
  send_request(clients[0]);
  serve(1);
  EXPECT_EQ(answer(clients[0]), "false");

  // Every place is taken: a further client waits in the listen queue...
  const platform::UniqueFd late = connect();
  send_request(late);
  // ...until the silent ones pass their deadline and are dropped.
  clock_.advance(600ms);
  serve(3);  // drop, accept, answer
  EXPECT_EQ(answer(late), "false");
  for (std::size_t i = 1; i < clients.size(); ++i) EXPECT_TRUE(dropped(clients[i])) << i;

  // The one that talked is still served.
  EXPECT_FALSE(dropped(clients[0]));
  send_request(clients[0]);
  serve(1);
  EXPECT_EQ(answer(clients[0]), "false");
}

}  // namespace
