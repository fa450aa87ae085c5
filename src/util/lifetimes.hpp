#pragma once
// Lifetimes: structured cancellation. The owner holds the only `LifetimeDef`;
// holders of `Lifetime` handles can wait for the end, run work only while the
// lifetime lasts, or register callbacks that run once at the end. Releasing
// the definition terminates the lifetime, so it never outlives its owner.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/signal.hpp"

namespace trovand::util {

namespace detail {
struct LifetimeState {
  std::mutex mutex;
  std::optional<std::vector<std::function<void()>>> callbacks{std::in_place};  // nullopt once terminated
  std::atomic<bool> terminated{false};
  Signal ended;
};
}  // namespace detail

class Lifetime {
 public:
  bool is_terminated() const noexcept { return state_->terminated.load(std::memory_order_acquire); }

  // Runs `callback` once when the lifetime ends, on the terminating thread;
  // at once, on this thread, when it has already ended.
  void add_termination_callback(std::function<void()> callback) const;

  // Completes when the lifetime has ended.
  Awaitable<void> wait_for_end() const;

  // Runs `work` until it finishes or the lifetime ends, whichever is first;
  // nullopt when the lifetime ended first (the work is then cancelled).
  template <typename T>
  Awaitable<std::optional<T>> run_while_alive(Awaitable<T> work) const {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(work) || wait_for_end());
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
  }

  // For work without a value: true when it finished before the end.
  Awaitable<bool> run_while_alive(Awaitable<void> work) const {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(work) || wait_for_end());
    co_return outcome.index() == 0;
  }

 private:
  friend class LifetimeDef;
  explicit Lifetime(std::shared_ptr<detail::LifetimeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LifetimeState> state_;
};

class LifetimeDef {
 public:
  LifetimeDef() : state_(std::make_shared<detail::LifetimeState>()) {}
  LifetimeDef(LifetimeDef&&) noexcept = default;
  LifetimeDef& operator=(LifetimeDef&& other) noexcept;
  LifetimeDef(const LifetimeDef&) = delete;
  LifetimeDef& operator=(const LifetimeDef&) = delete;
  ~LifetimeDef() { terminate(); }

  Lifetime handle() const { return Lifetime(state_); }

  // Ends the lifetime: sets the flag, wakes every waiter and runs the
  // callbacks in registration order on this thread. Idempotent.
  void terminate();

  bool is_terminated() const noexcept { return !state_ || state_->terminated.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::LifetimeState> state_;
};

}  // namespace trovand::util
