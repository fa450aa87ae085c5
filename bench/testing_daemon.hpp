#pragma once
// The testing daemon (the daemon with the test service) on a free loopback
// port, and a session with it, for benchmarks that measure calls and streams
// through it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "daemon_process.hpp"
#include "rpc/protocol.hpp"
#include "client/sync_websocket.hpp"
#include "test_service_name.hpp"
#include "util/uid.hpp"

namespace trovand::bench {

struct TestingDaemon {
  std::uint16_t port = testing::free_port();
  testing::DaemonProcess process;

  TestingDaemon() : process(spawn(port)) {}

  static testing::DaemonProcess spawn(std::uint16_t port) {
    testing::DaemonOptions options;
    options.binary = testing::testing_daemon_binary();
    options.args = {"--port", std::to_string(port), "--instance", std::string(testing::kTestInstance)};
    auto process = testing::DaemonProcess::spawn(std::move(options));
    if (!testing::wait_until_listening(port)) throw std::runtime_error("daemon did not listen\n" + process.transcript());
    return process;
  }

  // Ends the daemon; false (after showing its output) when it did not end cleanly.
  bool stop() {
    process.close_stdin();
    const auto exit = process.wait_exit(std::chrono::milliseconds(30000));
    if (exit && *exit == testing::ExitStatus::exited(0)) return true;
    std::fprintf(stderr, "the daemon did not end cleanly:\n%s\n", process.transcript().c_str());
    return false;
  }
};

// A WebSocket to the testing daemon with this client's route announced.
struct TestingSession {
  Uid client = Uid::fresh();
  Uid daemon = *Uid::parse(testing::kTestInstance);
  client::SyncWebSocket ws;

  explicit TestingSession(std::uint16_t port) : ws(client::SyncWebSocket::connect(port)) {
    ws.send_text(rpc::write_transport(rpc::RouteOpened{client}));
  }
  // A message from this client to the daemon, as it travels.
  std::string text(const rpc::RpcMessage& message) const {
    return rpc::write_transport(rpc::make_envelope(client, daemon, message));
  }
  void send(const rpc::RpcMessage& message) { ws.send_text(text(message)); }
};

}  // namespace trovand::bench
