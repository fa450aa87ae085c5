// Wiring the channels found in a call's result: what happens to streams whose
// route or connection is already gone or goes away, and to a FromRemote
// stream that is never wired at all. The io_context is only polled, so a wait that never
// ends shows as an unfinished consumer or producer, never as a hang.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "rpc/channels.hpp"
#include "rpc/call_context.hpp"
#include "rpc/connection.hpp"
#include "rpc/registry.hpp"
#include "rpc/streams.hpp"
#include "util/task.hpp"

namespace trovand::rpc {
namespace {

namespace asio = boost::asio;

// What a local consumer saw, once its stream ended.
struct Seen {
  bool ended = false;
  std::vector<std::uint32_t> elements;
  std::optional<std::string> failure;
};

class Wiring : public ::testing::Test {
 protected:
  Wiring() {
    auto [sender, receiver] = util::make_queue<TransportMessage>(64);
    outgoing_ = std::move(receiver);
    connection_ = std::make_shared<Connection>(Uid::fresh(), std::move(sender), io_.get_executor());
  }

  // A FromRemote stream, as a result carrying a `Sender` records it; the
  // consumer runs until the stream ends.
  Registrations from_remote(Uid& id, Seen& seen) {
    auto halves = channel<std::uint32_t>(1);
    util::spawn(io_.get_executor(), consume(std::move(halves.second), seen));
    return record([&](json::Writer& writer) { json::Codec<Sender<std::uint32_t>>::encode(halves.first, writer); }, id);
  }

  // A ToRemote stream, as a result carrying a `Receiver` records it; the
  // producer offers two elements and notes whether both went.
  Registrations to_remote(Uid& id, std::optional<bool>& sent) {
    auto halves = channel<std::uint32_t>(1);
    util::spawn(io_.get_executor(), produce(std::move(halves.first), sent));
    return record([&](json::Writer& writer) { json::Codec<Receiver<std::uint32_t>>::encode(halves.second, writer); }, id);
  }

  // Runs whatever is ready; waits stay pending.
  void settle() {
    io_.restart();
    io_.poll();
  }

  std::vector<TransportMessage> sent_messages() {
    std::vector<TransportMessage> messages;
    while (auto message = outgoing_->try_recv()) messages.push_back(std::move(*message));
    return messages;
  }

  asio::io_context io_;
  std::shared_ptr<Connection> connection_;
  std::optional<util::QueueReceiver<TransportMessage>> outgoing_;
  const Uid route_ = Uid::fresh();

 private:
  template <typename Encode>
  static Registrations record(Encode encode, Uid& id) {
    std::string text;
    auto registrations = SerializationContext::with_context([&] {
      json::Writer writer(text);
      encode(writer);
    });
    id = *Uid::parse(text.substr(1, text.size() - 2));
    return registrations;
  }

  static util::Awaitable<void> consume(Receiver<std::uint32_t> input, Seen& seen) {
    while (auto item = co_await input.recv()) {
      if (auto* failure = std::get_if<FailureInfo>(&*item)) {
        seen.failure = failure->request_error.value_or("");
      } else {
        seen.elements.push_back(std::get<std::uint32_t>(*item));
      }
    }
    seen.ended = true;
  }

