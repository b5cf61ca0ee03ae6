// The client server's real accept loop on an ephemeral loopback port, with a throwaway
// certificate. Prints "PORT n" and "CA path", then serves until killed.
// A VeskVersion command is answered with a VeskVersion event to every client, and
// Info, Warn and Error records reach the clients as Log events.
//
// usage: websocket_test_server WORK_DIR HANDSHAKE_DEADLINE_MS [MAX_PENDING_HANDSHAKES]
#include <cstdio>
#include <fstream>
#include <thread>

#include "log/log.h"
#include "logger/client_log_sink.h"
#include "server/tls/cert_chain_provider.h"
#include "server/websocket_server/accept_loop.h"
#include "support/test_pki.h"
#include "wire/command.h"

namespace {

using namespace vesk_core;
using namespace vesk_core::server;
using namespace vesk_core::wire;

// Log records as lines on standard error, for the driver's report.
class StderrSink final : public logger::Sink {
 public:
  void write(const util::WallTime&, const logger::Record& record) override {
    fmt::print(stderr, "{} {}: {}\n", logger::level_name(record.level), record.target, record.message);
  }
};

tls::TlsSettings throwaway_identity(const std::filesystem::path& work_dir) {
  vesk_test::TestPki pki;
  const vesk_test::PemPair leaf = pki.issue("localhost");
  std::ofstream(work_dir / "ca.pem") << pki.ca().certificate;
  tls::TlsSettings settings;
  settings.local_host_name = "localhost";
  settings.identity = {leaf.private_key, leaf.certificate + pki.ca().certificate};
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s WORK_DIR HANDSHAKE_DEADLINE_MS [MAX_PENDING_HANDSHAKES]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path work_dir = argv[1];
  static tls::CertChainProvider provider(throwaway_identity(work_dir));

  auto [events, events_receiver] = util::channel<ServerEvent>();
  auto [commands, commands_receiver] = util::channel<Command>();
  logger::LoggerConfig log_config;
  log_config.sinks.push_back(std::make_shared<StderrSink>());
  log_config.sinks.push_back(std::make_shared<logger::ClientLogSink>(logger::share_event_sender(events)));
  logger::install(std::move(log_config));

  auto listener = platform::bind_loopback_listener("localhost", 0);
  if (!listener) {
    std::fprintf(stderr, "cannot listen: %s\n", listener.error().text().c_str());
    return 1;
  }
  std::printf("PORT %u\nCA %s\n", listener->local_address()->port(), (work_dir / "ca.pem").c_str());
  std::fflush(stdout);

  std::thread([events = events, receiver = std::move(commands_receiver)]() mutable {
    while (auto command = receiver.recv()) {
      if (std::holds_alternative<command::VeskVersion>(*command)) {
        (void)events.send(ServerEvent::ok(event::VeskVersion{"1.5.1"}));
      }
    }
  }).detach();

  auto options = std::make_shared<websocket_server::AcceptOptions>(websocket_server::default_accept_options());
  options->build_tls_config = [] { return provider.build_tls_config(); };
  options->handshake.deadline = std::chrono::milliseconds(std::stoi(argv[2]));
  if (argc == 4) options->max_pending_handshakes = std::stoul(argv[3]);
  websocket_server::ServerState state;
  websocket_server::accept_connections(std::move(events_receiver), state, *listener,
                                       commands, options);
  return 1;
}
