#include "sync_websocket.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/websocket.hpp"

namespace trovand::bench {

namespace asio = boost::asio;

struct SyncWebSocket::State {
  asio::io_context io{1};
  std::unique_ptr<client::WebSocket> ws;

  // Runs `work` (the handshake) on the io_context until it has ended; its
  // value, or its exception rethrown.
  template <typename T>
  T run(client::Awaitable<T> work) {
    std::exception_ptr failure;
    std::optional<T> value;
    bool done = false;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T result) {
      failure = error;
      if (!error) value = std::move(result);
      done = true;
    });
    drive(done);
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
  void drive(const bool& done) {
    while (!done) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
  }
};

SyncWebSocket::SyncWebSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}
SyncWebSocket::SyncWebSocket(SyncWebSocket&&) noexcept = default;
SyncWebSocket::~SyncWebSocket() = default;

SyncWebSocket SyncWebSocket::connect(std::uint16_t port) {
  auto state = std::make_unique<State>();
  state->ws = state->run(client::WebSocket::connect(state->io.get_executor(), "127.0.0.1", port));
  return SyncWebSocket(std::move(state));
}

void SyncWebSocket::queue_text(std::string_view text) { state_->ws->queue_text(text); }

void SyncWebSocket::flush() {
  while (!state_->ws->write_now()) state_->ws->wait_writable();
}

std::size_t SyncWebSocket::queued_bytes() const { return state_->ws->pending_bytes(); }

std::string_view SyncWebSocket::read() {
  const auto queued = queued_bytes();
  // A blocking wait on the socket, not the event loop: a benchmark thread
  // has nothing else to run while it waits.
  auto message = state_->ws->try_read();
  while (!message) {
    state_->ws->wait_readable();
    message = state_->ws->try_read();
  }
  if (queued_bytes() != queued) flush();  // a pong the read queued goes out at once
  return *message;
}

std::optional<std::string_view> SyncWebSocket::try_read() {
  const auto queued = queued_bytes();
  auto message = state_->ws->try_read();
  if (queued_bytes() != queued) flush();
  return message;
}

void SyncWebSocket::close() {
  state_->ws->queue_close();
  try {
    flush();
  } catch (const std::runtime_error&) {
  }
  // The daemon sees the end of the connection at once, not when this
  // object goes: a daemon stopped right after a close has no client left.
  state_->ws->shut_down_both_ways();
}

void SyncWebSocket::abort() { state_->ws->shut_down_both_ways(); }

}  // namespace trovand::bench
