/*
 * Drives a WebSocket from one blocking thread. `connect` parses the address, then `State::open`
 * runs the TCP connect and the handshake as a coroutine on a private single-threaded io_context,
 * pumping it until that ends or the deadline passes. After that the io_context is no longer used:
 * `flush` loops over `WebSocket::write_now` and poll() waits, and `read` loops over `try_read` and
 * `wait_readable`. Each read flushes at once any reply the WebSocket queued meanwhile (a pong, the
 * answer to a close), found by comparing the queued byte count before and after. Deadlines become
 * poll() timeouts through `poll_timeout`.
 */
#include "client/sync_websocket.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace trovand::client {

namespace {

using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Milliseconds until `deadline` for poll(): -1 without one, 0 once it passed.
int poll_timeout(const SyncWebSocket::Deadline& deadline) {
  if (!deadline) return -1;
  // Rounding up matters: a deadline 0.3 ms away waits 1 ms instead of 0, which would make poll()
  // return at once over and over until the deadline passes.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SyncWebSocket::Clock::now()).count();
  // The clamp to one day keeps the count within poll's int. A deadline already passed gives a
  // negative count, which becomes 0, a poll that does not wait.
  return static_cast<int>(std::clamp<long long>(left, 0, 24 * 3600 * 1000));
}

bool passed(const SyncWebSocket::Deadline& deadline) {
  // Always false without a deadline, so the loops that check it can wait indefinitely.
  return deadline && SyncWebSocket::Clock::now() >= *deadline;
}

std::string host_field(const asio::ip::address& address, std::uint16_t port) {
  // An IPv6 address is bracketed so the port separator is unambiguous: ::1 and port 8080 give
  // "[::1]:8080". The result is both the Host field and the text used in errors.
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

Awaitable<std::unique_ptr<WebSocket>> connect_and_open(tcp::endpoint endpoint, SyncConnectOptions options) {
  tcp::socket socket(co_await asio::this_coro::executor);
  socket.open(endpoint.protocol());
  // Zero or less leaves the system's default buffer size.
  if (options.receive_buffer_bytes > 0) {
    socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer_bytes));
  }
  // as_tuple turns a failed connect into a value rather than an exception, so the error can name
  // the endpoint.
  auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  const auto where = host_field(endpoint.address(), endpoint.port());
  if (error) throw ConnectionError(fmt::format("cannot connect to {}: {}", where, error.message()));
  // The handshake runs on the same io_context as the connect.
  co_return co_await WebSocket::open(std::move(socket), where, std::move(options.handshake));
}

}  // namespace

struct SyncWebSocket::State {
  // The concurrency hint 1 matches its use, since only the calling thread ever runs it.
  asio::io_context io{1};
  std::unique_ptr<WebSocket> ws;

  // Runs the connect on the io_context until it has ended or the deadline
  // passed (then it is dropped with the io_context).
  void open(tcp::endpoint endpoint, SyncConnectOptions options) {
    // One deadline, fixed here, covers the connect and the handshake together.
    const auto deadline = Clock::now() + options.timeout;
    std::exception_ptr failure;
    bool done = false;
    // The handler runs on this thread inside `run_one_until`, so it can write straight into these
    // locals and into `ws`.
    asio::co_spawn(io, connect_and_open(endpoint, std::move(options)),
                   [&](std::exception_ptr error, std::unique_ptr<WebSocket> opened) {
                     failure = error;
                     ws = std::move(opened);
                     done = true;
                   });
    while (!done) {
      // A context that ran out of work is stopped; `restart` is needed before it can run handlers
      // again.
      if (io.stopped()) io.restart();
      // Zero handlers run is not enough to time out; only the clock decides, so an early return
      // without work just loops again.
      if (io.run_one_until(deadline) == 0 && Clock::now() >= deadline) {
        throw ConnectionError(fmt::format("connecting to {}:{} timed out", endpoint.address().to_string(),
                                          endpoint.port()));
      }
    }
    // A connect or handshake failure raised inside the coroutine surfaces here, on the caller's
    // thread.
    if (failure) std::rethrow_exception(failure);
  }
};

SyncWebSocket::SyncWebSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
SyncWebSocket::SyncWebSocket(SyncWebSocket&&) noexcept = default;
SyncWebSocket& SyncWebSocket::operator=(SyncWebSocket&&) noexcept = default;
SyncWebSocket::~SyncWebSocket() = default;

