/*
 * The client's side of the daemon's message protocol over one WebSocket: a shared `Core` owns the
 * socket, a reader task that routes each incoming message by request or stream id, and a writer
 * task that flushes queued text whenever output is queued. Calls, streams the daemon produces and
 * streams the client produces each keep a state object shared between a map of `Core` and the
 * caller's handle; `Core` fills it and fires its signal, and the handle's coroutines wait on that
 * signal. Each state is filed under a route, so closing a route or losing the connection marks the
 * matching states lost and wakes their waiters. Credit paces both directions: the client grants
 * batches of elements, and spends one credit for each element or end it sends.
 */
#include "client/connection.hpp"

#include <deque>
#include <unordered_map>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "util/base64.hpp"
#include "util/task.hpp"

namespace trovand::client {

namespace detail {
namespace {

// Streams and calls wait for room while this much is waiting to be written.
constexpr std::size_t kMaxPendingBytes = 4 * 1024 * 1024;
// Credit and ends the daemon sent for streams not registered yet (those of
// an accepted socket, whose credit may come before the announcement is read).
constexpr std::size_t kMaxEarlyStreams = 1024;

// Waits until `signal` changes from the version `seen`.
Awaitable<void> changed(const util::Signal& signal, std::int64_t seen) { co_await signal.changed_since(seen); }

}  // namespace

// The answer of one call, shared by its `PendingCall` and `calls` until an answer, a cancel or an
// end removes it from the map; the answer and an end set `done`, and a cancel leaves it unset.
struct CallState {
  Uid route;
  bool done = false;
  std::optional<json::Value> result;
  std::optional<FailureInfo> failure;
  std::optional<std::string> lost;  // the connection or route ended first
  util::Signal changed;
};

// Elements received and not yet taken; `remaining` is credit granted minus elements taken, so
// `items.size() <= remaining` is the rule `handle(StreamData)` enforces.
struct InState {
  Uid id;
  Uid route;
  std::deque<json::Value> items;
  bool started = false;  // first credit granted
  bool ended = false;    // the daemon's stream_closed came, or the route or connection ended
  bool cancelled = false;
  std::optional<FailureInfo> failure;
  std::optional<std::string> lost;
  std::int64_t remaining = 0;  // granted and not yet taken
  // `next()` grants `grant` more elements whenever `remaining` falls below `regrant_below`.
  Credit credit;
  util::Signal changed;
};

// `credit` counts what the daemon still allows; each element and the closing message spend one.
struct OutState {
  Uid id;
  Uid route;
  std::uint64_t credit = 0;
  bool consumer_gone = false;
  bool finished = false;   // our stream_closed is sent
  bool abandoned = false;  // dropped unfinished: the failure goes out with the next credit
  std::optional<std::string> lost;
  util::Signal changed;
};

// Credit and a close that arrived for an id before `out_stream` registered it; `out_stream` takes
// both over.
struct EarlyStream {
  std::uint64_t credit = 0;
  bool closed = false;
};

// Shared by the `Connection` and every call and stream handle; the reader and writer tasks each
// hold a `shared_ptr` to it as well.
struct Core : std::enable_shared_from_this<Core> {
  std::unique_ptr<WebSocket> ws;
  Uid address = Uid::fresh();
  Uid daemon;
  std::optional<std::string> failure;
  std::unordered_map<Uid, std::shared_ptr<CallState>> calls;
  std::unordered_map<Uid, std::shared_ptr<InState>> in_streams;
  std::unordered_map<Uid, std::shared_ptr<OutState>> out_streams;
  std::unordered_map<Uid, EarlyStream> early;
  util::ScopedTask reader;
  util::ScopedTask writer;

  // An empty route address stands for the connection's own route, announced in `Connection::open`.
  const Uid& route_of(const Route& route) const { return route.address.empty() ? address : route.address; }

  // After a failure, sends are dropped, so handles can still send their ends without checking the
  // connection first.
  void send(const std::string& text) {
    if (!failure) ws->queue_text(text);
  }

  // Needs `ws` set and the `Core` owned by a `shared_ptr`, which `shared_from_this` requires.
  void start(asio::any_io_executor executor) {
    reader = util::ScopedTask(util::spawn(executor, read_loop(shared_from_this())));
    writer = util::ScopedTask(util::spawn(executor, write_loop(shared_from_this())));
  }

