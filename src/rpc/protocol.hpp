#pragma once
// The messages of a connection, at two levels.
//
// A `TransportMessage` is what one WebSocket text message holds: a route to a
// peer opened or closed, or an `Envelope` from one peer to another. An
// envelope's payload is the JSON text of one `RpcMessage` (a call, its result
// or failure, a cancellation, or one step of a stream) carried as a JSON
// string, so each level is read and written on its own: the socket reads the
// transport level and the executor reads the payload when it takes the
// envelope.
//
// Both levels are internally tagged by "type": the tag is written first and
// may stand anywhere when read. Identifiers are `Uid`s, checked when read.
// Failures of reading carry the JSON layer's texts with the position in the
// text, e.g. "missing field `address` at line 1 column 17".
//
// The variants of `RpcMessage` live in `rpc::msg`, apart from the
// `rpc::CallRequest` that the service registry dispatches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/json_any.hpp"
#include "util/json_codec.hpp"
#include "util/result.hpp"
#include "util/uid.hpp"
#include "util/uid_codec.hpp"

namespace trovand::rpc {

// What went wrong, by kind; the daemon itself sets only `request_error`.
struct FailureInfo {
  std::optional<std::string> authentication_error;
  std::optional<std::string> security_error;
  std::optional<std::string> request_error;  // an error's full text, causes included
  std::optional<std::string> transport_error;
  std::optional<std::string> producer_cancelled;

  static FailureInfo request(std::string text) {
    FailureInfo info;
    info.request_error = std::move(text);
    return info;
  }

  static constexpr auto json_record = json::record<FailureInfo>(
      "struct FailureInfo",
      json::field("authenticationError", &FailureInfo::authentication_error),
      json::field("securityError", &FailureInfo::security_error),
      json::field("requestError", &FailureInfo::request_error),
      json::field("transportError", &FailureInfo::transport_error),
      json::field("producerCancelled", &FailureInfo::producer_cancelled));

  friend bool operator==(const FailureInfo&, const FailureInfo&) = default;
};

// ---------------------------------------------------------------------------
// Transport level

struct RouteOpened {
  Uid address;

  static constexpr auto json_record = json::record<RouteOpened>(
      "struct variant TransportMessage::RouteOpened", json::field("address", &RouteOpened::address));
  friend bool operator==(const RouteOpened&, const RouteOpened&) = default;
};

struct RouteClosed {
  Uid address;

  static constexpr auto json_record = json::record<RouteClosed>(
      "struct variant TransportMessage::RouteClosed", json::field("address", &RouteClosed::address));
  friend bool operator==(const RouteClosed&, const RouteClosed&) = default;
};

struct Envelope {
  Uid destination;
  Uid origin;
  std::string payload;  // the JSON text of one RpcMessage

  static constexpr auto json_record = json::record<Envelope>(
      "struct Envelope", json::field("destination", &Envelope::destination),
      json::field("origin", &Envelope::origin), json::field("payload", &Envelope::payload));
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct TransportMessage : std::variant<RouteOpened, RouteClosed, Envelope> {
  using variant::variant;

  static constexpr auto json_union = json::tagged<TransportMessage>(
      "internally tagged enum TransportMessage", "type", json::alt<RouteOpened>("opened"),
      json::alt<RouteClosed>("closed"), json::alt<Envelope>("envelope"));
  friend bool operator==(const TransportMessage&, const TransportMessage&) = default;
};

// ---------------------------------------------------------------------------
// RPC level

namespace msg {

struct CallRequest {
  Uid request_id;
  std::string service;  // "zelko.api.FsApi"
  std::string method;   // "readFile"
  json::Object args;    // argument name -> value; written with keys in ascending byte order

  static constexpr auto json_record = json::record<CallRequest>(
      "struct variant RpcMessage::CallRequest", json::field("requestId", &CallRequest::request_id),
      json::field("service", &CallRequest::service), json::field("method", &CallRequest::method),
      json::field("args", &CallRequest::args));
  friend bool operator==(const CallRequest&, const CallRequest&) = default;
};

struct CallResult {
  Uid request_id;
  json::AnyValue result;

  static constexpr auto json_record = json::record<CallResult>(
      "struct variant RpcMessage::CallResult", json::field("requestId", &CallResult::request_id),
      json::field("result", &CallResult::result));
  friend bool operator==(const CallResult&, const CallResult&) = default;
};

// A call that failed ("call_failure").
struct Failure {
  Uid request_id;
  FailureInfo error;

