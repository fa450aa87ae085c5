#pragma once
// The asynchronous runtime: one multi-threaded io_context whose worker
// threads drive the network and the tasks, and a separate, growing pool of
// threads for blocking work (file-system calls), so that a slow disk never
// stalls a connection.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "util/async.hpp"

namespace trovand::util {

// Threads are started on demand up to `max_threads` and leave after
// `idle_timeout` without work.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();

  void submit(std::function<void()> job);

  // Refuses new jobs and waits up to `limit` for the running ones; threads
  // still busy after that are abandoned (they keep the pool's state alive
  // until they finish). True when every thread ended.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable thread_left;
    std::deque<std::function<void()>> jobs;
    std::size_t max_threads;
    std::chrono::milliseconds idle_timeout;
    std::size_t threads = 0;
    std::size_t idle = 0;  // workers waiting for a job
    bool stopping = false;
  };
  static void worker_loop(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// A job started on the blocking pool whose value the caller collects later,
// so that the caller keeps working meanwhile (sending one block of a file
// while the next is read, receiving while the last batch is written).
// `wait` yields the job's value or rethrows its exception, once. Cancelling
// the wait, or dropping the handle without waiting, lets the job run to
// completion on its own; its outcome is discarded.
template <typename R>
class StartedJob {
 public:
  StartedJob() = default;

  // Submits `job` (returning R) to the pool; see `start_blocking`.
  template <typename Job>
  static StartedJob start(BlockingPool& pool, Job job) {
    StartedJob started;
    started.shared_ = std::make_shared<Shared>();
    pool.submit([shared = started.shared_, job = std::move(job)]() mutable {
      Outcome outcome;
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          outcome.second.emplace(true);
        } else {
          outcome.second.emplace(job());
        }
      } catch (...) {
        outcome.first = std::current_exception();
      }
      std::unique_lock lock(shared->mutex);
      if (auto caller = shared->waiting.pop()) {
        lock.unlock();
        resume(std::move(caller), {}, std::move(outcome));
        return;
      }
      shared->done = true;
      shared->outcome = std::move(outcome);
    });
    return started;
  }

  // Started and not waited for yet.
  bool pending() const noexcept { return shared_ != nullptr; }

  Awaitable<R> wait() {
    auto shared = std::exchange(shared_, nullptr);
    auto [failure, value] = co_await suspend_with<Outcome>([shared](auto handler) {
      std::unique_lock lock(shared->mutex);
      if (shared->done) {
        auto outcome = std::move(shared->outcome);
        lock.unlock();
        complete_now(std::move(handler), std::move(outcome));
      } else {
        shared->waiting.park(shared, std::move(handler));
      }
    });
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
  }

 private:
  using Value = std::conditional_t<std::is_void_v<R>, bool, R>;
  using Outcome = std::pair<std::exception_ptr, std::optional<Value>>;
  struct Shared {
    std::mutex mutex;
    bool done = false;
    Outcome outcome;
    WaitList<Outcome> waiting;  // at most one: the caller
  };

  std::shared_ptr<Shared> shared_;
};

template <typename Job, typename R = std::invoke_result_t<Job>>
StartedJob<R> start_blocking(BlockingPool& pool, Job job) {
  return StartedJob<R>::start(pool, std::move(job));
}

// Runs `job` on the blocking pool and resumes the caller on its own executor
// with the job's value (or exception). Cancelling the caller stops the wait at
// once; the job itself runs to completion and its outcome is discarded.
template <typename Job, typename R = std::invoke_result_t<Job>>
Awaitable<R> run_blocking(BlockingPool& pool, Job job) {
  auto started = StartedJob<R>::start(pool, std::move(job));
  if constexpr (std::is_void_v<R>) {
    co_await started.wait();
  } else {
    co_return co_await started.wait();
  }
}

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = std::max(1u, std::thread::hardware_concurrency()));
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking() noexcept { return blocking_; }
  // A context of its own, on a thread of its own, for signal sets: waiting
  // for a signal must not keep the runtime from draining at shut-down, and
  // a signal must still be handled while it drains.
  asio::io_context& signals() noexcept { return signals_; }

  // Starts the worker threads (once). Signal sets must be created before this.
  void start();

  // Runs `work` on the runtime, on a strand of its own, and blocks the
  // calling thread until it is done. (A task whose waits race each other,
  // as `a || b` does, must not have its completions run on two workers at
  // once.)
  template <typename T>
  T block_on(Awaitable<T> work) {
    start();
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(work), asio::use_future);
    return future.get();
  }

  // Lets the tasks still running finish (connections closing their
  // WebSockets, for instance) and waits for blocking jobs, at most `limit`
  // in all; then stops whatever is left. False when some task or blocking
  // job was abandoned.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
  asio::io_context signals_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_signals_;
  std::thread signal_thread_;
  std::mutex workers_mutex_;
  std::condition_variable worker_left_;
  unsigned workers_running_ = 0;
  BlockingPool blocking_;
  unsigned worker_count_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
  bool clean_ = true;
};

}  // namespace trovand::util
