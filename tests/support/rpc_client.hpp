#pragma once
// A protocol-level client for end-to-end tests and benchmarks: envelopes
// addressed to the daemon, calls with fresh request ids, stream credit and
// stream elements, on top of WsClient. Messages that a test is not waiting
// for are kept, in order, for a later wait.

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "rpc/protocol.hpp"
#include "util/uid.hpp"
#include "ws_client.hpp"

namespace trovand::testing {

// The answer to one call.
struct CallOutcome {
  bool ok = false;
  json::Value result;        // call_result
  std::string result_text;   // call_result: the result's JSON exactly as the daemon wrote it
  rpc::FailureInfo failure;  // call_failure

  std::string request_error() const { return failure.request_error.value_or(""); }
};

class RpcClient {
 public:
  // Connects and announces the client's route with an "opened" message.
  static RpcClient connect(std::uint16_t port, std::string daemon_uid = "e2e-instance", WsConnectOptions options = {});

  const Uid& address() const { return address_; }
  WsClient& socket() { return ws_; }

  // Sends an RPC message from `origin` (this client's address by default).
  void send(const rpc::RpcMessage& message, std::optional<Uid> origin = std::nullopt);
  // Starts a call and returns its fresh request id.
  Uid call(std::string_view service, std::string_view method, json::Object args = {},
           std::optional<Uid> origin = std::nullopt);
  // Starts a call and waits for its answer.
  CallOutcome call_and_wait(std::string_view service, std::string_view method, json::Object args = {},
                            WsDuration timeout = kWsLimit);
  void cancel(const Uid& request_id);
  void grant(const Uid& stream_id, std::uint32_t count);
  void send_element(const Uid& stream_id, json::Value data);
  void close_stream(const Uid& stream_id, std::optional<rpc::FailureInfo> error = std::nullopt);
  void close_route(const Uid& route);

  // The next message addressed to us for which `wanted` holds; others are
  // kept for later. nullopt when none came in time (or the socket ended).
  std::optional<rpc::RpcMessage> wait_for(const std::function<bool(const rpc::RpcMessage&)>& wanted,
                                          WsDuration timeout = kWsLimit);
  // The answer to `request_id`.
  std::optional<CallOutcome> wait_answer(const Uid& request_id, WsDuration timeout = kWsLimit);
  // The next stream_data, stream_closed or stream_next of `stream_id`.
  std::optional<rpc::RpcMessage> wait_stream(const Uid& stream_id, WsDuration timeout = kWsLimit);
  // Every message that arrives within `window` (kept ones first).
  std::vector<rpc::RpcMessage> drain(WsDuration window);

 private:
  // A message with the payload text it was read from: the parsed form
  // loses the order and spelling of what the daemon wrote.
  struct Received {
    rpc::RpcMessage message;
    std::string payload;
  };

  RpcClient(WsClient ws, Uid address, Uid daemon);
  std::optional<Received> read_one(WsDuration timeout);
  std::optional<Received> wait_received(const std::function<bool(const rpc::RpcMessage&)>& wanted,
                                        WsDuration timeout);

  WsClient ws_;
  Uid address_;
  Uid daemon_;
  std::deque<Received> kept_;
};

// Argument helpers.
json::Value stream_id_value(const Uid& id);

}  // namespace trovand::testing
