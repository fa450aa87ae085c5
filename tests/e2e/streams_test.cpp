// Streams through the real daemon: credit, grants, closing from either side,
// channels inside results and elements, and the work a call leaves behind
// ending with its route, its connection and the daemon.

#include <gtest/gtest.h>

#include <thread>

#include "daemon_fixture.hpp"
#include "test_service_name.hpp"

namespace trovand::testing {
namespace {

using namespace std::chrono_literals;

// Each call in the streams tests goes to this service, so one constant names it everywhere.
constexpr std::string_view test_api = test_service_name;

// Lets each call site write its arguments inline as a brace list, e.g. args({{"count", 2}}),
// instead of building a json::Object by hand.
json::Object args(std::initializer_list<json::Member> members) { return json::Object(members); }

// The exact text the daemon attaches when a receiver's intake overflows; the flood test compares
// both the client's close message and the consumer's recorded failure against it.
std::string overflow_text() {
  return "Receiver's buffer is overflown, perhaps producer does not respect Pause/Resume convention";
}

// False both when the wait timed out (nullopt) and when a message of another kind came; true only
// for StreamData whose payload equals `value`.
bool is_data(const std::optional<Message>& m, const json::Value& value) {
  auto* data = m ? std::get_if<msg::StreamData>(&*m) : nullptr;
  return data && data->data == value;
}
// With the default nullopt it matches only a clean end, so a stream closed with a failure fails
// this check unless that same FailureInfo is passed.
bool is_closed(const std::optional<Message>& m, const std::optional<FailureInfo>& error = std::nullopt) {
  auto* closed = m ? std::get_if<msg::StreamClosed>(&*m) : nullptr;
  return closed && closed->error == error;
}
// Matches a StreamNext of exactly `count` units; a grant of any other size counts as a mismatch.
bool is_grant(const std::optional<Message>& m, std::uint32_t count) {
  auto* next = m ? std::get_if<msg::StreamNext>(&*m) : nullptr;
  return next && next->count == count;
}

// Each test gets a freshly started daemon and a client connected to it.
class Streams : public DaemonWithClient {
 protected:
  void SetUp() override {
    // Trace for rpc::executor is needed because several tests wait for the executor's TRACE lines
    // about registered streams.
    start_daemon_and_client({{"TROVAND_LOG", "rpc::executor=trace,testing=info,server=info"}}, {},
                            testing_daemon_binary());
  }


