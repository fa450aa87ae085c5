/*
 * Implements RpcClient on top of WsClient. Every send builds one wire message with the msg
 * helpers, addressed from this client's address (or a given origin) to the daemon uid, and writes
 * it as a text frame. read_one parses each incoming frame and checks its envelope. wait_received
 * first searches the kept_ queue, then reads until a wanted message arrives or the deadline
 * passes, queueing every other message in arrival order. wait_answer also recovers the result's
 * exact JSON text from the raw frame, because the parsed value loses member order and spelling.
 */
#include "rpc_client.hpp"

#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace trovand::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a deadline that has already passed gives a zero read timeout rather than a
// negative one.
WsDuration remaining(Clock::time_point deadline) {
  return std::max(WsDuration(0), std::chrono::duration_cast<WsDuration>(deadline - Clock::now()));
}

// Skips only the four JSON whitespace characters; returns text.size() when nothing but whitespace
// is left.
std::size_t skip_whitespace(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

// The text of the member `key` of the JSON object `object`, as it stands
// there (field order, spacing and escapes untouched).
std::string member_text(std::string_view object, std::string_view key) {
  const auto malformed = [&] {
    return std::runtime_error("cannot find \"" + std::string(key) + "\" in " + std::string(object));
  };
  std::size_t at = skip_whitespace(object, 0);
  if (at == object.size() || object[at] != '{') throw malformed();
  at = skip_whitespace(object, at + 1);
  while (at < object.size() && object[at] != '}') {
    // value_end is the offset just past the parsed name within the substring, so it is added to
    // at. Example: for {"a": 1, "b": [2]} and key b, name "a" ends at 4, the value 1 at 7, the
    // comma moves at to 9, name "b" ends at 12, and the value at 14 with length 3 gives [2].
    auto name = json::detail::parse_prefix(object.substr(at));
    if (name.error || !name.value.is_string()) throw malformed();
    at = skip_whitespace(object, at + name.value_end);
    if (at == object.size() || object[at] != ':') throw malformed();
    at = skip_whitespace(object, at + 1);
    auto value = json::detail::parse_prefix(object.substr(at));
    if (value.error) throw malformed();
    // Returns the first member with a matching name; any later member with the same name is never
    // reached.
    if (name.value.as_string() == key) return std::string(object.substr(at, value.value_end));
    at = skip_whitespace(object, at + value.value_end);
    if (at < object.size() && object[at] == ',') at = skip_whitespace(object, at + 1);
  }
  // Reaching the closing brace or the end of the text without a match means the key is absent.
  throw malformed();
}

// The text a JSON string literal stands for.
std::string json_string_value(std::string_view literal) {
  // The whole literal is parsed by the json library, so escapes are decoded; anything other than a
  // string throws.
  auto parsed = json::parse(literal);
  if (!parsed || !parsed->is_string()) throw std::runtime_error("not a JSON string: " + std::string(literal));
  return parsed->as_string();
}

}  // namespace

RpcClient::RpcClient(WsClient ws, Uid address, Uid daemon)
    : ws_(std::move(ws)), address_(address), daemon_(daemon) {}

// A malformed daemon uid throws before any socket is opened.
RpcClient RpcClient::connect(std::uint16_t port, std::string daemon_uid, WsConnectOptions options) {
  auto daemon = Uid::parse(daemon_uid);
  if (!daemon) throw std::invalid_argument(daemon.error().display());
  // Each client gets a fresh address, which becomes the origin of everything it sends unless a
  // call names another.
  RpcClient client(WsClient::connect(port, std::move(options)), Uid::fresh(), *daemon);
  // route_opened is the first frame sent, announcing the address before any envelope uses it.
  client.ws_.send_text(msg::route_opened(client.address_));
  return client;
}

void RpcClient::send_payload(std::string_view payload, std::optional<Uid> origin) {
  ws_.send_text(msg::envelope(origin.value_or(address_), daemon_, payload));
}

// The fresh id is returned so the caller can wait for the answer or cancel; call_with_id lets a
// test reuse an id.
Uid RpcClient::call(std::string_view service, std::string_view method, json::Object args, std::optional<Uid> origin) {
  const auto id = Uid::fresh();
  call_with_id(id, service, method, std::move(args), origin);
  return id;
}

void RpcClient::call_with_id(const Uid& request_id, std::string_view service, std::string_view method,
                             json::Object args, std::optional<Uid> origin) {
  ws_.send_text(msg::call(origin.value_or(address_), daemon_, request_id, service, method, args));
}

CallOutcome RpcClient::call_and_wait(std::string_view service, std::string_view method, json::Object args,
                                     WsDuration timeout) {
  // Throws instead of returning nullopt, so a test that expects an answer needs no check of its
  // own.
  const auto id = call(service, method, std::move(args));
  auto outcome = wait_answer(id, timeout);
  if (!outcome) throw std::runtime_error("no answer to " + std::string(method));
  return *outcome;
}

// cancel, close_stream and close_route take no origin and always send from this client's own
// address.
void RpcClient::cancel(const Uid& request_id) { ws_.send_text(msg::cancel(address_, daemon_, request_id)); }

