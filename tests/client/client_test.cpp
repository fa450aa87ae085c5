// The client library against the real daemon (the testing build, for the
// test service's consumers and probes): calls and their failures,
// cancellation, routes, and streams both ways under credit.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/client.hpp"
#include "client/services.hpp"
#include "daemon_process.hpp"
#include "temp_dir.hpp"
#include "wire_helpers.hpp"

namespace trovand::client {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::DaemonOptions;
using testing::DaemonProcess;
namespace fs = std::filesystem;
using trovand::testing::wire::random_bytes;
using trovand::testing::wire::read_file;
using trovand::testing::wire::write_content;

// Methods of this service (sleep, fail, consume, produce, release, consumed, blockForever,
// liveProbes) put the daemon into the states that the tests below check.
constexpr std::string_view test_service = "trovand.test.TestApi";

// Waits on the current coroutine's executor. It is raced with || against calls and sends, and also
// gives the daemon time to act.
Awaitable<void> sleep_ms(int millis) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(millis));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Reinterprets the characters in place without copying, so the span is valid only while the viewed
// text lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sends the numbers from `sent` on up to `until`, counting them.
Awaitable<void> send_numbers(OutStream& stream, int& sent, int until) {
  // sent is advanced in place, so when a || race cancels this coroutine the caller still sees how
  // many numbers went out. A false result from send stops the loop early.
  for (; sent < until; ++sent) {
    if (!co_await stream.send(std::to_string(sent))) co_return;
  }
}

// Each test gets its own daemon on a free port, a client connected to it, and a temporary
// directory. daemon_ is optional so that a test can reset it to kill the daemon.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::free_port();
    DaemonOptions options;
    options.binary = testing::testing_daemon_binary();
    options.args = {"--port", std::to_string(port_), "--instance", std::string(testing::kTestInstance)};
    // Trace logging of the RPC executor makes the daemon print the "Request N is cancelled" and
    // "Stream N is closed" lines that tests wait for.
    options.env = {{"TROVAND_LOG", "rpc::executor=trace,testing=info"}};
    daemon_.emplace(DaemonProcess::spawn(std::move(options)));
    // This must come before the client is built, because Client connects in its constructor and a
    // refused connection throws ConnectionError.
    ASSERT_TRUE(testing::wait_until_listening(port_)) << daemon_->transcript();
    client_.emplace(ConnectOptions{"127.0.0.1", port_});
  }

  template <typename T>
  T run(Awaitable<T> work) {
    // Runs the awaitable to completion on the client's loop and returns its value. Failures from
    // the call come out here as exceptions.
    return client_->run(std::move(work));
  }
  Connection& connection() { return client_->connection(); }

  // Returns what the test service recorded for a consume call with this key: an "elements" array,
  // plus a "failure" entry when the stream failed.
  json::Value consumed(const std::string& key) {
    return run(connection().call(test_service, "consumed", json::Object{{"key", key}}));
  }

  std::uint16_t port_ = 0;
  std::optional<DaemonProcess> daemon_;
  std::optional<Client> client_;
  testing::TempDir dir_;
};

// CallError carries the daemon's failure text both as what() and as request_error. A nested cause
// arrives formatted as "Caused by:" with indentation, while file failures arrive as IoError with a
// type name.
TEST_F(ClientTest, CallsGiveTypedResultsAndTheDaemonsFailureTexts) {
  FsApi fs_api(connection());
  const auto greeting = run(fs_api.greeting());
  EXPECT_EQ(greeting.instance, testing::kTestInstance);
  EXPECT_EQ(greeting.os, "linux");
  EXPECT_EQ(connection().daemon_address().str(), testing::kTestInstance);

  struct Case {
    std::string_view service, method;
    json::Object args;
    std::string text;
  };
  const std::vector<Case> failing = {
      {fs_service, "nope", {}, "Service zelko.api.FsApi has not method nope"},
      {test_service, "sleep", {{"millis", "soon"}}, "invalid type: string \"soon\", expected u32"},
      {test_service, "fail", {{"message", "outer"}, {"cause", "inner"}}, "outer\n\nCaused by:\n    inner"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.method);
    try {
      run(connection().call(c.service, c.method, c.args));
      ADD_FAILURE() << "no failure";
    } catch (const CallError& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(e.failure().request_error, c.text);
    }
  }

  const auto missing = (dir_ / "missing").string();
  try {
    run(fs_api.attributes(missing));
    ADD_FAILURE() << "no failure";
  } catch (const IoError& e) {
    EXPECT_EQ(e.type(), "FileNotFound");
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2), path: " + missing);
  }
}

