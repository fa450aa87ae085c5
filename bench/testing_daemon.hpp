#pragma once
// The testing daemon (the daemon with the test service) on a free loopback
// port, and a session with a daemon of the test instance (the testing daemon
// or the daemon itself), for benchmarks that measure calls and streams
// through it. Messages are written and read by the client library's wire
// module, as any client of the daemon would.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/sync_websocket.hpp"
#include "client/wire.hpp"
#include "daemon_process.hpp"
#include "test_service_name.hpp"
#include "util/json.hpp"
#include "util/uid.hpp"

namespace trovand::bench {

namespace wire = client::wire;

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

// The text of a stream element as it travels, around the element's base64
// text: `prefix`, the base64 text (which needs no escapes inside the
// payload string), `suffix`. Taken from the wire writer, whose output is
// the daemon's byte for byte.
struct ElementFraming {
  std::string prefix;
  std::string suffix;

  // `before` and `after` are the element's JSON text around the base64 string.
  ElementFraming(const Uid& origin, const Uid& destination, const Uid& stream, std::string_view before = "",
                 std::string_view after = "") {
    const std::string marker = "MARKERMARKER";
    const auto text =
        wire::stream_data(origin, destination, stream, std::string(before) + "\"" + marker + "\"" + std::string(after));
    const auto at = text.find(marker);
    prefix = text.substr(0, at);
    suffix = text.substr(at + marker.size());
  }

  // The base64 text of a message in this form, or nullopt.
  std::optional<std::string_view> base64_of(std::string_view message) const {
    if (message.size() < prefix.size() + suffix.size() || !message.starts_with(prefix) ||
        !message.ends_with(suffix)) {
      return std::nullopt;
    }
    return message.substr(prefix.size(), message.size() - prefix.size() - suffix.size());
  }
};

// A WebSocket to the daemon with this client's route announced.
struct TestingSession {
  Uid client = Uid::fresh();
  Uid daemon = *Uid::parse(testing::kTestInstance);
  client::SyncWebSocket ws;

  explicit TestingSession(std::uint16_t port) : ws(client::SyncWebSocket::connect(port)) {
    ws.send_text(wire::route_opened(client));
  }

  // Messages from this client to the daemon, as they travel.
  std::string call_text(const Uid& request_id, std::string_view service, std::string_view method,
                        const json::Object& args) const {
    return wire::call(client, daemon, request_id, service, method, args);
  }
  std::string grant_text(const Uid& stream, std::uint32_t count) const {
    return wire::stream_next(client, daemon, stream, count);
  }
  // `data_json` is the element's JSON text.
  std::string element_text(const Uid& stream, std::string_view data_json) const {
    return wire::stream_data(client, daemon, stream, data_json);
  }
  std::string end_text(const Uid& stream) const { return wire::stream_closed(client, daemon, stream, std::nullopt); }
  // The framing of the elements the daemon sends this client on `stream`.
  ElementFraming incoming_framing(const Uid& stream, std::string_view before = "", std::string_view after = "") const {
    return ElementFraming(daemon, client, stream, before, after);
  }
  ElementFraming outgoing_framing(const Uid& stream) const { return ElementFraming(client, daemon, stream); }

  void send(std::string_view text) { ws.send_text(text); }
  void queue(std::string_view text) { ws.queue_text(text); }

  // One message from the daemon; throws when it cannot be read.
  static wire::Received parse(std::string_view text) {
    auto received = wire::read_message(text);
    if (!received) throw std::runtime_error("unreadable message: " + received.error());
    return std::move(*received);
  }

  // Waits for the answer to `request_id`, handing every other message to
  // `other`; the result, or an exception when the call failed.
  template <typename Other>
  json::Value answer(const Uid& request_id, Other&& other) {
    for (;;) {
      auto received = parse(ws.read());
      if (auto* result = std::get_if<wire::CallResult>(&received.message); result && result->request_id == request_id) {
        return std::move(result->result);
      }
      if (auto* failure = std::get_if<wire::CallFailure>(&received.message);
          failure && failure->request_id == request_id) {
        throw std::runtime_error("call failed: " + failure->error.text());
      }
      other(received.message);
    }
  }
  json::Value answer(const Uid& request_id) {
    return answer(request_id, [](const wire::Incoming&) {});
  }

  // Calls and waits for the answer (other messages are dropped meanwhile).
  json::Value call(std::string_view service, std::string_view method, const json::Object& args = {}) {
    const auto request_id = Uid::fresh();
    send(call_text(request_id, service, method, args));
    return answer(request_id);
  }
};

// Arguments: a stream's id, an absolute path.
inline json::Value id_value(const Uid& id) { return json::Value(std::string(id.str())); }
inline json::Value path_value(const std::filesystem::path& path) {
  json::Array components;
  for (const auto& part : path.relative_path()) components.push_back(json::Value(part.string()));
  return json::Value(json::Object{{"root", json::Value(json::Object{{"type", json::Value("/")}})},
                                  {"components", json::Value(std::move(components))}});
}

}  // namespace trovand::bench
