#pragma once
// Tasks: coroutines spawned on an executor (normally a connection's strand)
// with a handle that can cancel them and wait for their end. Cancelling a task
// makes it stop at its next suspension point; every wait of the daemon is one.
// A task's exceptions end only that task: cancellation ends it silently, a
// panic has already been reported, anything else is reported as a fault.

#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "util/async.hpp"

namespace trovand::util {

namespace detail {

struct TaskState {
  explicit TaskState(asio::any_io_executor executor) : executor(std::move(executor)) {}

  asio::any_io_executor executor;
  asio::cancellation_signal cancel_signal;  // emitted only on `executor`
  bool finished_on_executor = false;        // touched only on `executor`
  std::mutex mutex;
  bool finished = false;
  WaitList<bool> joiners;
};

// Reports an exception that escaped a task, unless it is a cancellation or a
// panic that has been reported already.
void report_task_exception(std::exception_ptr error) noexcept;

}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Asks the task to stop at its next suspension point. Safe from any thread,
  // any number of times, also after the task has ended.
  void cancel() const {
    if (!state_) return;
    asio::post(state_->executor, [state = state_] {
      if (!state->finished_on_executor) state->cancel_signal.emit(asio::cancellation_type::terminal);
    });
  }

  // The same task.
  friend bool operator==(const TaskHandle& a, const TaskHandle& b) noexcept { return a.state_ == b.state_; }

  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Completes when the task has ended, however it ended.
  Awaitable<void> join() const {
    co_await suspend_with<bool>([state = state_](auto handler) {
      std::unique_lock lock(state->mutex);
      if (state->finished) {
        lock.unlock();
        complete_now(std::move(handler), true);
      } else {
        state->joiners.park(state, std::move(handler));
      }
    });
  }

 private:
  template <typename Executor>
  friend TaskHandle spawn(const Executor& executor, Awaitable<void> body);
  template <typename Executor>
  friend TaskHandle spawn_queued(const Executor& executor, Awaitable<void> body);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState> state_;
};

// Owns a task and cancels it when dropped (unless released first).
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(TaskHandle handle) : handle_(std::move(handle)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      handle_.cancel();
      handle_ = std::exchange(other.handle_, TaskHandle());
    }
    return *this;
  }
  ~ScopedTask() { handle_.cancel(); }

  const TaskHandle& handle() const noexcept { return handle_; }
  // Gives up ownership without cancelling.
  TaskHandle release() noexcept { return std::exchange(handle_, TaskHandle()); }

 private:
  TaskHandle handle_;
};

namespace detail {

template <typename Executor>
void launch(const Executor& executor, std::shared_ptr<TaskState> state, Awaitable<void> body) {
  auto slot = state->cancel_signal.slot();
  asio::co_spawn(executor, std::move(body),
                 asio::bind_cancellation_slot(slot, [state = std::move(state)](std::exception_ptr error) {
                   state->finished_on_executor = true;
                   std::unique_lock lock(state->mutex);
                   state->finished = true;
                   auto joiners = state->joiners.take_all();
                   lock.unlock();
                   for (auto& op : joiners) resume(std::move(op), {}, true);
                   if (error) detail::report_task_exception(error);
                 }));
}

}  // namespace detail

// Starts `body` on `executor`. Called from a handler already running there,
// the body runs at once, up to its first suspension, before this returns.
template <typename Executor>
TaskHandle spawn(const Executor& executor, Awaitable<void> body) {
  auto state = std::make_shared<detail::TaskState>(asio::any_io_executor(executor));
  detail::launch(executor, state, std::move(body));
  return TaskHandle(std::move(state));
}

// Like `spawn`, but the body never runs before this returns: it starts from
// the executor's queue. For a task whose handle must be stored (say, in a
// table the task removes itself from when it ends) before the task can end.
// Cancelling it before it has started stops it at its first suspension point,
// provided the executor runs its handlers in order (a strand does).
template <typename Executor>
TaskHandle spawn_queued(const Executor& executor, Awaitable<void> body) {
  auto state = std::make_shared<detail::TaskState>(asio::any_io_executor(executor));
  asio::post(executor, [executor, state, body = std::move(body)]() mutable {
    detail::launch(executor, std::move(state), std::move(body));
  });
  return TaskHandle(std::move(state));
}

}  // namespace trovand::util