  // Asks, on a connection of its own, what a consumer filed under `key`.
  json::Value consumed_value(const std::string& key) {
    auto other = RpcClient::connect(port_);
    auto outcome = other.call_and_wait(test_api, "consumed", args({{"key", key}}));
    // EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that returns a
    // value; on failure the result still comes back and fails the caller's comparison.
    EXPECT_TRUE(outcome.ok) << outcome.request_error();
    return outcome.result;
  }
};

// Builds the shape the consumer files: "elements" always, "failure" only when given, so the
// whole-value comparison with consumed_value also checks that a clean stream has no failure
// member.
json::Value consumed_record(json::Array elements, std::optional<std::string> failure) {
  json::Object record{{"elements", std::move(elements)}};
  if (failure) record.push_back("failure", *failure);
  return json::Value(std::move(record));
}

// ---- Streams the daemon produces --------------------------------------------

TEST_F(Streams, NothingFlowsWithoutCreditAndTheEndCostsOneUnit) {
  const auto out = Uid::fresh();
  // The call is answered before any element flows; the stream only starts moving once credit
  // arrives.
  ASSERT_TRUE(client().call_and_wait(test_api, "produce", args({{"count", 2}, {"output", stream_id_value(out)}})).ok);
  EXPECT_FALSE(client().wait_stream(out, 300ms)) << "data without credit";

  // A grant of zero must be a no-op, neither data nor a close.
  client().grant(out, 0);
  EXPECT_FALSE(client().wait_stream(out, 200ms)) << "a grant of 0 changed something";

  client().grant(out, 2);
  EXPECT_TRUE(is_data(client().wait_stream(out), json::Value(0)));
  EXPECT_TRUE(is_data(client().wait_stream(out), json::Value(1)));
  // Two units paid for the two elements; the StreamClosed needs a third unit of its own.
  EXPECT_FALSE(client().wait_stream(out, 300ms)) << "the end came without its unit of credit";

  client().grant(out, 1);
  EXPECT_TRUE(is_closed(client().wait_stream(out)));
}

// Ready messages leave the daemon in shared writes; pings the client sends
// meanwhile are answered in between, and every element arrives once, in order.
TEST_F(Streams, PingsAreAnsweredWhileManyElementsFlow) {
  // Many elements so that pings overlap the writes of the stream.
  constexpr int count = 3000;
  const auto out = Uid::fresh();
  ASSERT_TRUE(
      client().call_and_wait(test_api, "produce", args({{"count", count}, {"output", stream_id_value(out)}})).ok);
  // count + 1 units: one per element plus one for the closing message, e.g. 3000 + 1 = 3001.
  client().grant(out, count + 1);
  // All five pings go out before any element is read, so their pongs have to be interleaved with
  // stream writes.
  for (int i = 0; i < 5; ++i) client().socket().ping("during the stream");
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(is_data(client().wait_stream(out), json::Value(i))) << i;
  }
  EXPECT_TRUE(is_closed(client().wait_stream(out)));
  while (client().socket().pongs_received() < 5) ASSERT_TRUE(client().socket().wait_pong());
}

// A close handshake started while the daemon is writing a stream is answered
// with a close frame, after whatever the daemon had already sent.
TEST_F(Streams, AClientCloseDuringAStreamIsAnswered) {
  const auto out = Uid::fresh();
  // Far more elements than the test reads, so the daemon is still writing when the close handshake
  // starts.
  ASSERT_TRUE(
      client().call_and_wait(test_api, "produce", args({{"count", 100000}, {"output", stream_id_value(out)}})).ok);
  client().grant(out, 100001);
  // Waiting for one element makes sure the stream is really flowing before the close.
  ASSERT_TRUE(client().wait_stream(out));
  EXPECT_TRUE(client().socket().close()) << daemon().transcript();
}

TEST_F(Streams, ThreeUnitsCarryTwoElementsAndTheEnd) {
  const auto out = Uid::fresh();
  client().grant(out, 3);  // for a stream that does not exist yet: ignored
  ASSERT_TRUE(client().call_and_wait(test_api, "produce", args({{"count", 2}, {"output", stream_id_value(out)}})).ok);
  // This grant is the one that counts: two elements plus the end, 2 + 1 = 3.
  client().grant(out, 3);
  EXPECT_TRUE(is_data(client().wait_stream(out), json::Value(0)));
  EXPECT_TRUE(is_data(client().wait_stream(out), json::Value(1)));
  EXPECT_TRUE(is_closed(client().wait_stream(out)));
}

TEST_F(Streams, ClosingADaemonProducedStreamStopsItsProducer) {
  const auto out = Uid::fresh();
  const auto report = Uid::fresh();
  // The producer sends on `output` until a send fails, then reports true on `report`.
  ASSERT_TRUE(client()
                  .call_and_wait(test_api, "produceUntilClosed",
                                 args({{"output", stream_id_value(out)}, {"report", stream_id_value(report)}}))
                  .ok);
  client().grant(report, 2);
  // Exactly three units, so exactly the elements 0, 1 and 2 arrive before the close.
  client().grant(out, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_data(client().wait_stream(out), json::Value(i)));
  client().close_stream(out);
  EXPECT_TRUE(is_data(client().wait_stream(report), json::Value(true))) << "the producer's send did not fail";
  // Credit after the client's close must draw neither data nor a StreamClosed within 300 ms.
  client().grant(out, 10);
  EXPECT_FALSE(client().wait_stream(out, 300ms)) << "the daemon answered the client's close";
}

TEST_F(Streams, AResultWithChannelsIsAnsweredBeforeItsStreamsFlow) {
  // The result of `pair` is an object whose "first", "second" and "later" members are channel ids.
  const auto id = client().call(test_api, "pair", args({{"count", 2}}));
  auto answer = client().wait_answer(id);
  ASSERT_TRUE(answer && answer->ok);
  const auto& result = answer->result.as_object();
  std::set<std::string> ids;
  for (const char* key : {"first", "second", "later"}) {
    auto* value = result.find(key);
    ASSERT_TRUE(value && value->is_string()) << key;
    // Each id must be a string of the length the daemon writes ids in.
    ASSERT_EQ(value->as_string().size(), 20u);
    ids.insert(value->as_string());
  }
  // Three distinct ids: no channel is reused within one result.
  EXPECT_EQ(ids.size(), 3u);
  // Dereferencing the parsed Uid relies on the asserts above having checked each member.
  auto uid = [&](const char* key) { return *Uid::parse(result.find(key)->as_string()); };

  // Credit only after the answer arrived: the answer comes before any of its streams flow.
  client().grant(uid("first"), 10);
  client().grant(uid("second"), 10);
  client().grant(uid("later"), 10);
  // Each wait is per stream, so this checks order within each stream, not across them; "second"
  // counts from 100.
  EXPECT_TRUE(is_data(client().wait_stream(uid("first")), json::Value(0)));
  EXPECT_TRUE(is_data(client().wait_stream(uid("second")), json::Value(100)));
  EXPECT_TRUE(is_data(client().wait_stream(uid("first")), json::Value(1)));
  EXPECT_TRUE(is_data(client().wait_stream(uid("second")), json::Value(101)));
  EXPECT_TRUE(is_closed(client().wait_stream(uid("first"))));
  EXPECT_TRUE(is_closed(client().wait_stream(uid("second"))));
  // "later" delivers its value only once, then ends cleanly.
  EXPECT_TRUE(is_data(client().wait_stream(uid("later")), json::Value("hello later")));
  EXPECT_TRUE(is_closed(client().wait_stream(uid("later"))));
}

TEST_F(Streams, ADeferredWithoutAValueEndsInSuddenDeath) {
  auto answer = client().call_and_wait(test_api, "suddenDeath");
  ASSERT_TRUE(answer.ok);
  // The result is a bare string naming the deferred channel.
  const auto later = *Uid::parse(answer.result.as_string());
  client().grant(later, 5);
  // With credit granted, the deferred channel ends with the failure "Sudden death" instead of a
  // value.
  EXPECT_TRUE(is_closed(client().wait_stream(later), FailureInfo::request("Sudden death")));
}

TEST_F(Streams, AReceiverSerialisedTwiceFailsTheCall) {
  auto answer = client().call_and_wait(test_api, "sameReceiverTwice");
  // The whole error chain is compared, including its "Caused by" block.
  EXPECT_EQ(answer.request_error(),
            "failed to serialize return value\n\nCaused by:\n    Contents of this receiver was already taken, perhaps "
            "it was serialized twice? This is not supported at the moment");
}

TEST_F(Streams, ChannelArgumentsThatDoNotDecodeRegisterNothing) {
  // An integer where a channel id string is expected fails decoding of the arguments.
  auto number = client().call_and_wait(test_api, "produce", args({{"count", 1}, {"output", 5}}));
  EXPECT_EQ(number.request_error(), "invalid type: integer `5`, expected a string");

  const auto first = Uid::fresh();
  // The first channel decodes; the second is 37 characters, one past the 36-character limit, so
  // the call fails after the first was read.
  auto second_bad = client().call_and_wait(
      test_api, "twoInputs", args({{"first", stream_id_value(first)}, {"second", std::string(37, 'x')}}));
  EXPECT_EQ(second_bad.request_error(),
            "Invalid UID format \"" + std::string(37, 'x') + "\": UID should be at most 36 characters long");
  // The first channel was closed: no grant for it, nothing registered.
  client().send_element(first, json::Value(1));
  // The element to `first` finds no registered stream, which shows the decoded first channel was
  // not kept.
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("TRACE rpc::executor] No stream registered for id {}", first)))
      << daemon().transcript();
  // No grant and no close either: the client hears nothing about `first`.
  EXPECT_FALSE(client().wait_stream(first, 200ms));
}