  // An unreadable message is treated like a socket error: either one ends the whole connection
  // through `end()`, failing every pending call and stream.
  static Awaitable<void> read_loop(std::shared_ptr<Core> self) {
    try {
      for (;;) {
        const auto text = co_await self->ws->read();
        auto received = wire::read_message(text);
        if (!received) throw ConnectionError("unreadable message from the daemon: " + received.error());
        self->dispatch(std::move(*received));
      }
    } catch (const ConnectionError& e) {
      self->end(e.what());
    } catch (const boost::system::system_error&) {
      self->end("the connection was closed");
    }
  }

  static Awaitable<void> write_loop(std::shared_ptr<Core> self) {
    try {
      for (;;) {
        // The version is read before the check, so output queued between the check and the wait
        // still counts as a change and the wait returns at once.
        const auto seen = self->ws->output_queued().version();
        if (self->ws->pending_bytes() > 0) {
          co_await self->ws->flush();
        } else {
          co_await changed(self->ws->output_queued(), seen);
        }
      }
    } catch (const ConnectionError& e) {
      self->end(e.what());
    } catch (const boost::system::system_error&) {
      self->end("the connection was closed");
    }
  }

  // Waits while the outgoing buffer is full.
  Awaitable<void> room_to_send() {
    // Holds a sender back while more than 4 MiB is queued; `end()` fires `output_written`, so
    // waiters also wake when the connection fails and then throw.
    while (!failure && ws->pending_bytes() > kMaxPendingBytes) {
      const auto seen = ws->output_written().version();
      co_await changed(ws->output_written(), seen);
    }
    if (failure) throw ConnectionError(*failure);
  }

  void dispatch(wire::Received received) {
    // The first message that carries an origin gives the daemon's address, which every later
    // outgoing message is addressed to.
    if (daemon.empty() && !received.origin.empty()) daemon = received.origin;
    std::visit([this](auto& message) { handle(message); }, received.message);
  }

  void handle(wire::CallResult& message) {
    auto it = calls.find(message.request_id);
    // Answers for ids no longer pending (cancelled, or ended with their route) are dropped.
    if (it == calls.end()) return;
    auto state = std::move(it->second);
    calls.erase(it);
    state->done = true;
    state->result = std::move(message.result);
    state->changed.fire();
  }

  void handle(wire::CallFailure& message) {
    auto it = calls.find(message.request_id);
    if (it == calls.end()) return;
    auto state = std::move(it->second);
    calls.erase(it);
    state->done = true;
    state->failure = std::move(message.error);
    state->changed.fire();
  }

  void handle(wire::StreamData& message) {
    auto it = in_streams.find(message.stream_id);
    if (it == in_streams.end()) return;
    auto& state = *it->second;
    // What is buffered never exceeds what was granted and not yet taken; an
    // element beyond that breaks the credit rule and ends the stream.
    if (static_cast<std::int64_t>(state.items.size()) >= state.remaining) {
      // The stream is removed before it is ended, so later elements for its id are ignored.
      // Example: with `remaining` 2 and two elements buffered, a third element ends the stream.
      auto owned = std::move(it->second);
      in_streams.erase(it);
      owned->ended = true;
      owned->lost = "the daemon sent more elements than it was granted";
      send(wire::stream_closed(owned->route, daemon, owned->id, std::nullopt));
      owned->changed.fire();
      return;
    }
    state.items.push_back(std::move(message.data));
    state.changed.fire();
  }

  void handle(wire::StreamClosed& message) {
    // For a stream the daemon produces this is its end, with an optional failure; for one the
    // client produces it means the consumer went away; otherwise the id is not registered yet and
    // is remembered.
    if (auto it = in_streams.find(message.stream_id); it != in_streams.end()) {
      auto state = std::move(it->second);
      in_streams.erase(it);
      state->ended = true;
      state->failure = std::move(message.error);
      state->changed.fire();
      return;
    }
    if (auto it = out_streams.find(message.stream_id); it != out_streams.end()) {
      auto state = std::move(it->second);
      out_streams.erase(it);
      state->consumer_gone = true;
      state->changed.fire();
      return;
    }
    remember_early(message.stream_id).closed = true;
  }

