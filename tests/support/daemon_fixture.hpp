#pragma once
// A test with the daemon binary on a free port and one client connected to
// it. The client is an optional member so that a test can drop it (gone
// without a close handshake) and connect again.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_process.hpp"
#include "rpc_client.hpp"
#include "wire_helpers.hpp"

namespace trovand::testing {

class DaemonWithClient : public ::testing::Test {
 protected:
  // A daemon that does not start throws with its output; a client that
  // cannot connect fails the test with the daemon's output.
  void start_daemon_and_client(std::vector<std::pair<std::string, std::string>> env,
                               std::filesystem::path working_directory = {},
                               std::filesystem::path binary = daemon_binary()) {
    port_ = free_port();
    daemon_.emplace(start_daemon(port_, {}, std::move(env), std::move(working_directory), std::move(binary)));
    try {
      client_.emplace(RpcClient::connect(port_));
    } catch (const std::exception& e) {
      FAIL() << e.what() << "\n" << daemon_->transcript();
    }
  }

  RpcClient& client() { return *client_; }
  DaemonProcess& daemon() { return *daemon_; }

  std::uint16_t port_ = 0;
  std::optional<DaemonProcess> daemon_;
  std::optional<RpcClient> client_;
};

}  // namespace trovand::testing
