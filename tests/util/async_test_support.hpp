/*
 * Owns an io_context run by a fixed number of threads and lets a test spawn one coroutine on a
 * strand of it, blocking the test thread until the result arrives or a time limit passes.
 * sleep_for suspends the calling coroutine on a steady timer bound to that coroutine's own
 * executor.
 */
#pragma once
// Runs coroutines of a test on a real multi-threaded io_context.

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "util/async.hpp"

namespace trovand::testing {

namespace asio = boost::asio;

class IoThreads {
 public:
  // The work guard keeps run() from returning while no handler is queued, so the threads stay
  // alive until destruction. The thread count also serves as the io_context's concurrency hint.
  explicit IoThreads(int threads = 2) : io_(threads), guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The guard is dropped before stop() and join, so every thread can leave run(). Handlers that
  // are still queued are discarded.
  ~IoThreads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& io() { return io_; }
  auto strand() { return asio::make_strand(io_); }

  // Runs `work` to completion (rethrowing its exception), failing the test
  // when it takes longer than `limit`.
  template <typename T>
  T run(util::Awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(work), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      // The process is aborted instead of returning, because get() on an unfinished future would
      // block the test thread with no end.
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

inline util::Awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace trovand::testing
