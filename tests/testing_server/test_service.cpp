#include "test_service.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <boost/asio/steady_timer.hpp>

#include "logging/logging.hpp"
#include "rpc/channels.hpp"
#include "util/base64.hpp"
#include "util/task.hpp"

namespace trovand::testing {
namespace {

namespace asio = boost::asio;
using util::Awaitable;

// Two streams and a late value in one result.
struct StreamPair {
  rpc::Receiver<std::uint32_t> first;
  rpc::Receiver<std::uint32_t> second;
  rpc::Deferred<std::string> later;

  static constexpr auto json_record = json::record<StreamPair>(
      "struct StreamPair", json::field("first", &StreamPair::first), json::field("second", &StreamPair::second),
      json::field("later", &StreamPair::later));
};

// One receiver written under two keys: its second serialisation must fail.
struct SameReceiverTwice {
  rpc::Receiver<std::uint32_t> receiver;

  static constexpr auto json_record = json::record<SameReceiverTwice>(
      "struct SameReceiverTwice", json::field("one", &SameReceiverTwice::receiver),
      json::field("two", &SameReceiverTwice::receiver));
};

// How a consumed stream ended, as the test service saw it.
struct Consumed {
  std::vector<json::Value> elements;
  std::optional<std::string> failure;  // requestError of a failure item

