#include "util/runtime.hpp"

#include "logging/fatal.hpp"

namespace trovand::util {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads;
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return;
  state_->jobs.push_back(std::move(job));
  // Idle workers count themselves in and out of their wait, so `idle` is
  // exact: while the waiting jobs do not outnumber them, one is woken.
  if (state_->jobs.size() <= state_->idle) {
    lock.unlock();
    state_->work_ready.notify_one();
    return;
  }
  if (state_->threads < state_->max_threads) {
    ++state_->threads;
    std::thread(&BlockingPool::worker_loop, state_).detach();
  }
}

void BlockingPool::worker_loop(std::shared_ptr<State> state) {
  logging::set_thread_name("trovand-blocking");
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->jobs.empty()) {
      auto job = std::move(state->jobs.front());
      state->jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release its captures before taking the lock again
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const bool woken = state->work_ready.wait_for(lock, state->idle_timeout,
                                                  [&] { return !state->jobs.empty() || state->stopping; });
    --state->idle;
    if (!woken) break;
  }
  --state->threads;
  state->thread_left.notify_all();
}

bool BlockingPool::shutdown(std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    dropped = std::move(state_->jobs);
  }
  state_->work_ready.notify_all();
  dropped.clear();  // outside the lock: a job's captures may submit again
  std::unique_lock lock(state_->mutex);
  return state_->thread_left.wait_for(lock, limit, [this] { return state_->threads == 0; });
}

// Every worker runs the context, but the concurrency hint is one: a handler
// that a worker posts (a resumed coroutine, a completed write) then stays in
// that worker's own queue instead of waking the other worker, which costs
// 40-90 microseconds on a virtual machine and moves the connection's data to
// the other core. Work posted from other threads (the blocking pool) still
// wakes an idle worker.
Runtime::Runtime(unsigned worker_threads)
    : io_(1),
      keep_running_(io_.get_executor()),
      keep_signals_(signals_.get_executor()),
      worker_count_(worker_threads) {}

Runtime::~Runtime() { shutdown(std::chrono::milliseconds(1000)); }

void Runtime::start() {
  if (!workers_.empty() || stopped_) return;
  signal_thread_ = std::thread([this] {
    logging::set_thread_name("trovand-signals");
    signals_.run();
  });
  workers_running_ = worker_count_;
  for (unsigned i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this] {
      logging::set_thread_name("trovand-worker");
      io_.run();
      std::lock_guard lock(workers_mutex_);
      --workers_running_;
      worker_left_.notify_all();
    });
  }
}

bool Runtime::shutdown(std::chrono::milliseconds limit) {
  if (stopped_) return clean_;
  stopped_ = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Without the guard the workers return once no task is left.
  keep_running_.reset();
  bool drained;
  {
    std::unique_lock lock(workers_mutex_);
    drained = worker_left_.wait_until(lock, deadline, [this] { return workers_running_ == 0; });
  }
  io_.stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool blocking_done = blocking_.shutdown(std::max(left, std::chrono::milliseconds(0)));
  keep_signals_.reset();
  signals_.stop();
  if (signal_thread_.joinable()) signal_thread_.join();
  clean_ = drained && blocking_done;
  return clean_;
}

}  // namespace trovand::util
