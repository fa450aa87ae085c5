// Calls through the real daemon: dispatch texts, argument decoding, bad
// messages, cancellation, routes and back-pressure, on the build of the daemon
// that also serves the test-only service.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "test_service_name.hpp"
#include "ws_client.hpp"

namespace trovand::testing {
namespace {

using namespace std::chrono_literals;

// All calls in this file go to the test-only service.
constexpr std::string_view test_api = test_service_name;

DaemonProcess start_testing_daemon(std::uint16_t port, std::string log_levels = "trace",
                                   std::vector<std::string> extra_args = {}) {
  // The log level reaches the daemon through TROVAND_LOG; many tests below wait for trace lines,
  // so their level must be enabled.
  return start_daemon(port, std::move(extra_args), {{"TROVAND_LOG", std::move(log_levels)}}, {},
                      testing_daemon_binary());
}

json::Object args(std::initializer_list<json::Member> members) { return json::Object(members); }

std::size_t count_lines(const DaemonProcess& daemon, std::string_view substring) {
  std::size_t count = 0;
  // A bool adds as 0 or 1, so each matching stdout line counts once.
  for (const auto& line : daemon.lines(OutputStream::out)) count += line.find(substring) != std::string::npos;
  return count;
}

class Calls : public DaemonWithClient {
 protected:
  // Trace logging makes the WARN and TRACE executor lines that these tests wait for appear.
  void SetUp() override { start_daemon_and_client({{"TROVAND_LOG", "trace"}}, {}, testing_daemon_binary()); }
};

TEST_F(Calls, UnknownServicesAndMethodsFailWithTheirTexts) {
  struct Case {
    std::string service;
    std::string method;
    std::string error;
  };
  // Service names match case-sensitively (fsapi fails), and method names are not trimmed, so "echo
  // " with its trailing space and the empty name both fail.
  const Case cases[] = {
      {"zelko.api.Nope", "x", "No implementation registered for service zelko.api.Nope"},
      {"zelko.api.fsapi", "listDirectory", "No implementation registered for service zelko.api.fsapi"},
      {"zelko.api.WatchApi", "Watch", "Service zelko.api.WatchApi has not method Watch"},
      {"zelko.api.FsApi", "", "Service zelko.api.FsApi has not method "},
      {std::string(test_api), "echo ", fmt::format("Service {} has not method echo ", test_api)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "/" + c.method);
    auto outcome = client().call_and_wait(c.service, c.method);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.failure, FailureInfo::request(c.error));
    // Dispatch failures are logged at WARN with the same text the client receives.
    EXPECT_TRUE(daemon().wait_for_line(fmt::format("WARN rpc::executor] Call to {}/{} has failed: {}", c.service,
                                                   c.method, c.error)))
        << daemon().transcript();
  }
}

TEST_F(Calls, ArgumentsAreDecodedBeforeTheMethodRuns) {
  // A method that would fail with its own text fails with the decoding text.
  auto missing_text = client().call_and_wait(test_api, "fail", args({}));
  // A missing field decodes as null, so it fails type checking before "fail" can produce its own
  // message.
  EXPECT_EQ(missing_text.request_error(), "invalid type: null, expected a string");

  auto missing_flag = client().call_and_wait(test_api, "flag", args({}));
  EXPECT_EQ(missing_flag.request_error(), "invalid type: null, expected a boolean");

  auto wrong_type = client().call_and_wait(test_api, "flag", args({{"value", json::Value(1)}}));
  EXPECT_EQ(wrong_type.request_error(), "invalid type: integer `1`, expected a boolean");

  // Fields the method does not take are ignored rather than rejected.
  auto extra = client().call_and_wait(test_api, "flag", args({{"value", true}, {"other", "ignored"}}));
  EXPECT_TRUE(extra.ok);
  EXPECT_EQ(extra.result, json::Value(true));
}

TEST_F(Calls, MethodErrorsCarryTheirCauses) {
  auto plain = client().call_and_wait(test_api, "fail", args({{"message", "it broke"}}));
  EXPECT_EQ(plain.request_error(), "it broke");

  auto caused = client().call_and_wait(test_api, "fail", args({{"message", "outer"}, {"cause", "inner"}}));
  // Each cause is appended after a blank line under "Caused by:", indented by four spaces.
  EXPECT_EQ(caused.request_error(), "outer\n\nCaused by:\n    inner");
  // A method's own failure is logged at TRACE, unlike the WARN of the dispatch failures above.
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("TRACE rpc::executor] Call to {}/fail has failed: outer", test_api)));
}