  static constexpr auto json_record = json::record<Consumed>(
      "struct Consumed", json::field("elements", &Consumed::elements), json::field("failure", &Consumed::failure));
};

// Where consumers file what they saw, for a test to ask from any connection:
// a consumer's own report stream would die with the route or connection whose
// end the test wants to observe.
class Board {
 public:
  void release(const std::string& key) {
    std::lock_guard lock(mutex_);
    released_.insert(key);
  }
  bool released(const std::string& key) {
    std::lock_guard lock(mutex_);
    return released_.count(key) > 0;
  }
  void file(const std::string& key, Consumed consumed) {
    std::lock_guard lock(mutex_);
    results_[key] = std::move(consumed);
  }
  std::optional<Consumed> result(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = results_.find(key);
    if (found == results_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> released_;
  std::map<std::string, Consumed> results_;
};

Board& board() {
  static Board instance;
  return instance;
}

const logging::Target log{"testing"};

// Held by the tasks of `blockForever`: counts those still alive and says when
// one goes, so a test sees from outside whether closing a route, dropping a
// connection or stopping the daemon ended them.
class Probe {
 public:
  explicit Probe(std::string key) : key_(std::move(key)) { ++live; }
  ~Probe() {
    --live;
    TRV_INFO(log, "Probe {} released", key_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  static inline std::atomic<int> live{0};

 private:
  std::string key_;
};

Awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

template <typename T>
Awaitable<void> drain_into_board(rpc::Receiver<T> input, std::string key, bool gated) {
  while (gated && !board().released(key)) co_await sleep_for(std::chrono::milliseconds(5));
  Consumed consumed;
  while (auto item = co_await input.recv()) {
    if (auto* failure = std::get_if<rpc::FailureInfo>(&*item)) {
      consumed.failure = failure->request_error.value_or("");
      break;
    }
    consumed.elements.push_back(json::Value(std::get<T>(std::move(*item))));
  }
  board().file(key, std::move(consumed));
}

class TestApi : public rpc::Service<TestApi> {
 public:
  explicit TestApi(std::shared_ptr<util::StoreGate> stores) : stores_(std::move(stores)) {}

  static constexpr auto method_table() {
    return rpc::methods(rpc::method<&TestApi::echo>("echo", "value"),
                        rpc::method<&TestApi::sleep>("sleep", "millis"),
                        rpc::method<&TestApi::fail>("fail", "message", "cause"),
                        rpc::method<&TestApi::aborted_elsewhere>("abortedElsewhere"),
                        rpc::method<&TestApi::flag>("flag", "value"),
                        rpc::method<&TestApi::blob>("blob", "size"),
                        rpc::method<&TestApi::produce>("produce", "count", "output"),
                        rpc::method<&TestApi::echo_stream>("echoStream", "input", "output"),
                        rpc::method<&TestApi::consume>("consume", "input", "key", "gated"),
                        rpc::method<&TestApi::consume_numbers>("consumeNumbers", "input", "key"),
                        rpc::method<&TestApi::release>("release", "key"),
                        rpc::method<&TestApi::consumed>("consumed", "key"),
                        rpc::method<&TestApi::feed_senders>("feedSenders", "input"),
                        rpc::method<&TestApi::sudden_death>("suddenDeath"),
                        rpc::method<&TestApi::hold>("hold", "input", "report"),
                        rpc::method<&TestApi::drop_input>("dropInput", "input"),
                        rpc::method<&TestApi::two_inputs>("twoInputs", "first", "second"),
                        rpc::method<&TestApi::pair>("pair", "count"),
                        rpc::method<&TestApi::same_receiver_twice>("sameReceiverTwice"),
                        rpc::method<&TestApi::produce_until_closed>("produceUntilClosed", "output", "report"),
                        rpc::method<&TestApi::produce_bytes>("produceBytes", "count", "size", "seed", "output"),
                        rpc::method<&TestApi::sink>("sink", "input"),
                        rpc::method<&TestApi::block_forever>("blockForever", "key"),
                        rpc::method<&TestApi::live_probes>("liveProbes"),
                        rpc::method<&TestApi::close_stores>("closeStores"));
  }

  Awaitable<json::Value> close_stores() {
    stores_->close();
    co_return json::Value();
  }

  Awaitable<json::Value> echo(json::Value value) { co_return value; }

  // Answers at once and leaves a task behind that waits for a day, holding
  // a probe named `key`.
  Awaitable<json::Value> block_forever(rpc::CallContext call, std::string key) {
    call.spawn([](std::unique_ptr<Probe> probe) -> Awaitable<void> {
      co_await sleep_for(std::chrono::hours(24));
    }(std::make_unique<Probe>(std::move(key))));
    co_return json::Value();
  }

  // How many tasks of `blockForever` are still alive in this daemon.
  Awaitable<std::int64_t> live_probes() { co_return Probe::live.load(); }

  // Answers after `millis`, or never when cancelled first.
  Awaitable<std::string> sleep(std::uint32_t millis) {
    co_await sleep_for(std::chrono::milliseconds(millis));
    co_return "slept";
  }

  Awaitable<Result<json::Value>> fail(std::string message, std::optional<std::string> cause) {
    if (cause) co_return Error(*cause).context(message);
    co_return Error(message);
  }

  // Fails the way an operation aborted by some other task fails (a socket
  // closed under it), while this call itself is not cancelled.
  Awaitable<bool> aborted_elsewhere() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  Awaitable<bool> flag(bool value) { co_return value; }

  // A string of `size` letters: a small call with a large answer.
  Awaitable<std::string> blob(std::uint32_t size) { co_return std::string(size, 'x'); }

  // Sends 0 .. count-1, then ends.
  Awaitable<json::Value> produce(rpc::CallContext call, std::uint32_t count, rpc::Sender<std::uint32_t> output) {
    call.spawn([](std::uint32_t count, rpc::Sender<std::uint32_t> output) -> Awaitable<void> {
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!co_await output.send(i)) co_return;
      }
    }(count, std::move(output)));
    co_return json::Value();
  }

  // Sends every element of `input` back on `output`, and a failure as a failure.
  Awaitable<json::Value> echo_stream(rpc::CallContext call, rpc::Receiver<Base64> input, rpc::Sender<Base64> output) {
    call.spawn([](rpc::Receiver<Base64> input, rpc::Sender<Base64> output) -> Awaitable<void> {
      while (auto item = co_await input.recv()) {
        if (auto* failure = std::get_if<rpc::FailureInfo>(&*item)) {
          co_await output.queue().send(*failure);
          co_return;
        }
        if (!co_await output.send(std::get<Base64>(std::move(*item)))) co_return;
      }
    }(std::move(input), std::move(output)));
    co_return json::Value();
  }

  // Takes every element, then files what it saw under `key` (see `consumed`).
  // With `gated`, it takes nothing before `release(key)`.
  Awaitable<json::Value> consume(rpc::CallContext call, rpc::Receiver<json::Value> input, std::string key, bool gated) {
    call.spawn(drain_into_board(std::move(input), std::move(key), gated));
    co_return json::Value();
  }

  // The same for a stream of numbers (elements that are no number fail to decode).
  Awaitable<json::Value> consume_numbers(rpc::CallContext call, rpc::Receiver<std::uint32_t> input, std::string key) {
    call.spawn(drain_into_board(std::move(input), std::move(key), false));
    co_return json::Value();
  }

  Awaitable<json::Value> release(std::string key) {
    board().release(key);
    co_return json::Value();
  }

  // What the consumer filed under `key`, once it has.
  Awaitable<Consumed> consumed(std::string key) {
    for (;;) {
      if (auto found = board().result(key)) co_return std::move(*found);
      co_await sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Keeps `input` without reading it until `report`'s consumer goes away.
  Awaitable<json::Value> hold(rpc::CallContext call, rpc::Receiver<json::Value> input, rpc::Sender<std::uint32_t> report) {
    call.spawn([](rpc::Receiver<json::Value> input, rpc::Sender<std::uint32_t> report) -> Awaitable<void> {
      co_await report.closed();
    }(std::move(input), std::move(report)));
    co_return json::Value();
  }

  // Sends 7 into every sender the client streams in.
  Awaitable<json::Value> feed_senders(rpc::CallContext call, rpc::Receiver<rpc::Sender<std::uint32_t>> input) {
    call.spawn([](rpc::Receiver<rpc::Sender<std::uint32_t>> input) -> Awaitable<void> {
      while (auto item = co_await input.recv()) {
        auto* sender = std::get_if<rpc::Sender<std::uint32_t>>(&*item);
        if (!sender) co_return;
        co_await sender->send(7);
      }
    }(std::move(input)));
    co_return json::Value();
  }

  // A late value whose producer goes away without giving it.
  Awaitable<rpc::Deferred<std::string>> sudden_death() {
    auto [producer, later] = rpc::deferred<std::string>();
    co_return std::move(later);
  }

  // Drops its receiver at once: the client's next element finds no consumer.
  Awaitable<json::Value> drop_input(rpc::Receiver<json::Value> input) { co_return json::Value(); }

  Awaitable<json::Value> two_inputs(rpc::Receiver<json::Value> first, rpc::Receiver<json::Value> second) {
    co_return json::Value();
  }

  // Two streams of `count` numbers each and a late greeting.
  Awaitable<StreamPair> pair(rpc::CallContext call, std::uint32_t count) {
    auto [first_sender, first] = rpc::channel<std::uint32_t>(1);
    auto [second_sender, second] = rpc::channel<std::uint32_t>(1);
    auto [greeting, later] = rpc::deferred<std::string>();
    call.spawn([](std::uint32_t count, rpc::Sender<std::uint32_t> a, rpc::Sender<std::uint32_t> b,
                       util::OneShotSender<std::string> greeting) -> Awaitable<void> {
      for (std::uint32_t i = 0; i < count; ++i) {
        co_await a.send(i);
        co_await b.send(100 + i);
      }
      greeting.send("hello later");
    }(count, std::move(first_sender), std::move(second_sender), std::move(greeting)));
    co_return StreamPair{std::move(first), std::move(second), std::move(later)};
  }

  Awaitable<SameReceiverTwice> same_receiver_twice() {
    auto [sender, receiver] = rpc::channel<std::uint32_t>(1);
    co_return SameReceiverTwice{std::move(receiver)};
  }

  // Sends numbers until the client closes the stream, then reports on
  // `report` whether the producer saw its send fail.
  Awaitable<json::Value> produce_until_closed(rpc::CallContext call, rpc::Sender<std::uint32_t> output, rpc::Sender<bool> report) {
    call.spawn([](rpc::Sender<std::uint32_t> output, rpc::Sender<bool> report) -> Awaitable<void> {
      std::uint32_t i = 0;
      while (co_await output.send(i++)) {
      }
      co_await report.send(true);
    }(std::move(output), std::move(report)));
    co_return json::Value();
  }

  // For stream benchmarks: `count` chunks of `size` bytes, each the same
  // pseudo-random chunk (std::mt19937 seeded with `seed`, one byte per draw),
  // so a client can check what it receives without the producer paying for
  // fresh random bytes per chunk.
  Awaitable<json::Value> produce_bytes(rpc::CallContext call, std::uint32_t count, std::uint32_t size,
                                       std::uint32_t seed, rpc::Sender<Base64> output) {
    Base64 chunk;
    chunk.bytes.resize(size);
    std::mt19937 random(seed);
    for (auto& byte : chunk.bytes) byte = static_cast<std::uint8_t>(random());
    call.spawn([](std::uint32_t count, Base64 chunk, rpc::Sender<Base64> output) -> Awaitable<void> {
      for (std::uint32_t i = 0; i < count; ++i) {
        if (!co_await output.send(chunk)) co_return;
      }
    }(count, std::move(chunk), std::move(output)));
    co_return json::Value();
  }

  // For stream benchmarks: takes every chunk of `input` and drops it; answers,
  // once the stream has ended, with the number of bytes taken.
  Awaitable<Result<std::uint64_t>> sink(rpc::Receiver<Base64> input) {
    std::uint64_t total = 0;
    while (auto item = co_await input.recv()) {
      if (auto* failure = std::get_if<rpc::FailureInfo>(&*item)) {
        co_return Error(failure->request_error.value_or("the stream failed")).context("sink");
      }
      total += std::get<Base64>(*item).bytes.size();
    }
    co_return total;
  }

 private:
  std::shared_ptr<util::StoreGate> stores_;
};

}  // namespace

void register_test_service(rpc::ServiceRegistry& registry, std::shared_ptr<util::StoreGate> stores) {
  registry.register_provider(std::string(test_service_name), std::make_shared<TestApi>(std::move(stores)));
}

}  // namespace trovand::testing