void RpcClient::grant(const Uid& stream_id, std::uint32_t count, std::optional<Uid> origin) {
  ws_.send_text(msg::stream_next(origin.value_or(address_), daemon_, stream_id, count));
}

void RpcClient::send_element(const Uid& stream_id, const json::Value& data, std::optional<Uid> origin) {
  std::string data_json;
  // The element is written out as JSON text before it is wrapped in the envelope.
  json::write(data, data_json);
  ws_.send_text(msg::stream_data(origin.value_or(address_), daemon_, stream_id, data_json));
}

void RpcClient::close_stream(const Uid& stream_id, std::optional<FailureInfo> error) {
  ws_.send_text(msg::stream_closed(address_, daemon_, stream_id, error));
}

void RpcClient::close_route(const Uid& route) { ws_.send_text(msg::route_closed(route)); }

std::optional<RpcClient::Received> RpcClient::read_one(WsDuration timeout) {
  auto message = ws_.read(timeout);
  // A frame that is not text ends the read with nullopt, which callers take as nothing more to
  // come.
  if (!message.is_text()) return std::nullopt;
  auto received = msg::read_message(message.data);
  if (!received) throw std::runtime_error("unreadable message from the daemon (" + received.error() + "): " + message.data);
  // An Other message whose origin is the default Uid means the frame had no envelope at all;
  // recognised messages are not checked this way.
  if (std::holds_alternative<msg::Other>(received->message) && received->origin == Uid()) {
    throw std::runtime_error("daemon sent no envelope: " + message.data);
  }
  // Accepted when either the destination is this client or the origin is the daemon; only a frame
  // that matches neither throws.
  if (!(received->destination == address_) && !(received->origin == daemon_)) {
    throw std::runtime_error("envelope with unexpected addresses: " + message.data);
  }
  return Received{std::move(received->message), std::move(message.data)};
}

std::optional<RpcClient::Received> RpcClient::wait_received(const std::function<bool(const Message&)>& wanted,
                                                            WsDuration timeout) {
  // Kept messages are searched first, in arrival order, so one read during an earlier wait is not
  // lost; only the first match is removed.
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (wanted(it->message)) {
      auto received = std::move(*it);
      kept_.erase(it);
      return received;
    }
  }
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each read is given only the time left.
    auto received = read_one(remaining(deadline));
    // A failed read ends the wait at once, even with time remaining.
    if (!received) return std::nullopt;
    if (wanted(received->message)) return received;
    // Unwanted messages go to the back of kept_, preserving arrival order for later waits.
    kept_.push_back(std::move(*received));
  }
  return std::nullopt;
}

std::optional<Message> RpcClient::wait_for(const std::function<bool(const Message&)>& wanted, WsDuration timeout) {
  auto received = wait_received(wanted, timeout);
  if (!received) return std::nullopt;
  return std::move(received->message);
}

std::optional<CallOutcome> RpcClient::wait_answer(const Uid& request_id, WsDuration timeout) {
  auto received = wait_received(
      [&](const Message& m) {
        if (auto* result = std::get_if<msg::CallResult>(&m)) return result->request_id == request_id;
        if (auto* failure = std::get_if<msg::CallFailure>(&m)) return failure->request_id == request_id;
        return false;
      },
      timeout);
  if (!received) return std::nullopt;
  CallOutcome outcome;
  if (auto* result = std::get_if<msg::CallResult>(&received->message)) {
    outcome.ok = true;
    outcome.result = std::move(result->result);
    // Three steps: the envelope's payload member (a JSON string literal), decoded to the inner
    // message text, then that text's result member. Example: a frame with payload
    // "{\"result\":{\"b\":1,\"a\":2}}" yields {"b":1,"a":2} with member order kept.
    outcome.result_text = member_text(json_string_value(member_text(received->text, "payload")), "result");
  } else {
    // The predicate admits only results and failures, so anything that is not a CallResult is a
    // CallFailure.
    outcome.failure = std::get<msg::CallFailure>(received->message).error;
  }
  return outcome;
}

std::optional<Message> RpcClient::wait_stream(const Uid& stream_id, WsDuration timeout) {
  return wait_for(
      [&](const Message& m) {
        if (auto* data = std::get_if<msg::StreamData>(&m)) return data->stream_id == stream_id;
        if (auto* closed = std::get_if<msg::StreamClosed>(&m)) return closed->stream_id == stream_id;
        if (auto* next = std::get_if<msg::StreamNext>(&m)) return next->stream_id == stream_id;
        return false;
      },
      timeout);
}

// Kept messages come first; then reads continue until the window closes or a read gives nullopt,
// and kept_ is left empty.
std::vector<Message> RpcClient::drain(WsDuration window) {
  std::vector<Message> messages;
  for (auto& received : kept_) messages.push_back(std::move(received.message));
  kept_.clear();
  const auto deadline = Clock::now() + window;
  while (auto received = read_one(remaining(deadline))) messages.push_back(std::move(received->message));
  return messages;
}

json::Value stream_id_value(const Uid& id) { return json::Value(std::string(id.str())); }

}  // namespace trovand::testing

namespace trovand::client {
// Defined in FailureInfo's own namespace so that gtest finds it by argument-dependent lookup.
void PrintTo(const FailureInfo& failure, std::ostream* out) { *out << failure.text(); }
}  // namespace trovand::client