TEST_F(Calls, AnOperationAbortedElsewhereFailsTheCallInsteadOfSilencingIt) {
  auto outcome = client().call_and_wait(test_api, "abortedElsewhere", args({}));
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.request_error().find("Operation canceled"), std::string::npos) << outcome.request_error();
}

TEST_F(Calls, ResultsComeBackAsTheirJson) {
  json::Value value(json::Object{{"b", 1}, {"a", json::Array{true, nullptr, "text"}}});
  auto outcome = client().call_and_wait(test_api, "echo", args({{"value", value}}));
  ASSERT_TRUE(outcome.ok) << outcome.request_error();
  EXPECT_EQ(outcome.result, value);
}

TEST_F(Calls, BadMessagesAreReportedAndTheNextOneIsStillServed) {
  auto& ws = client().socket();
  // Five bad inputs in turn: text that is no JSON, an unknown message type, a payload that is an
  // object instead of a string, a payload with an unknown inner type, and a binary message.
  ws.send_text("not json");
  ws.send_text(R"({"type":"nope"})");
  ws.send_text(R"({"type":"envelope","destination":"e2e-instance","origin":"c","payload":{}})");
  ws.send_text(R"({"type":"envelope","destination":"e2e-instance","origin":"c","payload":"{\"type\":\"dance\"}"})");
  ws.send_binary(std::string("\x01\x02\x03", 3));

  // A valid call afterwards shows that none of the bad messages ended the connection.
  auto outcome = client().call_and_wait(test_api, "flag", args({{"value", true}}));
  EXPECT_TRUE(outcome.ok);

  // The log lines may still be on their way to the harness.
  ASSERT_TRUE(daemon().wait_for_line("Ignoring received Binary")) << daemon().transcript();
  const auto out = daemon().text(OutputStream::out);
  EXPECT_NE(out.find("ERROR rpc::socket] Deserialization error:\n response: not json,\n error: expected ident at line "
                     "1 column 2\n"),
            std::string::npos)
      << daemon().transcript();
  EXPECT_NE(out.find(" error: unknown variant `nope`, expected one of `opened`, `closed`, `envelope` at line 1 "
                     "column 15\n"),
            std::string::npos)
      << daemon().transcript();
  EXPECT_NE(out.find(" error: invalid type: map, expected a string at line 1 column 74\n"), std::string::npos)
      << daemon().transcript();
  EXPECT_NE(out.find("ERROR rpc::executor] Failed to deserialize message: unknown variant `dance`, expected one of "
                     "`call`, `call_result`, `call_failure`, `stream_data`, `stream_closed`, `stream_next`, "
                     "`cancel_call` at line 1 column 16\n"),
            std::string::npos)
      << daemon().transcript();
  // The local port of the client's socket names this connection in the daemon's log.
  EXPECT_NE(out.find("WARN rpc::socket] [127.0.0.1:" + std::to_string(ws.local_port()) +
                     " connection] Ignoring received Binary(3 bytes)"),
            std::string::npos)
      << daemon().transcript();
  // Nothing was answered but the call.
  EXPECT_TRUE(client().drain(200ms).empty());
}

TEST_F(Calls, ACallResultFromTheClientIsLoggedAndIgnored) {
  client().send_payload(fmt::format(R"({{"type":"call_result","requestId":"{}","result":1}})", Uid::fresh()));
  EXPECT_TRUE(daemon().wait_for_line("ERROR rpc::executor] Unsupported RpcMessage: CallResult {"))
      << daemon().transcript();
  // A call result is only accepted from the daemon's side; from the client it gets a log line and
  // no reply.
  EXPECT_TRUE(client().drain(200ms).empty());
}

TEST_F(Calls, ACancelledCallAnswersNothing) {
  const auto id = client().call(test_api, "sleep", args({{"millis", 60000}}));
  client().cancel(id);
  client().cancel(Uid::fresh());  // unknown ids are ignored
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("TRACE rpc::executor] Request {} is cancelled", id)));
  // A cancelled call sends neither a result nor a failure, and the next call on the connection
  // still works.
  EXPECT_FALSE(client().wait_answer(id, 300ms));
  EXPECT_TRUE(client().call_and_wait(test_api, "flag", args({{"value", false}})).ok);
}

