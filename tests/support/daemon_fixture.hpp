#pragma once
// A test with the daemon binary on a free port and one client connected to
// it. The client is an optional member so that a test can drop it (gone
// without a close handshake) and connect again. Also what a byte stream the
// client consumes carried.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon_process.hpp"
#include "rpc_client.hpp"
#include "util/base64.hpp"
#include "wire_helpers.hpp"

namespace trovand::testing {

// The decoded chunks of a byte stream the client consumes, and its end with
// the error it was closed with, if any.
struct ReceivedBytes {
  std::vector<std::string> chunks;
  std::size_t byte_count = 0;
  bool ended = false;
  std::optional<FailureInfo> failure;

  // Files one message of the stream: an element's bytes, or the end (then
  // false). Other messages (grants) change nothing.
  bool take(const Message& message) {
    if (const auto* closed = std::get_if<msg::StreamClosed>(&message)) {
      ended = true;
      failure = closed->error;
      return false;
    }
    if (const auto* data = std::get_if<msg::StreamData>(&message)) {
      auto decoded = base64_decode(data->data.as_string());
      EXPECT_TRUE(decoded.ok());
      chunks.emplace_back(decoded->begin(), decoded->end());
      byte_count += chunks.back().size();
    }
    return true;
  }

  std::string bytes() const {
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    return all;
  }
};

class DaemonWithClient : public ::testing::Test {
 protected:
  // A daemon that does not start, or a client that cannot connect, throws
  // with the daemon's output (gtest fails the test and skips its body).
  void start_daemon_and_client(std::vector<std::pair<std::string, std::string>> env,
                               std::filesystem::path working_directory = {},
                               std::filesystem::path binary = daemon_binary()) {
    port_ = free_port();
    daemon_.emplace(start_daemon(port_, {}, std::move(env), std::move(working_directory), std::move(binary)));
    client_.emplace(wire::connect_or_explain(port_, *daemon_));
  }

  RpcClient& client() { return *client_; }
  DaemonProcess& daemon() { return *daemon_; }

  std::uint16_t port_ = 0;
  std::optional<DaemonProcess> daemon_;
  std::optional<RpcClient> client_;
};

}  // namespace trovand::testing