// start_call sends the request without waiting. Index 1 means the timer won, and losing the race
// cancels the answer, which makes the client send a cancel. The short sleep call afterwards shows
// the connection still answers.
TEST_F(ClientTest, CancellingACallSendsCancelAndLeavesTheConnectionWorking) {
  // Cancelled by losing a race against a timer, and explicitly.
  auto raced = connection().start_call(test_service, "sleep", {{"millis", 60000}});
  const auto winner = run([&]() -> Awaitable<std::size_t> {
    auto outcome = co_await (connection().answer(raced) || sleep_ms(50));
    co_return outcome.index();
  }());
  EXPECT_EQ(winner, 1u);
  auto explicit_call = connection().start_call(test_service, "sleep", {{"millis", 60000}});
  connection().cancel(explicit_call);
  EXPECT_EQ(run(connection().call(test_service, "sleep", {{"millis", 1}})), json::Value("slept"));

  for (const auto& call : {raced, explicit_call}) {
    EXPECT_TRUE(daemon_->wait_for_line(fmt::format("Request {} is cancelled", call.request_id)))
        << daemon_->transcript();
  }
}

// blockForever returns null at once but keeps a probe alive under its key, so liveProbes counts 1.
// Closing the route fails its pending answer with StreamError and releases the probe, bringing the
// count back to 0.
TEST_F(ClientTest, ClosingARouteEndsItsWorkOnBothSides) {
  const auto route = connection().open_route();
  EXPECT_EQ(run(connection().call(test_service, "blockForever", {{"key", "on-route"}}, route)), json::Value());
  auto pending = connection().start_call(test_service, "sleep", {{"millis", 60000}}, route);
  EXPECT_EQ(run(connection().call(test_service, "liveProbes")), json::Value(1));

  connection().close_route(route);
  EXPECT_THROW(run(connection().answer(pending)), StreamError);
  EXPECT_TRUE(daemon_->wait_for_line("Probe on-route released")) << daemon_->transcript();
  EXPECT_EQ(run(connection().call(test_service, "liveProbes")), json::Value(0));
}

