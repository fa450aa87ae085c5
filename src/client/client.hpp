#pragma once
// A connection driven synchronously by its caller, for command-line tools
// and tests: the client owns a single-threaded io_context, and `run` drives
// it until the given coroutine has ended, so the caller's coroutines, the
// connection's reader and writer and any local sockets the caller opens on
// `io()` all share one thread. Before `run` returns, what the work queued
// for the daemon (a cancellation, a stream's end) has been written.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/connection.hpp"

namespace trovand::client {

class Client {
 public:
  // Connects; throws ConnectionError.
  explicit Client(ConnectOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  boost::asio::io_context& io() { return io_; }
  Connection& connection() { return *connection_; }

  // Runs `work` (and everything else on the loop) until it has ended; its
  // value, or its exception rethrown.
  template <typename T>
  T run(Awaitable<T> work) {
    bool done = false;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(work), [&](std::exception_ptr error) {
        failure = error;
        done = true;
      });
      drive(done);
      if (failure) std::rethrow_exception(failure);
    } else {
      std::optional<T> value;
      boost::asio::co_spawn(io_, into_optional(std::move(work)), [&](std::exception_ptr error, std::optional<T> result) {
        failure = error;
        value = std::move(result);
        done = true;
      });
      drive(done);
      if (failure) std::rethrow_exception(failure);
      return std::move(*value);
    }
  }

 private:
  // co_spawn needs a value type that can be made empty.
  template <typename T>
  static Awaitable<std::optional<T>> into_optional(Awaitable<T> work) {
    co_return co_await std::move(work);
  }
  void drive(const bool& done) {
    while (!done || (connection_ && connection_->output_pending())) {
      if (io_.stopped()) io_.restart();
      if (io_.run_one() == 0 && !done) throw std::logic_error("the work waits for something that cannot come");
    }
  }

  boost::asio::io_context io_{1};
  std::optional<Connection> connection_;
};

}  // namespace trovand::client
