#pragma once
// A protocol-level client for end-to-end tests: envelopes addressed to the
// daemon, calls with fresh request ids, stream credit and stream elements,
// written and read by the client library's wire module on top of WsClient.
// Unlike the library's Connection it keeps no state of calls or streams, so
// a test can send what a well-behaved client would not (a repeated request
// id, data on a stream nobody granted). Messages that a test is not waiting
// for are kept, in order, for a later wait.

#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "client/wire.hpp"
#include "util/json.hpp"
#include "util/uid.hpp"
#include "ws_client.hpp"

namespace trovand::client {
// Failures in gtest's messages.
void PrintTo(const FailureInfo& failure, std::ostream* out);
}  // namespace trovand::client

namespace trovand::testing {

// What the daemon sends: msg::CallResult, msg::CallFailure, msg::StreamData,
// msg::StreamClosed, msg::StreamNext (anything else is msg::Other).
namespace msg = client::wire;
using Message = client::wire::Incoming;
using client::FailureInfo;

// The answer to one call.
struct CallOutcome {
  bool ok = false;
  json::Value result;        // call_result
  std::string result_text;   // call_result: the result's JSON exactly as the daemon wrote it
  FailureInfo failure;       // call_failure

  std::string request_error() const { return failure.request_error.value_or(""); }
};

class RpcClient {
 public:
  // Connects and announces the client's route with an "opened" message.
  static RpcClient connect(std::uint16_t port, std::string daemon_uid = "e2e-instance", WsConnectOptions options = {});

  const Uid& address() const { return address_; }
  WsClient& socket() { return ws_; }

  // Sends the JSON text of one RPC message in an envelope from `origin`
  // (this client's address by default).
  void send_payload(std::string_view payload, std::optional<Uid> origin = std::nullopt);
  // Starts a call and returns its fresh request id.
  Uid call(std::string_view service, std::string_view method, json::Object args = {},
           std::optional<Uid> origin = std::nullopt);
  // Starts a call under the given request id.
  void call_with_id(const Uid& request_id, std::string_view service, std::string_view method, json::Object args = {},
                    std::optional<Uid> origin = std::nullopt);
  // Starts a call and waits for its answer.
  CallOutcome call_and_wait(std::string_view service, std::string_view method, json::Object args = {},
                            WsDuration timeout = kWsLimit);
  void cancel(const Uid& request_id);
  void grant(const Uid& stream_id, std::uint32_t count, std::optional<Uid> origin = std::nullopt);
  void send_element(const Uid& stream_id, const json::Value& data, std::optional<Uid> origin = std::nullopt);
  void close_stream(const Uid& stream_id, std::optional<FailureInfo> error = std::nullopt);
  void close_route(const Uid& route);

  // The next message addressed to us for which `wanted` holds; others are
  // kept for later. nullopt when none came in time (or the socket ended).
  std::optional<Message> wait_for(const std::function<bool(const Message&)>& wanted, WsDuration timeout = kWsLimit);
  // The answer to `request_id`.
  std::optional<CallOutcome> wait_answer(const Uid& request_id, WsDuration timeout = kWsLimit);
  // The next stream_data, stream_closed or stream_next of `stream_id`.
  std::optional<Message> wait_stream(const Uid& stream_id, WsDuration timeout = kWsLimit);
  // Every message that arrives within `window` (kept ones first).
  std::vector<Message> drain(WsDuration window);

 private:
  // A message with the text it was read from: the parsed form loses the
  // order and spelling of what the daemon wrote.
  struct Received {
    Message message;
    std::string text;
  };

  RpcClient(WsClient ws, Uid address, Uid daemon);
  std::optional<Received> read_one(WsDuration timeout);
  std::optional<Received> wait_received(const std::function<bool(const Message&)>& wanted, WsDuration timeout);

  WsClient ws_;
  Uid address_;
  Uid daemon_;
  std::deque<Received> kept_;
};

// Argument helpers.
json::Value stream_id_value(const Uid& id);

}  // namespace trovand::testing