// ---- Streams the client produces ---------------------------------------------

TEST_F(Streams, TheDaemonGrantsAHundredAndAgainAfterTheNinetyFirst) {
  const auto in = Uid::fresh();
  // Ungated, the consumer reads at once, so the daemon's grants follow the elements it takes in.
  ASSERT_TRUE(client()
                  .call_and_wait(test_api, "consume",
                                 args({{"input", stream_id_value(in)}, {"key", "grants"}, {"gated", false}}))
                  .ok);
  // The first grant is 100 units.
  EXPECT_TRUE(is_grant(client().wait_stream(in), 100));
  for (int i = 0; i < 90; ++i) client().send_element(in, json::Value(i));
  // Ninety elements draw no second grant yet.
  EXPECT_FALSE(client().wait_stream(in, 300ms)) << "a second grant before the 91st element";
  client().send_element(in, json::Value(90));
  // The 91st element triggers another grant of 100.
  EXPECT_TRUE(is_grant(client().wait_stream(in), 100));
  client().close_stream(in);
  // The forwarder stops and says so, even though the client closed the stream.
  EXPECT_TRUE(is_closed(client().wait_stream(in)));

  json::Array expected;
  // The record holds 0 to 90 in order and no failure, although the client closed the stream.
  for (int i = 0; i < 91; ++i) expected.push_back(json::Value(i));
  EXPECT_EQ(consumed_value("grants"), consumed_record(expected, std::nullopt));
}