SyncWebSocket SyncWebSocket::connect(std::uint16_t port, SyncConnectOptions options) {
  error_code parse_error;
  // Only literal addresses are accepted, so no resolver is needed; a host name such as "localhost"
  // throws.
  const auto address = asio::ip::make_address(options.address, parse_error);
  if (parse_error) throw ConnectionError("not an IP address: " + options.address);
  auto state = std::make_unique<State>();
  state->open(tcp::endpoint(address, port), std::move(options));
  return SyncWebSocket(std::move(state));
}

void SyncWebSocket::queue_text(std::string_view text) { state_->ws->queue_text(text); }
void SyncWebSocket::queue_ping(std::string_view payload) { state_->ws->queue_ping(payload); }

bool SyncWebSocket::flush(Deadline deadline) {
  // `write_now` writes what the socket takes without blocking; each false waits for room and tries
  // again, with the deadline checked in between.
  while (!state_->ws->write_now()) {
    if (passed(deadline)) return false;
    // The result is ignored: the next `write_now` or the deadline check decides what happens.
    wait_writable(deadline);
  }
  return true;
}

bool SyncWebSocket::wait_readable(Deadline deadline) { return state_->ws->wait_readable(poll_timeout(deadline)); }
bool SyncWebSocket::wait_writable(Deadline deadline) { return state_->ws->wait_writable(poll_timeout(deadline)); }

std::size_t SyncWebSocket::queued_bytes() const { return state_->ws->pending_bytes(); }
std::size_t SyncWebSocket::pongs_received() const { return state_->ws->pongs_received(); }

void SyncWebSocket::flush_replies(std::size_t queued_before) {
  // Equal counts mean the read queued no reply. Otherwise the reply is flushed with no deadline.
  if (queued_bytes() == queued_before) return;
  try {
    flush();
  } catch (const ConnectionError&) {
    // A reply to a peer that has gone; the read reports the end.
  }
}

std::optional<std::string_view> SyncWebSocket::read(Deadline deadline) {
  // A blocking wait on the socket, not the event loop: a thread driving one
  // connection has nothing else to run while it waits.
  for (;;) {
    // Frames already buffered and whatever the socket holds are used first; the loop waits only
    // when that yields no message.
    if (auto message = try_read()) return message;
    if (passed(deadline)) return std::nullopt;
    // The result is ignored; a wakeup without a whole message goes round again, and the deadline
    // check ends the loop.
    wait_readable(deadline);
  }
}

std::optional<std::string_view> SyncWebSocket::try_read() {
  // Taken before the read so `flush_replies` can tell whether the read queued anything.
  const auto queued = queued_bytes();
  try {
    auto message = state_->ws->try_read();
    flush_replies(queued);
    return message;
  } catch (const ConnectionClosed&) {
    flush_replies(queued);  // the answer to the peer's close frame
    throw;
  }
}

void SyncWebSocket::close() {
  // Queues nothing if a close frame was already sent.
  state_->ws->queue_close();
  try {
    // A failed flush is ignored because the connection is ended below in any case.
    flush();
  } catch (const ConnectionError&) {
  }
  // The peer sees the end of the connection at once, not when this object
  // goes: a daemon stopped right after a close has no client left.
  state_->ws->shut_down_both_ways();
}

bool SyncWebSocket::close_and_wait(Deadline deadline) {
  // Stays false unless the loop ends in a ConnectionClosed that carried a close frame. A passed
  // deadline, a plain end of the stream or any other error all give false.
  bool answered = false;
  try {
    state_->ws->queue_close();
    if (flush(deadline)) {
      // Messages read here are dropped. The loop ends by an exception (the peer's close or a
      // failure) or by nullopt once the deadline passes.
      while (read(deadline)) {
      }
    }
  } catch (const ConnectionClosed& closed) {
    answered = closed.by_close_frame;
  } catch (const ConnectionError&) {
  }
  state_->ws->shut_down_both_ways();
  return answered;
}

// Only shuts the socket down and leaves the descriptor open, so a poll() blocked on it in another
// thread wakes up.
void SyncWebSocket::abort() { state_->ws->shut_down_both_ways(); }

std::uint16_t SyncWebSocket::local_port() const {
  error_code ignored;
  // Any error is ignored here.
  return state_->ws->next_layer().local_endpoint(ignored).port();
}

WebSocket& SyncWebSocket::websocket() { return *state_->ws; }

}  // namespace trovand::client
