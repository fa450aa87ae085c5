#pragma once
// The messages a client exchanges with the daemon: route announcements and
// envelopes whose payload is the JSON text of one RPC message. The writer
// puts keys in the order the protocol fixes ("type" first); the reader is
// the strict JSON reader of util.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/uid.hpp"

namespace trovand::client {

// What a failure says, one text per kind; only those set travel.
struct FailureInfo {
  std::optional<std::string> authentication_error;
  std::optional<std::string> security_error;
  std::optional<std::string> request_error;
  std::optional<std::string> transport_error;
  std::optional<std::string> producer_cancelled;

  static FailureInfo request(std::string text) {
    FailureInfo info;
    info.request_error = std::move(text);
    return info;
  }
  // The texts that are set, joined by "; " (the request error alone when
  // that is all there is).
  std::string text() const;

  bool operator==(const FailureInfo&) const = default;
};

namespace wire {

struct CallResult {
  Uid request_id;
  json::Value result;
};
struct CallFailure {
  Uid request_id;
  FailureInfo error;
};
struct StreamData {
  Uid stream_id;
  json::Value data;
};
struct StreamClosed {
  Uid stream_id;
  std::optional<FailureInfo> error;
};
struct StreamNext {
  Uid stream_id;
  std::uint32_t count = 0;
};
// What the daemon sends a client. A call or a cancellation from the daemon's
// side is not something a client is asked to serve; it reads as `Other`.
struct Other {
  std::string type;
};
using Incoming = std::variant<CallResult, CallFailure, StreamData, StreamClosed, StreamNext, Other>;

struct Received {
  Uid origin;
  Uid destination;
  Incoming message;
};

// Reads one WebSocket text message: an envelope with its payload, or the
// reader's error text. Route announcements from the daemon read as `Other`.
Result<Received, std::string> read_message(std::string_view text);

// The texts to send, each one complete WebSocket message.
// An envelope around a payload's JSON text, e.g. one of the writers' below.
std::string envelope(const Uid& origin, const Uid& destination, std::string_view payload);
std::string route_opened(const Uid& address);
std::string route_closed(const Uid& address);
std::string call(const Uid& origin, const Uid& destination, const Uid& request_id, std::string_view service,
                 std::string_view method, const json::Object& args);
std::string cancel(const Uid& origin, const Uid& destination, const Uid& request_id);
std::string stream_next(const Uid& origin, const Uid& destination, const Uid& stream_id, std::uint32_t count);
// `data_json` is the element's JSON text.
std::string stream_data(const Uid& origin, const Uid& destination, const Uid& stream_id, std::string_view data_json);
std::string stream_closed(const Uid& origin, const Uid& destination, const Uid& stream_id,
                          const std::optional<FailureInfo>& error);

}  // namespace wire
}  // namespace trovand::client