TEST_F(Calls, ASecondCallWithTheSameIdCancelsTheFirst) {
  const auto id = Uid::fresh();
  client().call_with_id(id, test_api, "sleep", args({{"millis", 60000}}));
  client().call_with_id(id, test_api, "blob", args({{"size", 3}}));
  auto answer = client().wait_answer(id);
  ASSERT_TRUE(answer);
  // The 60-second sleep cannot have finished, so "xxx" comes from the second call. The missing
  // second answer shows the sleep was dropped without a reply.
  EXPECT_EQ(answer->result, json::Value("xxx"));
  EXPECT_FALSE(client().wait_answer(id, 300ms));
}

TEST_F(Calls, ClosingARouteCancelsOnlyItsCalls) {
  const auto closing = Uid::fresh();
  const auto staying = Uid::fresh();
  // The fourth argument picks the route; both sleeps take 400 ms, so only the kept one can answer
  // in time.
  const auto dropped = client().call(test_api, "sleep", args({{"millis", 400}}), closing);
  const auto kept = client().call(test_api, "sleep", args({{"millis", 400}}), staying);
  client().close_route(closing);
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("TRACE rpc::executor] Route {} is closed", closing)));
  auto answer = client().wait_answer(kept);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->result, json::Value("slept"));
  EXPECT_FALSE(client().wait_answer(dropped, 300ms));
}

// The executor answers a call to an unknown method itself, waiting for room
// in the outgoing queue. With the client not reading, those answers pile up
// until the executor waits; then 1024 messages wait in the incoming queue and
// the receiver holds one more, reading nothing further from the socket.
TEST(Backpressure, TheReceiverStopsReadingWhenTheIncomingQueueIsFull) {
  const auto port = free_port();
  // Held by unique_ptr so the daemon can be stopped before the sender thread is joined.
  auto daemon = std::make_unique<DaemonProcess>(start_testing_daemon(port, "rpc::socket=trace,rpc::executor=trace"));
  std::atomic<int> sent{0};
  // Sending runs on its own thread because its writes block once the daemon stops reading.
  std::thread sender([&] {
    // A small receive buffer lets the unread answers back up quickly.
    auto client = RpcClient::connect(port, std::string(kTestInstance), WsConnectOptions{.receive_buffer_bytes = 65536});
    const std::string method(8192, 'm');  // echoed in the answer
    try {
      for (int i = 0; i < 20000; ++i) {
        client.call(test_api, method);
        ++sent;
      }
    } catch (const WsError&) {
      // The daemon is gone: the test is over.
    }
  });

  // Socket trace lines count messages read from the connection; executor trace lines count
  // messages taken from the incoming queue.
  auto read_by_socket = [&] { return count_lines(*daemon, "connection] Received {\"type\":\"envelope\""); };
  auto taken_by_executor = [&] { return count_lines(*daemon, "TRACE rpc::executor] Received Envelope"); };
  std::size_t read = 0;
  std::size_t taken = 0;
  int stable_polls = 0;
  // Polls every 400 ms until three polls in a row see no change in either count, or 60 s pass.
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && stable_polls < 3;) {
    std::this_thread::sleep_for(400ms);
    const auto now_read = read_by_socket();
    const auto now_taken = taken_by_executor();
    // read > 0 keeps the quiet time before the first message from counting; any change resets the
    // run to 0.
    stable_polls = now_read == read && now_taken == taken && read > 0 ? stable_polls + 1 : 0;
    read = now_read;
    taken = now_taken;
  }
  EXPECT_GE(stable_polls, 3) << "the daemon never stopped reading";
  // The client tried to send more than was read, so the reading stopped on the daemon's side and
  // the client did not simply run out.
  EXPECT_GT(static_cast<std::size_t>(sent), read) << "the client's messages all got read";
  // The 1024 messages waiting in the queue plus the one the receiver holds.
  EXPECT_EQ(read - taken, 1025u) << read << " read, " << taken << " taken";
  // The sender catches the WsError this causes and exits, so join returns.
  daemon.reset();  // ends the connection, and the sender's blocked write with it
  sender.join();
}

// ---------------------------------------------------------------------------
// Sizes

constexpr std::size_t kMiB = 1024 * 1024;

std::string websocket_error_line(const WsClient& client, std::string_view error) {
  // The text the daemon logs when a connection ends on a websocket error.
  return fmt::format("ERROR rpc::socket] [127.0.0.1:{} connection] Websocket error {}", client.local_port(), error);
}

