#pragma once
// A connection to the daemon as its client sees it: calls with their
// answers, cancellation, routes, and streams in both directions under the
// credit rules.
//
// Everything runs on one single-threaded executor (the caller's
// io_context, see client.hpp for a synchronous driver): the connection's own
// two tasks read and write the WebSocket, and the caller's coroutines wait
// for answers, stream elements and credit. A wait ends with an exception
// when the connection ends; cancelling a waiting coroutine (asio's
// cancellation, e.g. the losing side of `||`) cancels what it waited for on
// the daemon's side as well.
//
// Credit: a stream the daemon produces is granted 100 elements when its
// consumer first asks for one, and 100 more each time fewer than 10 remain
// after an element was taken (the daemon's own rule for the streams it
// consumes), so at most about 110 elements are ever buffered. Bulk streams
// (file content, forwarded sockets, program output) re-grant once fewer than
// 100 remain: over loopback the shallower window left the daemon's reader
// waiting for credit a fifth of the time. A stream the client produces sends
// only as many elements as the daemon granted, and its end costs one unit too.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "client/websocket.hpp"
#include "client/wire.hpp"
#include "util/json.hpp"
#include "util/uid.hpp"

namespace trovand::client {

// The daemon answered a call with call_failure; what() is its text (for the
// daemon's own failures, the "requestError" text).
class CallError : public std::runtime_error {
 public:
  explicit CallError(FailureInfo failure) : std::runtime_error(failure.text()), failure_(std::move(failure)) {}
  const FailureInfo& failure() const { return failure_; }

 private:
  FailureInfo failure_;
};

// A stream ended with a failure: its producer's, or the route's or the
// connection's end.
class StreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConnectOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string target = "/";
};

// A route: the address calls and streams are sent from. Closing it ends
// every call and stream filed under it, on both sides.
struct Route {
  Uid address;  // empty: the connection's own
};

// How a stream the daemon produces is granted credit: `grant` units per
// stream_next, sent again whenever fewer than `regrant_below` remain.
struct Credit {
  std::uint32_t grant = 100;
  std::uint32_t regrant_below = 10;
};
inline constexpr Credit bulk_credit{100, 100};

namespace detail {
struct Core;
struct CallState;
struct InState;
struct OutState;
}  // namespace detail

// A stream the daemon produces and the client consumes.
class InStream {
 public:
  InStream() = default;
  InStream(InStream&&) noexcept = default;
  InStream& operator=(InStream&&) noexcept;
  InStream(const InStream&) = delete;
  InStream& operator=(const InStream&) = delete;
  // A stream still open is cancelled (the daemon's producer stops).
  ~InStream();

  const Uid& id() const;
  // The stream's JSON form in call arguments.
  json::Value id_value() const { return json::Value(std::string(id().str())); }

  // The next element, or nullopt at the stream's end. Throws StreamError.
  Awaitable<std::optional<json::Value>> next();
  // Tells the daemon to stop producing; nothing more is taken.
  void cancel();
  bool ended() const;
  // Elements that arrived and were not taken yet.
  std::size_t buffered() const;

 private:
  friend class Connection;
  InStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::InState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::InState> state_;
};

// A stream the client produces and the daemon consumes.
class OutStream {
 public:
  OutStream() = default;
  OutStream(OutStream&&) noexcept = default;
  OutStream& operator=(OutStream&&) noexcept;
  OutStream(const OutStream&) = delete;
  OutStream& operator=(const OutStream&) = delete;
  // A stream neither finished nor failed ends with a failure
  // ("producerCancelled"), so that the daemon does not take what it got for
  // the whole.
  ~OutStream();

  const Uid& id() const;
  json::Value id_value() const { return json::Value(std::string(id().str())); }

  // Sends one element (its JSON text) once credit allows; false when the
  // daemon no longer consumes the stream. Throws ConnectionError.
  Awaitable<bool> send(std::string data_json);
  // One chunk of bytes as its base64 text.
  Awaitable<bool> send_bytes(std::span<const std::uint8_t> bytes);
  // Ends the stream, normally or with a failure (one unit of credit).
  Awaitable<void> finish(std::optional<FailureInfo> error = std::nullopt);
  // The daemon stopped consuming (it closed the stream).
  bool consumer_gone() const;
  // Units of credit not used yet.
  std::uint64_t credit() const;

 private:
  friend class Connection;
  void abandon();
  OutStream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::OutState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<detail::OutState> state_;
};

// A call that has been sent and not yet awaited.
struct PendingCall {
  Uid request_id;
  std::shared_ptr<detail::CallState> state;
};

class Connection {
 public:
  // Connects, completes the handshake and announces the connection's own
  // route. Throws ConnectionError.
  static Awaitable<Connection> open(ConnectOptions options);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  // Ends the connection at once (see close() for the polite way).
  ~Connection();

  const Uid& address() const;
  // The daemon's address: its instance identifier, once it has sent anything.
  const Uid& daemon_address() const;

  // Sends a call and waits for its answer: the call's result, or CallError
  // with the daemon's text; ConnectionError or StreamError (route closed)
  // when no answer can come. Cancelling the waiting coroutine sends
  // cancel_call.
  Awaitable<json::Value> call(std::string_view service, std::string_view method, json::Object args = {},
                              Route route = {});
  PendingCall start_call(std::string_view service, std::string_view method, json::Object args = {},
                         Route route = {});
  Awaitable<json::Value> answer(PendingCall call);
  // Sends cancel_call; the daemon stops the call and sends no answer.
  void cancel(PendingCall call);

  // Streams with fresh identifiers, to pass in call arguments (or, with
  // `id`, streams whose identifiers came in a result).
  InStream in_stream(Route route = {}, Credit credit = {});
  InStream in_stream(const Uid& id, Route route = {}, Credit credit = {});
  OutStream out_stream(Route route = {});
  OutStream out_stream(const Uid& id, Route route = {});

  // A new route, announced with "opened".
  Route open_route();
  // Announces the route's end ("closed"); its calls and streams end here too.
  void close_route(const Route& route);

  // The close handshake, then the end of the connection.
  Awaitable<void> close();
  // Messages are waiting to be written (the loop writes them as it runs).
  bool output_pending() const;
  // The reason the connection ended, once it has.
  std::optional<std::string> failure() const;

 private:
  explicit Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

// Element helpers for byte streams: a chunk travels as its base64 text.
std::string bytes_json(std::span<const std::uint8_t> bytes);
// The bytes of a chunk element, appended to `out`; throws StreamError when
// the element is no base64 text.
void append_chunk(const json::Value& element, std::string& out);

}  // namespace trovand::client