TEST_F(Streams, AClientFailureArrivesAfterTheBufferedElements) {
  const auto in = Uid::fresh();
  ASSERT_TRUE(client()
                  .call_and_wait(test_api, "consume",
                                 args({{"input", stream_id_value(in)}, {"key", "failed"}, {"gated", true}}))
                  .ok);
  for (int i = 0; i < 3; ++i) client().send_element(in, json::Value(i));
  // The failure is sent after three elements that still wait in the daemon's buffer.
  client().close_stream(in, FailureInfo::request("client gave up"));
  client().call_and_wait(test_api, "release", args({{"key", "failed"}}));
  // Once released, the consumer sees the three elements first, then the client's failure text.
  EXPECT_EQ(consumed_value("failed"),
            consumed_record({json::Value(0), json::Value(1), json::Value(2)}, std::string("client gave up")));
}

TEST_F(Streams, AConsumerThatStopsReadingGetsNoGrantsAndOverflowCutsTheStream) {
  const auto in = Uid::fresh();
  ASSERT_TRUE(
      client()
          .call_and_wait(test_api, "consume", args({{"input", stream_id_value(in)}, {"key", "flood"}, {"gated", true}}))
          .ok);
  EXPECT_TRUE(is_grant(client().wait_stream(in), 100));
  // Ignore the grants: the intake fills up behind the gated consumer.
  std::optional<Message> answer;
  // Counts what was sent, which is also the value of the next element.
  int sent = 0;
  while (sent < 2000 && !answer) {
    client().send_element(in, json::Value(sent++));
    // Every 64 elements, a zero-timeout check for the close without blocking the flood.
    if (sent % 64 == 0) answer = client().wait_stream(in, 0ms);
  }
  // If 2000 sends drew nothing yet, block until the daemon's answer arrives.
  if (!answer) answer = client().wait_stream(in);
  EXPECT_TRUE(is_closed(answer, FailureInfo::request(overflow_text())))
      << "after " << sent << " elements";
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("WARN rpc::executor] Receiver's buffer is overflown, closing stream {}", in)));

  client().call_and_wait(test_api, "release", args({{"key", "flood"}}));
  auto seen = consumed_value("flood").as_object();
  const auto& elements = seen.find("elements")->as_array();
  // At least 1024 elements were kept before the cut.
  ASSERT_GE(elements.size(), 1024u);
  // What was kept is the unbroken start of the stream: 0, 1, 2, ... with no gap or duplicate.
  for (std::size_t i = 0; i < elements.size(); ++i) ASSERT_EQ(elements[i], json::Value(i));
  EXPECT_EQ(*seen.find("failure"), json::Value(overflow_text()));
}

TEST_F(Streams, AnElementThatDoesNotDecodeCutsTheStreamAfterTheOthers) {
  const auto in = Uid::fresh();
  ASSERT_TRUE(
      client().call_and_wait(test_api, "consumeNumbers", args({{"input", stream_id_value(in)}, {"key", "typed"}})).ok);
  EXPECT_TRUE(is_grant(client().wait_stream(in), 100));
  client().send_element(in, json::Value(1));
  client().send_element(in, json::Value(2));
  // A string where the consumer expects a u32 number.
  client().send_element(in, json::Value("three"));
  const std::string error = "invalid type: string \"three\", expected u32";
  EXPECT_TRUE(is_closed(client().wait_stream(in), FailureInfo::request(error)));
  EXPECT_TRUE(daemon().wait_for_line("ERROR rpc::executor] Deserialization error: " + error));
  // The two numbers before the bad element are kept, then the decode error is the failure.
  EXPECT_EQ(consumed_value("typed"), consumed_record({json::Value(1), json::Value(2)}, error));
}

// The consumer itself belongs to the route and is cancelled with it; what a
// consumer that outlives a cut sees is the stream module's own affair.
TEST_F(Streams, AClosedRouteTellsTheClientItsStreamsAreClosed) {
  const auto route = Uid::fresh();
  const auto in = Uid::fresh();
  // Passing a route id ties the call, and the consumer it starts, to that route.
  client().call(test_api, "consume", args({{"input", stream_id_value(in)}, {"key", "route"}, {"gated", true}}), route);
  EXPECT_TRUE(is_grant(client().wait_stream(in), 100));
  client().send_element(in, json::Value("kept"), route);
  // Closing the route cancels its consumer with the elements still unread.
  client().close_route(route);
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("Route {} is closed", route)));
  // The client is told the stream is closed without having closed it itself.
  EXPECT_TRUE(is_closed(client().wait_stream(in)));
}