// Frames up to 16 MiB and messages up to 64 MiB are read; one byte more ends
// the connection.
TEST(Sizes, FramesAndMessagesOverTheirLimitsEndTheConnection) {
  const auto port = free_port();
  auto daemon = start_testing_daemon(port, "error");
  struct Case {
    const char* name;
    std::function<void(WsClient&)> send;
    std::optional<std::string> error;  // none: the connection stays usable
  };
  // 16 MiB is 16777216 bytes, the limit named in the expected error.
  const std::string frame_limit(16 * kMiB, 'x');
  const std::vector<Case> cases{
      {"a frame of 16 MiB", [&](WsClient& c) { c.send_raw(masked_text_frame_header(16 * kMiB) + frame_limit); },
       std::nullopt},
      {"a frame of 16 MiB and one byte",
       [&](WsClient& c) { c.send_raw(masked_text_frame_header(16 * kMiB + 1) + frame_limit + "x"); },
       "WebSocket frame larger than 16777216 bytes"},
      {"a message of 64 MiB in small frames", [&](WsClient& c) { c.send_text(std::string(64 * kMiB, 'x')); },
       std::nullopt},
      {"a message of 64 MiB and one byte in small frames",
       [&](WsClient& c) { c.send_text(std::string(64 * kMiB + 1, 'x')); },
       "The WebSocket message exceeded the locally configured limit"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::string error_line;
    {
      auto client = WsClient::connect(port);
      // Sends that are expected to fail may hit a closed socket partway through.
      try {
        item.send(client);
      } catch (const WsError&) {
        // The daemon may close the connection before it has taken everything.
      }
      if (!item.error) {
        // The pong comes after the message has been read.
        client.ping();
        EXPECT_TRUE(client.wait_pong());
        continue;
      }
      WsMessage end;
      // Text messages received before the close are skipped until the connection closes or fails.
      do {
        end = client.read();
      } while (end.kind == WsMessage::Kind::text);
      EXPECT_TRUE(end.kind == WsMessage::Kind::closed || end.kind == WsMessage::Kind::failed) << end;
      error_line = websocket_error_line(client, *item.error);
    }
    // Reported once the connection is down: after a close frame the daemon
    // waits for the client to end it.
    EXPECT_TRUE(daemon.wait_for_line(error_line)) << daemon.transcript();
  }
}

// Log lines quote what a client sent only up to 1 KiB, saying how much was
// left out, so that a line never grows with the input.
TEST(Sizes, LogLinesQuoteAtMostOneKibibyteOfInput) {
  const auto port = free_port();
  auto daemon = start_testing_daemon(port, "trace");
  auto client = WsClient::connect(port);
  // 60 MiB stays under the 64 MiB message limit, so the daemon reads each of these messages.
  const std::string huge(60 * kMiB, 'x');
  const auto envelope = [&](std::string_view payload) {
    return fmt::format(R"({{"type":"envelope","destination":"e2e-instance","origin":"c","payload":"{}"}})", payload);
  };
  const auto call_payload = fmt::format(
      R"({{\"type\":\"call\",\"requestId\":\"r\",\"service\":\"{}\",\"method\":\"{}\",\"args\":{{}}}})", test_api,
      huge);
  struct Case {
    const char* name;
    std::function<void()> send;
    std::string expected;  // in the line that reports the message
  };
  const std::vector<Case> cases{
      {"a text that is no JSON", [&] { client.send_text(huge); },
       fmt::format(" response: {}... ({} more bytes left out),", std::string(1024, 'x'), huge.size() - 1024)},
      {"a binary message", [&] { client.send_binary(huge); },
       fmt::format("connection] Ignoring received Binary({} bytes)", huge.size())},
      {"an envelope whose payload is no message", [&] { client.send_text(envelope(huge)); },
       "ERROR rpc::executor] Failed to deserialize message: "},
      {"a call to a method with a huge name", [&] { client.send_text(envelope(call_payload)); },
       fmt::format("WARN rpc::executor] Call to {}/{}... ({} more bytes left out) has failed: ", test_api,
                   std::string(256, 'x'), huge.size() - 256)},
  };
  std::size_t next = 0;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    item.send();
    // Each search starts after the line found for the previous case, so the lines must appear in
    // the order the cases were sent.
    auto line = daemon.wait_for_line(item.expected, kWaitLimit, next);
    ASSERT_TRUE(line) << daemon.transcript();
    next = line->index + 1;
  }
  // The call's failure comes back whole; only its log lines are cut.
  const auto answer = client.read(60'000ms);
  EXPECT_TRUE(answer.is_text());
  // The failure text quotes the whole 60 MiB method name, so it is larger than the input.
  EXPECT_GT(answer.data.size(), huge.size());
  // A pong after the failure shows the connection still works.
  client.ping();
  EXPECT_TRUE(client.wait_pong());
  // Checks every line of stdout, so none of the four inputs produced a line of 2048 bytes or more.
  for (const auto& line : daemon.lines(OutputStream::out)) EXPECT_LT(line.size(), 2048u) << line.substr(0, 200);
}

// Answers a client does not read are bounded: once 4096 wait for room in the
// full outgoing queue the daemon stops reading, and TCP holds the client
// back. A client that then reads gets every answer.
TEST(Backpressure, UnreadAnswersStopTheReadingUntilTheClientReads) {
  const auto port = free_port();
  auto daemon = std::make_unique<DaemonProcess>(start_testing_daemon(port, "rpc::socket=trace"));
  // Small calls, large answers: the kernel's buffers hold few of them.
  auto client = RpcClient::connect(port, std::string(kTestInstance), WsConnectOptions{.receive_buffer_bytes = 65536});
  constexpr int calls = 12000;
  constexpr int answer_size = 4096;
  std::vector<Uid> ids;
  for (int i = 0; i < calls; ++i) ids.push_back(client.call(test_api, "blob", args({{"size", answer_size}})));

  auto read_by_socket = [&] { return count_lines(*daemon, "connection] Received {\"type\":\"envelope\""); };
  std::size_t read = 0;
  int stable_polls = 0;
  // Same settling rule as the first back-pressure test, with the socket count alone.
  for (auto deadline = Clock::now() + 60s; Clock::now() < deadline && stable_polls < 3;) {
    std::this_thread::sleep_for(400ms);
    const auto now_read = read_by_socket();
    stable_polls = now_read == read && read > 0 ? stable_polls + 1 : 0;
    read = now_read;
  }
  EXPECT_GE(stable_polls, 3) << "the daemon never stopped reading";
  EXPECT_LT(read, static_cast<std::size_t>(calls)) << "every call was read while no answer was";
  // More than the 4096 answers that wait for room in the full outgoing queue.
  EXPECT_GT(read, 4096u);

  // Reading every answer drains the queues; the final count then shows the daemon read every call
  // once reading resumed.
  for (int i = 0; i < calls; ++i) {
    auto answer = client.wait_answer(ids[i]);
    ASSERT_TRUE(answer) << "call " << i;
    EXPECT_EQ(answer->result, json::Value(std::string(answer_size, 'x')));
  }
  EXPECT_EQ(read_by_socket(), static_cast<std::size_t>(calls));
}

TEST(Origins, BrowserOriginsMustBeLoopbackOrAllowed) {
  const auto port = free_port();
  auto daemon = start_testing_daemon(port, "error", {"--allowed-origin", "https://app.example"});
  // Loopback hosts are accepted with any scheme and port, besides the one origin allowed on the
  // command line.
  for (std::string origin : {"http://localhost", "http://localhost:8080", "https://127.0.0.1:3000", "http://[::1]:9",
                             "https://app.example"}) {
    SCOPED_TRACE(origin);
    auto client = WsClient::connect(port, WsConnectOptions{.headers = {{"Origin", origin}}});
    client.ping();
    EXPECT_TRUE(client.wait_pong());
  }
  // Rejected: another host, the literal "null", a host that only begins with "localhost", and the
  // allowed origin on a different port.
  for (std::string origin : {"https://evil.example", "null", "http://localhost.evil.example", "https://app.example:444"}) {
    SCOPED_TRACE(origin);
    // A hand-written handshake, because the upgrade is refused and the raw 403 reply has to be
    // read.
    auto reply = raw_http(port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                                            "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                            "Sec-WebSocket-Version: 13\r\nOrigin: {}\r\n\r\n",
                                            origin));
    EXPECT_TRUE(reply.received.starts_with("HTTP/1.1 403")) << reply.received;
    EXPECT_TRUE(daemon.wait_for_line(fmt::format("ERROR server] ws error: origin {} is not allowed", origin)))
        << daemon.transcript();
  }
}

}  // namespace
}  // namespace trovand::testing