  void handle(wire::StreamNext& message) {
    auto it = out_streams.find(message.stream_id);
    if (it == out_streams.end()) {
      remember_early(message.stream_id).credit += message.count;
      return;
    }
    auto& state = *it->second;
    state.credit += message.count;
    // A stream dropped while it had no credit sends its closing failure as soon as credit arrives,
    // spending one of it.
    if (state.abandoned && state.credit > 0) send_abandoned(state);
    state.changed.fire();
  }

  void handle(wire::Other&) {}

  EarlyStream& remember_early(const Uid& id) {
    // Bounded at 1024 ids: when full, a new id pushes out whichever entry the unordered map yields
    // first.
    if (early.size() >= kMaxEarlyStreams && !early.contains(id)) early.erase(early.begin());
    return early[id];
  }

  std::optional<EarlyStream> take_early(const Uid& id) {
    auto it = early.find(id);
    if (it == early.end()) return std::nullopt;
    auto found = it->second;
    early.erase(it);
    return found;
  }

  // Needs `credit > 0`: the closing failure spends one credit like an element.
  void send_abandoned(OutState& state) {
    state.credit -= 1;
    state.finished = true;
    state.abandoned = false;
    FailureInfo failure;
    failure.producer_cancelled = "the client's producer went away";
    send(wire::stream_closed(state.route, daemon, state.id, failure));
  }

  // `remaining` grows before the request is queued, so every element that answers this grant is
  // accepted.
  void grant(InState& state, std::uint32_t count) {
    state.remaining += count;
    send(wire::stream_next(state.route, daemon, state.id, count));
  }

  // Ends what is filed under `route` (every route when empty) with `reason`.
  void end_filed(const Uid* route, const std::string& reason) {
    // Marks each state filed under the route as lost (and ended its own way),
    // wakes its waiter and forgets it.
    const auto end_each = [&](auto& states, auto mark_ended) {
      // Each matching state is erased as it is ended, so it gets no further messages.
      for (auto it = states.begin(); it != states.end();) {
        auto& state = *it->second;
        if (route && state.route != *route) {
          ++it;
          continue;
        }
        state.lost = reason;
        mark_ended(state);
        state.changed.fire();
        it = states.erase(it);
      }
    };
    end_each(calls, [](CallState& call) { call.done = true; });
    end_each(in_streams, [](InState& stream) { stream.ended = true; });
    end_each(out_streams, [](OutState& stream) { stream.consumer_gone = true; });
  }

  void end(const std::string& reason) {
    // Only the first reason is kept; later ends, including the one from `shut_down`, do nothing.
    if (failure) return;
    failure = reason;
    end_filed(nullptr, reason);
    ws->shut_down();
    // Wakes what waits for room in the outgoing buffer.
    ws->output_written().fire();
  }