// ---- Work a call leaves behind ---------------------------------------------------

class OwnedWork : public Streams {
 protected:
  // Waits until the daemon has `count` tasks of blockForever alive.
  bool live_probes_reach(std::int64_t count) {
    // Polls `liveProbes` every 10 ms until it reports exactly `count`, or gives up at kWaitLimit.
    const auto deadline = Clock::now() + kWaitLimit;
    while (Clock::now() < deadline) {
      auto outcome = client().call_and_wait(test_api, "liveProbes");
      if (outcome.ok && outcome.result == json::Value(count)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(OwnedWork, EndsWithItsRoute) {
  const auto route = Uid::fresh();
  // The task blocks after answering, so it stays alive after the call ends.
  const auto id = client().call(test_api, "blockForever", args({{"key", "route"}}), route);
  ASSERT_TRUE(client().wait_answer(id));
  ASSERT_TRUE(live_probes_reach(1));
  client().close_route(route);
  // Closing the route ends the task even though the call was already answered.
  EXPECT_TRUE(live_probes_reach(0));
}

TEST_F(OwnedWork, EndsWithItsConnection) {
  {
    // A second connection of its own, destroyed at the end of this block.
    auto other = RpcClient::connect(port_);
    ASSERT_TRUE(other.call_and_wait(test_api, "blockForever", args({{"key", "connection"}})).ok);
    ASSERT_TRUE(live_probes_reach(1));
  }  // gone without a close handshake
  // Losing the connection ends the task it started.
  EXPECT_TRUE(live_probes_reach(0));
}

TEST_F(OwnedWork, EndsWithTheDaemon) {
  ASSERT_TRUE(client().call_and_wait(test_api, "blockForever", args({{"key", "daemon"}})).ok);
  // Closing stdin starts the daemon's shutdown.
  daemon().close_stdin();
  const auto released = daemon().wait_for_line("Probe daemon released");
  const auto stopped = daemon().wait_for_line("trovand-server is shut down");
  ASSERT_TRUE(released && stopped) << daemon().transcript();
  // The probe is released before the daemon reports that it is shut down.
  EXPECT_LT(released->index, stopped->index);
  // The shutdown still ends in a clean exit with status 0.
  EXPECT_EQ(daemon().wait_exit(), ExitStatus::exited(0));
}

TEST_F(Streams, AConsumerThatGoesAwayEndsTheStreamForTheClient) {
  const auto in = Uid::fresh();
  // The consumer drops its input, so the first element it gets is the last.
  ASSERT_TRUE(client().call_and_wait(test_api, "dropInput", args({{"input", stream_id_value(in)}})).ok);
  EXPECT_TRUE(is_grant(client().wait_stream(in), 100));
  client().send_element(in, json::Value(1));
  // The client sees a clean close of the input it was still producing.
  EXPECT_TRUE(is_closed(client().wait_stream(in)));
}

TEST_F(Streams, ChannelsInsideElementsAreWired) {
  const auto in = Uid::fresh();
  ASSERT_TRUE(client().call_and_wait(test_api, "feedSenders", args({{"input", stream_id_value(in)}})).ok);
  EXPECT_TRUE(is_grant(client().wait_stream(in), 100));
  const auto nested = Uid::fresh();
  // The element is itself a channel id, so the daemon registers it as a new stream on arrival.
  client().send_element(in, stream_id_value(nested));
  EXPECT_TRUE(daemon().wait_for_line(
      fmt::format("TRACE rpc::executor] Accepted message to {}, registered new streams: [{}]", in, nested)));
  // One unit is enough for the nested stream's single value, 7.
  client().grant(nested, 1);
  EXPECT_TRUE(is_data(client().wait_stream(nested), json::Value(7)));
}

TEST_F(Streams, ClosingARouteStopsItsPumps) {
  const auto route = Uid::fresh();
  const auto out = Uid::fresh();
  // A produce call tied to a route; its stream starts only once credit arrives.
  const auto id = client().call(test_api, "produce", args({{"count", 5}, {"output", stream_id_value(out)}}), route);
  ASSERT_TRUE(client().wait_answer(id));
  client().close_route(route);
  EXPECT_TRUE(daemon().wait_for_line(fmt::format("Route {} is closed", route)));
  // Credit after the route is closed must draw nothing: the route's pumps are gone.
  client().grant(out, 10, route);
  EXPECT_FALSE(client().wait_stream(out, 300ms));
}

}  // namespace
}  // namespace trovand::testing