  static constexpr auto json_record = json::record<Failure>(
      "struct variant RpcMessage::Failure", json::field("requestId", &Failure::request_id),
      json::field("error", &Failure::error));
  friend bool operator==(const Failure&, const Failure&) = default;
};

struct StreamData {
  Uid stream_id;
  json::AnyValue data;

  static constexpr auto json_record = json::record<StreamData>(
      "struct variant RpcMessage::StreamData", json::field("streamId", &StreamData::stream_id),
      json::field("data", &StreamData::data));
  friend bool operator==(const StreamData&, const StreamData&) = default;
};

// The end of a stream; `error` absent or null means it ended normally.
struct StreamClosed {
  Uid stream_id;
  std::optional<FailureInfo> error;

  static constexpr auto json_record = json::record<StreamClosed>(
      "struct variant RpcMessage::StreamClosed", json::field("streamId", &StreamClosed::stream_id),
      json::field("error", &StreamClosed::error, json::write_null));
  friend bool operator==(const StreamClosed&, const StreamClosed&) = default;
};

// Credit: the consumer accepts `count` more elements.
struct StreamNext {
  Uid stream_id;
  std::uint32_t count = 0;

  static constexpr auto json_record = json::record<StreamNext>(
      "struct variant RpcMessage::StreamNext", json::field("streamId", &StreamNext::stream_id),
      json::field("count", &StreamNext::count));
  friend bool operator==(const StreamNext&, const StreamNext&) = default;
};

// "cancel_call"
struct Cancel {
  Uid request_id;

  static constexpr auto json_record = json::record<Cancel>(
      "struct variant RpcMessage::Cancel", json::field("requestId", &Cancel::request_id));
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

}  // namespace msg

struct RpcMessage : std::variant<msg::CallRequest, msg::CallResult, msg::Failure, msg::StreamData,
                                 msg::StreamClosed, msg::StreamNext, msg::Cancel> {
  using variant::variant;

  static constexpr auto json_union = json::tagged<RpcMessage>(
      "internally tagged enum RpcMessage", "type", json::alt<msg::CallRequest>("call"),
      json::alt<msg::CallResult>("call_result"), json::alt<msg::Failure>("call_failure"),
      json::alt<msg::StreamData>("stream_data"), json::alt<msg::StreamClosed>("stream_closed"),
      json::alt<msg::StreamNext>("stream_next"), json::alt<msg::Cancel>("cancel_call"));
  friend bool operator==(const RpcMessage&, const RpcMessage&) = default;
};

// ---------------------------------------------------------------------------
// Reading and writing

// One WebSocket text message; the envelope's payload is left unread.
Result<TransportMessage, std::string> read_transport(std::string_view text);
// Compact JSON, "type" first, then the fields in declaration order.
std::string write_transport(const TransportMessage& message);
// The same, written over `out` (whose capacity is reused: the sender writes
// every message of a connection through one buffer).
void write_transport_to(std::string& out, const TransportMessage& message);

// An envelope's payload.
Result<RpcMessage, std::string> read_rpc(std::string_view text);
std::string write_rpc(const RpcMessage& message);

// An envelope from `origin` to `destination` whose payload is the message's
// JSON text.
TransportMessage make_envelope(const Uid& origin, const Uid& destination, const RpcMessage& message);

// Log forms, in the style of a derived debug printout:
//   RouteOpened { address: abc }
//   Envelope(Envelope { destination: a, origin: b, payload: "{\"type\":...}" })
//   StreamNext { stream_id: s1, count: 16 }
//   FailureInfo { request_error: "boom" }          (only the fields that are set)
// Texts and JSON values longer than a few hundred bytes are shortened to
// their beginning and end, so that a trace line of a stream chunk stays short.
std::string log_text(const FailureInfo& failure);
std::string log_text(const TransportMessage& message);
std::string log_text(const RpcMessage& message);

}  // namespace trovand::rpc

template <>
struct fmt::formatter<trovand::rpc::FailureInfo> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::rpc::FailureInfo& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::rpc::log_text(value), ctx);
  }
};

template <>
struct fmt::formatter<trovand::rpc::TransportMessage> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::rpc::TransportMessage& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::rpc::log_text(value), ctx);
  }
};

template <>
struct fmt::formatter<trovand::rpc::RpcMessage> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::rpc::RpcMessage& value, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::rpc::log_text(value), ctx);
  }
};