  void shut_down() {
    end("the connection was closed");
    // The tasks are released only after `end()` has marked the failure and woken every waiter.
    reader = {};
    writer = {};
  }
};

}  // namespace detail

using detail::Core;

// ---- streams the daemon produces ----

InStream& InStream::operator=(InStream&& other) noexcept {
  if (this != &other) {
    // The stream being overwritten is cancelled first, so the daemon learns nobody reads it any
    // more.
    cancel();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}

InStream::~InStream() { cancel(); }

const Uid& InStream::id() const { return state_->id; }
bool InStream::ended() const { return state_->ended || state_->cancelled; }
std::size_t InStream::buffered() const { return state_->items.size(); }

// Does nothing once the stream has ended or was cancelled; otherwise it unregisters the stream and
// tells the daemon.
void InStream::cancel() {
  if (!state_ || state_->ended || state_->cancelled) return;
  state_->cancelled = true;
  core_->in_streams.erase(state_->id);
  core_->send(wire::stream_closed(state_->route, core_->daemon, state_->id, std::nullopt));
}

Awaitable<std::optional<json::Value>> InStream::next() {
  auto& state = *state_;
  if (state.cancelled) throw StreamError("the stream was cancelled");
  // Nothing is granted until the first `next()`, so a stream that is never read gets no elements
  // from the daemon.
  if (!state.started && !state.ended) {
    state.started = true;
    core_->grant(state, state.credit.grant);
  }
  while (state.items.empty() && !state.ended) {
    const auto seen = state.changed.version();
    co_await detail::changed(state.changed, seen);
  }
  if (!state.items.empty()) {
    auto item = std::move(state.items.front());
    state.items.pop_front();
    state.remaining -= 1;
    // Example: with `grant` 16 and `regrant_below` 8, taking the ninth element leaves `remaining`
    // at 7, so 16 more are granted and `remaining` becomes 23.
    if (!state.ended && state.remaining < state.credit.regrant_below) core_->grant(state, state.credit.grant);
    co_return std::optional<json::Value>(std::move(item));
  }
  // Buffered elements are all delivered before the end's failure or loss is thrown.
  if (state.failure) throw StreamError(state.failure->text());
  if (state.lost) throw StreamError(*state.lost);
  co_return std::nullopt;
}

// ---- streams the client produces ----

OutStream& OutStream::operator=(OutStream&& other) noexcept {
  if (this != &other) {
    abandon();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}

OutStream::~OutStream() { abandon(); }

// When the stream is not finished and the consumer and connection are alive, the daemon gets a
// `producer_cancelled` failure as the end, either now or once credit comes.
void OutStream::abandon() {
  if (!state_ || state_->finished || state_->consumer_gone || core_->failure) return;
  if (state_->credit > 0) {
    core_->send_abandoned(*state_);
  } else {
    state_->abandoned = true;  // the entry stays until credit or the daemon's end comes
  }
}

const Uid& OutStream::id() const { return state_->id; }
bool OutStream::consumer_gone() const { return state_->consumer_gone; }
std::uint64_t OutStream::credit() const { return state_->credit; }

// Waits for credit, then for room in the outgoing buffer, and checks `consumer_gone` again because
// the daemon may close the stream during that wait; it returns false once the daemon stops
// consuming.
Awaitable<bool> OutStream::send(std::string data_json) {
  auto& state = *state_;
  if (state.finished) throw StreamError("the stream has ended");
  while (state.credit == 0 && !state.consumer_gone) {
    const auto seen = state.changed.version();
    co_await detail::changed(state.changed, seen);
  }
  // When the connection has failed this throws; a stream lost to a closed route instead returns
  // false through `consumer_gone`.
  if (state.lost && core_->failure) throw ConnectionError(*core_->failure);
  if (state.consumer_gone) co_return false;
  co_await core_->room_to_send();
  if (state.consumer_gone) co_return false;
  state.credit -= 1;
  core_->send(wire::stream_data(state.route, core_->daemon, state.id, data_json));
  co_return true;
}

Awaitable<bool> OutStream::send_bytes(std::span<const std::uint8_t> bytes) { co_return co_await send(bytes_json(bytes)); }

// The closing message spends a credit like an element, so `finish` waits for credit too; when the
// consumer is gone it only marks the stream finished.
Awaitable<void> OutStream::finish(std::optional<FailureInfo> error) {
  auto& state = *state_;
  if (state.finished) co_return;
  while (state.credit == 0 && !state.consumer_gone) {
    const auto seen = state.changed.version();
    co_await detail::changed(state.changed, seen);
  }
  if (state.lost && core_->failure) throw ConnectionError(*core_->failure);
  state.finished = true;
  if (state.consumer_gone) co_return;
  state.credit -= 1;
  core_->send(wire::stream_closed(state.route, core_->daemon, state.id, error));
}

// ---- the connection ----

Awaitable<Connection> Connection::open(ConnectOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<Core>();
  core->ws = co_await WebSocket::connect(executor, options.host, options.port, Handshake{options.target, {}});
  // The tasks start and the connection's own route is announced before any call can be sent.
  core->start(executor);
  core->send(wire::route_opened(core->address));
  co_return Connection(std::move(core));
}

Connection::~Connection() {
  if (core_) core_->shut_down();
}

const Uid& Connection::address() const { return core_->address; }
const Uid& Connection::daemon_address() const { return core_->daemon; }
std::optional<std::string> Connection::failure() const { return core_->failure; }
// Pending output counts only while the connection lives, so `Client::drive` stops waiting on a
// dead one.
bool Connection::output_pending() const { return !core_->failure && core_->ws->output_pending(); }

PendingCall Connection::start_call(std::string_view service, std::string_view method, json::Object args,
                                   Route route) {
  // The call is registered under a fresh id before its message is queued.
  if (core_->failure) throw ConnectionError(*core_->failure);
  auto state = std::make_shared<detail::CallState>();
  state->route = core_->route_of(route);
  const auto id = Uid::fresh();
  core_->calls.emplace(id, state);
  core_->send(wire::call(state->route, core_->daemon, id, service, method, args));
  return PendingCall{id, std::move(state)};
}

Awaitable<json::Value> Connection::answer(PendingCall call) {
  auto state = call.state;
  if (!state) throw std::logic_error("an answer was asked for a call never started");
  try {
    while (!state->done) {
      const auto seen = state->changed.version();
      co_await detail::changed(state->changed, seen);
    }
  } catch (const boost::system::system_error&) {
    cancel(call);
    throw;
  }
  if (state->failure) throw CallError(std::move(*state->failure));
  // A lost call throws `ConnectionError` when the whole connection failed, and `StreamError` when
  // only its route was closed.
  if (state->lost) {
    if (core_->failure) throw ConnectionError(*state->lost);
    throw StreamError(*state->lost);
  }
  co_return std::move(*state->result);
}

Awaitable<json::Value> Connection::call(std::string_view service, std::string_view method, json::Object args,
                                        Route route) {
  co_return co_await answer(start_call(service, method, std::move(args), route));
}

void Connection::cancel(PendingCall call) {
  auto it = core_->calls.find(call.request_id);
  // Calls already answered or ended are no longer in the map, so no cancel is sent for them.
  if (it == core_->calls.end()) return;
  const auto route = it->second->route;
  core_->calls.erase(it);
  core_->send(wire::cancel(route, core_->daemon, call.request_id));
}

InStream Connection::in_stream(Route route, Credit credit) { return in_stream(Uid::fresh(), route, credit); }

InStream Connection::in_stream(const Uid& id, Route route, Credit credit) {
  auto state = std::make_shared<detail::InState>();
  state->id = id;
  state->credit = credit;
  state->route = core_->route_of(route);
  // On a failed connection the stream starts out ended and lost, so its first `next()` throws the
  // connection's reason.
  if (core_->failure) {
    state->ended = true;
    state->lost = *core_->failure;
  } else {
    core_->in_streams[id] = state;
  }
  return InStream(core_, std::move(state));
}

OutStream Connection::out_stream(Route route) { return out_stream(Uid::fresh(), route); }

OutStream Connection::out_stream(const Uid& id, Route route) {
  auto state = std::make_shared<detail::OutState>();
  state->id = id;
  state->route = core_->route_of(route);
  // Takes over credit or a close that arrived before registration, for streams whose id the daemon
  // used first, such as those of accepted sockets.
  if (auto early = core_->take_early(id)) {
    state->credit = early->credit;
    state->consumer_gone = early->closed;
  }
  if (core_->failure) {
    state->consumer_gone = true;
    state->lost = *core_->failure;
  } else if (!state->consumer_gone) {
    core_->out_streams[id] = state;
  }
  return OutStream(core_, std::move(state));
}

Route Connection::open_route() {
  Route route{Uid::fresh()};
  core_->send(wire::route_opened(route.address));
  return route;
}

void Connection::close_route(const Route& route) {
  const auto address = core_->route_of(route);
  // The daemon is told first; then every local state filed under the route ends with "the route
  // was closed".
  core_->send(wire::route_closed(address));
  core_->end_filed(&address, "the route was closed");
}

Awaitable<void> Connection::close() {
  if (core_->failure) co_return;
  // Queues the close frame and waits until every pending byte is written or the connection fails,
  // then shuts the core down.
  core_->ws->queue_close();
  while (!core_->failure && core_->ws->pending_bytes() > 0) {
    const auto seen = core_->ws->output_written().version();
    co_await detail::changed(core_->ws->output_written(), seen);
  }
  core_->shut_down();
}

std::string bytes_json(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two extra bytes for the quotes around the base64 text.
  out.reserve(base64_encoded_size(bytes.size()) + 2);
  out += '"';
  base64_encode_to(out, bytes);
  out += '"';
  return out;
}

void append_chunk(const json::Value& element, std::string& out) {
  if (!element.is_string()) throw StreamError("a chunk of bytes is not a string");
  const auto& text = element.as_string();
  const auto start = out.size();
  // Grows `out` to the largest possible decoded size and then trims it; on bad input it trims
  // back, so `out` keeps only what it held before the call.
  out.resize(start + base64_decoded_capacity(text.size()));
  auto decoded = base64_decode_into(text, reinterpret_cast<std::uint8_t*>(out.data() + start));
  if (!decoded) {
    out.resize(start);
    throw StreamError("a chunk of bytes is no base64 text: " + decoded.error());
  }
  out.resize(start + *decoded);
}

}  // namespace trovand::client