  static util::Awaitable<void> produce(Sender<std::uint32_t> output, std::optional<bool>& sent) {
    // The first fits into the channel; the second waits until the pump
    // takes the first, which it does only with credit.
    const bool first = co_await output.send(7);
    sent = first && co_await output.send(8);
  }
};

TEST_F(Wiring, StreamsOfAResultThatArriveAfterTheConnectionEndedAreDropped) {
  connection_->registry().clear();
  Uid in, out;
  Seen seen;
  std::optional<bool> sent;
  auto registrations = from_remote(in, seen);
  auto more = to_remote(out, sent);
  std::move(more.begin(), more.end(), std::back_inserter(registrations));
  wire_streams(connection_, std::move(registrations), route_);
  settle();

  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.failure, fmt::format("Stream {} is cut: the connection is closed", in));
  EXPECT_EQ(sent, false) << "the producer still has a pump";
}

TEST_F(Wiring, StreamsOfAClosedRouteAreDroppedUntilItIsOpenedAgain) {
  connection_->registry().drop_route(route_);
  Uid in, out;
  Seen seen;
  std::optional<bool> sent;
  wire_streams(connection_, from_remote(in, seen), route_);
  wire_streams(connection_, to_remote(out, sent), route_);
  settle();
  EXPECT_EQ(seen.failure, fmt::format("Stream {} is cut: route {} is closed", in, route_));
  EXPECT_EQ(sent, false);

  connection_->registry().reopen_route(route_);
  (void)sent_messages();
  Seen open_seen;
  std::optional<bool> open_sent;
  wire_streams(connection_, from_remote(in, open_seen), route_);
  wire_streams(connection_, to_remote(out, open_sent), route_);
  settle();
  EXPECT_FALSE(open_seen.ended);
  EXPECT_FALSE(open_sent.has_value()) << "the producer's second element waits for credit";
  const auto messages = sent_messages();
  ASSERT_EQ(messages.size(), 1u);  // the first grant of the FromRemote stream
  EXPECT_EQ(read_rpc(std::get<Envelope>(messages[0]).payload).value(), RpcMessage(msg::StreamNext{in, 100}));
  connection_->registry().clear();
  settle();
}

TEST_F(Wiring, AFromRemoteStreamThatIsNeverWiredEndsInAFailure) {
  Uid in;
  Seen seen;
  {
    auto dropped = from_remote(in, seen);  // the result could not be sent, say
  }
  settle();
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.failure, fmt::format("Stream {} is cut before its start", in));
}

// A consumer that outlives the route of its stream (it belongs to another
// route, or is still busy) takes what was delivered before the cut, then
// learns why the stream ended: never a normal end.
TEST_F(Wiring, AStreamCutWhileElementsWaitDeliversThemThenTheReason) {
  Uid in;
  Seen seen;
  auto registrations = from_remote(in, seen);
  // The consumer holds no room while the test delivers: the channel holds
  // one element, the intake the rest.
  wire_streams(connection_, std::move(registrations), route_);
  for (std::uint32_t value : {1u, 2u, 3u}) {
    auto delivery = connection_->registry().deliver(in, json::Value(value));
    ASSERT_TRUE(delivery.has_value());
    ASSERT_EQ(delivery->kind, Delivery::Kind::accepted);
  }
  connection_->registry().drop_route(route_);
  settle();
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(seen.elements, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(seen.failure, fmt::format("Stream {} is cut: route {} is closed", in, route_));
}

// Tasks a call started belong to its route: closing the route or the
// connection cancels them, and a closed route refuses new ones.
TEST_F(Wiring, OwnedTasksEndWithTheirRouteAndTheirConnection) {
  struct Probe {
    int& alive;
    explicit Probe(int& count) : alive(count) { ++alive; }
    ~Probe() { --alive; }
  };
  int alive = 0;
  auto block_forever = [](std::shared_ptr<Probe> probe) -> util::Awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);
  };
  const Uid other_route = Uid::fresh();
  CallContext on_route(connection_, route_, Uid::fresh());
  CallContext on_other(connection_, other_route, Uid::fresh());
  on_route.spawn(block_forever(std::make_shared<Probe>(alive)));
  on_other.spawn(block_forever(std::make_shared<Probe>(alive)));
  settle();
  EXPECT_EQ(alive, 2);

  connection_->registry().drop_route(route_);
  settle();
  EXPECT_EQ(alive, 1) << "the closed route's task is cancelled, the other one runs";
  on_route.spawn(block_forever(std::make_shared<Probe>(alive)));
  settle();
  EXPECT_EQ(alive, 1) << "a closed route refuses new tasks";

  connection_->close();
  settle();
  EXPECT_EQ(alive, 0);
  EXPECT_TRUE(on_other.connection_lifetime().is_terminated());
}

}  // namespace
}  // namespace trovand::rpc