TEST_F(ClientTest, FileContentTravelsBothWaysUnderCredit) {
  // Several hundred chunks each way: a stream stalls unless credit is granted
  // again as it is used.
  FsApi fs_api(connection());
  const auto source = dir_ / "source";
  // 5 MiB plus 17 bytes, so the final chunk is a short one.
  const auto content = random_bytes(5 * 1024 * 1024 + 17, 1);
  write_content(source, content);

  const auto received = run([&]() -> Awaitable<std::string> {
    auto reader = co_await fs_api.read_file(source.string());
    std::string out;
    while (co_await reader.next(out)) {
    }
    co_return out;
  }());
  EXPECT_TRUE(received == content) << "received " << received.size() << " bytes";

  const auto target = dir_ / "target";
  const auto hash = run([&]() -> Awaitable<std::string> {
    auto writer = co_await fs_api.write_file(target.string(), std::nullopt);
    // The content is sent in 10000-byte slices. finish returns the daemon's hash, which is
    // compared below with a separate hash call on the source.
    for (std::size_t at = 0; at < content.size(); at += 10000) {
      EXPECT_TRUE(co_await writer.write(as_bytes(std::string_view(content).substr(at, 10000))));
    }
    co_return co_await writer.finish();
  }());
  EXPECT_TRUE(read_file(target) == content);
  EXPECT_EQ(hash, run(fs_api.hash(source.string())));

  try {
    run([&]() -> Awaitable<void> {
      // The expected hash is checked against the target's current content: the mismatch reports
      // the hash of the content written above, not of "replaced".
      auto writer = co_await fs_api.write_file(target.string(), "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
      co_await writer.write(as_bytes("replaced"));
      co_await writer.finish();
    }());
    ADD_FAILURE() << "no failure";
  } catch (const IoError& e) {
    EXPECT_EQ(e.type(), "FileHashMismatch");
    EXPECT_EQ(e.actual_hash(), hash);
  }

  try {
    run(fs_api.read_file((dir_ / "missing").string()));
    ADD_FAILURE() << "no failure";
  } catch (const IoError& e) {
    EXPECT_EQ(e.type(), "FileNotFound");
  }
}

TEST_F(ClientTest, AWriterDroppedMidwayLeavesTheOldContent) {
  FsApi fs_api(connection());
  const auto target = dir_ / "kept";
  write_content(target, "old content");
  // The writer goes out of scope when the coroutine returns, without finish, so the daemon sees
  // its stream end early and must keep the old file.
  run([&]() -> Awaitable<void> {
    auto writer = co_await fs_api.write_file(target.string(), std::nullopt);
    co_await writer.write(as_bytes("new content, cut"));
  }());
  // The daemon has seen the failure once a later call on the same
  // connection is answered and the writer's job is done.
  EXPECT_EQ(run(connection().call(test_service, "sleep", {{"millis", 200}})), json::Value("slept"));
  EXPECT_EQ(read_file(target), "old content");
}

TEST_F(ClientTest, AProducerSendsOnlyWhatTheDaemonGranted) {
  auto input = connection().out_stream();
  // The stream is created before the call so that its id can be passed in the arguments. With
  // gated set, the consumer takes nothing until release.
  run(connection().call(test_service, "consume", {{"input", input.id_value()}, {"key", "gated"}, {"gated", true}}));
  // The gated consumer takes nothing: the daemon's first grant is all there is.
  int sent = 0;
  // The sends stop once credit runs out. The timer wins after 300 ms and cancels the sender,
  // leaving sent at 100 — the daemon's first grant.
  run(send_numbers(input, sent, 1000) || sleep_ms(300));
  EXPECT_EQ(sent, 100);
  EXPECT_EQ(input.credit(), 0u);

  // Release lets the consumer take elements and grant credit again, so the remaining 250 numbers
  // go through and finish ends the stream normally.
  run(connection().call(test_service, "release", {{"key", "gated"}}));
  run(send_numbers(input, sent, 350));
  run(input.finish());
  EXPECT_EQ(sent, 350);
  const auto seen = consumed("gated");
  ASSERT_TRUE(seen.find("elements")) << json::to_string(seen);
  ASSERT_EQ(seen.find("elements")->as_array().size(), 350u);
  EXPECT_EQ(seen.find("elements")->as_array()[349], json::Value(349));
  EXPECT_FALSE(seen.find("failure")) << json::to_string(seen);

  // Dropped before its end, a stream fails on the daemon's side.
  run([&]() -> Awaitable<void> {
    auto dropped = connection().out_stream();
    co_await connection().call(test_service, "consume",
                               {{"input", dropped.id_value()}, {"key", "dropped"}, {"gated", false}});
    co_await dropped.send("1");
  }());
  const auto cut = consumed("dropped");
  ASSERT_TRUE(cut.find("elements") && cut.find("failure")) << json::to_string(cut);
  // The one element sent before the drop is kept, and the stream is also recorded as failed.
  EXPECT_EQ(cut.find("elements")->as_array().size(), 1u);
}

TEST_F(ClientTest, AConsumerIsSentOnlyWhatItGranted) {
  struct Case {
    const char* label;
    Credit credit;
    std::size_t buffered_after_one;  // granted so far, less the one taken
  };
  for (const auto& c : {Case{"the daemon's rule", Credit{}, 99}, Case{"bulk", bulk_credit, 199}}) {
    SCOPED_TRACE(c.label);
    auto output = connection().in_stream({}, c.credit);
    run(connection().call(test_service, "produce", {{"count", 1000}, {"output", output.id_value()}}));
    EXPECT_EQ(run(output.next()), json::Value(0));
    run(sleep_ms(200));  // time for more than was granted to arrive
    // Taking one element leaves the granted count minus one buffered: 99 under the daemon's rule
    // and 199 under bulk credit. The 200 ms wait shows that nothing beyond the grant arrives.
    EXPECT_EQ(output.buffered(), c.buffered_after_one);
    std::uint64_t expected = 1;
    run([&]() -> Awaitable<void> {
      while (auto element = co_await output.next()) EXPECT_EQ(*element, json::Value(expected++));
    }());
    // Elements 1 to 999 follow element 0 in order, so the counter ends at 1000.
    EXPECT_EQ(expected, 1000u);
  }
}

TEST_F(ClientTest, AConsumerThatStopsEarlyCancelsTheDaemonsProducer) {
  FsApi fs_api(connection());
  const auto source = dir_ / "big";
  write_content(source, random_bytes(4 * 1024 * 1024, 2));
  Uid id;
  run([&]() -> Awaitable<void> {
    auto stream = connection().in_stream();
    id = stream.id();
    // readFile is called directly with the stream's id instead of through FsApi, so the test can
    // cancel after the first chunk.
    auto args = json::Object{{"path", path_json(source.string())}, {"byteStream", stream.id_value()}};
    co_await connection().call(fs_service, "readFile", std::move(args));
    EXPECT_TRUE(co_await stream.next());
    stream.cancel();
    EXPECT_TRUE(stream.ended());
  }());
  // The daemon logs the stream's closure after the cancel. The following hash call shows it still
  // serves requests on the same connection.
  EXPECT_TRUE(daemon_->wait_for_line(fmt::format("Stream {} is closed", id))) << daemon_->transcript();
  EXPECT_EQ(run(fs_api.hash(source.string())).size(), 28u);
}

TEST_F(ClientTest, TheConnectionsEndReachesEveryWaiter) {
  auto pending = connection().start_call(test_service, "sleep", {{"millis", 60000}});
  auto stream = connection().in_stream();
  // Destroying the DaemonProcess kills the process, so the connection ends under the pending call
  // and the open stream.
  daemon_.reset();  // kills the daemon
  EXPECT_THROW(run(connection().answer(pending)), ConnectionError);
  EXPECT_THROW(run(stream.next()), StreamError);
  // After the connection has ended, start_call throws at once instead of returning a handle.
  EXPECT_THROW(connection().start_call(fs_service, "getGreeting"), ConnectionError);

  const auto closed_port = testing::free_port();
  try {
    // The free port is expected to have no listener, so the constructor throws with the host, port
    // and system message.
    Client nowhere(ConnectOptions{"127.0.0.1", closed_port});
    ADD_FAILURE() << "connected to a closed port";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", closed_port));
  }
}

}  // namespace
}  // namespace trovand::client
