#pragma once
// Building blocks for the daemon's own asynchronous waits (queues, credit,
// lifetimes). A waiting coroutine parks a completion handler in a `WaitList`
// guarded by its owner's mutex; whoever takes it out of the list completes it,
// always outside the lock and on the handler's own executor. Cancellation of
// the waiting task removes the parked handler and completes it with
// `operation_aborted`, so every wait is a point where a task can be cancelled.

#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trovand::util {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

template <typename T>
using Awaitable = asio::awaitable<T>;

// One waiting operation whose outcome is a value of type T, with whatever
// else the waiter leaves with its owner (a sender's item, for instance).
//
// The type-erased handler is only ever move-constructed: its move assignment
// and its converting constructor would wrap an lvalue handler into itself.
template <typename T, typename Extra = std::monostate>
struct Parked {
  template <typename Handler>
  Parked(Handler&& h, Extra e)
      : executor(asio::get_associated_executor(h, asio::system_executor())),
        handler(std::forward<Handler>(h)),
        extra(std::move(e)) {}

  asio::any_io_executor executor;  // the handler's own, kept with its full capabilities
  asio::any_completion_handler<void(error_code, T)> handler;
  Extra extra;
  bool done = false;  // guarded by the owner's mutex
};

template <typename T, typename Extra = std::monostate>
using ParkedPtr = std::shared_ptr<Parked<T, Extra>>;

template <typename T, typename Extra = std::monostate, typename Handler>
ParkedPtr<T, Extra> make_parked(Handler&& handler, Extra extra = {}) {
  return std::make_shared<Parked<T, Extra>>(std::forward<Handler>(handler), std::move(extra));
}

namespace detail {

// The deferred invocation of a parked handler. Explicitly move-only: the
// type-erased handler's converting constructor would otherwise make a copy
// look possible and wrap the handler into itself.
template <typename T>
struct Completion {
  asio::any_completion_handler<void(error_code, T)> handler;
  error_code ec;
  T value;

  Completion(asio::any_completion_handler<void(error_code, T)> h, error_code e, T v)
      : handler(std::move(h)), ec(e), value(std::move(v)) {}
  Completion(Completion&&) noexcept = default;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  void operator()() { std::move(handler)(ec, std::move(value)); }
};

}  // namespace detail

// Completes a parked operation. Call it after releasing the owner's lock: the
// handler runs later, on its own executor, as a continuation of the current
// work (so a hand-over between tasks of one connection stays on one thread).
template <typename T, typename Extra>
void resume(ParkedPtr<T, Extra> op, error_code ec, T value) {
  if (!op->handler) return;
  asio::defer(op->executor, detail::Completion<T>(std::move(op->handler), ec, std::move(value)));
}

// Completes a parked operation like `resume`, but when the current thread is
// already running the handler's executor (the serial executor of the waiter's
// connection), runs the handler at once: the waiting task goes on until its
// next wait and then control comes back here. A hand-over between two tasks
// of one connection then costs a call instead of a trip through the
// scheduler, which on every trip also polls the reactor. Never for a
// completion inside the waiter's own initiation or a cancellation handler.
template <typename T, typename Extra>
void resume_inline(ParkedPtr<T, Extra> op, error_code ec, T value) {
  if (!op->handler) return;
  asio::dispatch(op->executor, detail::Completion<T>(std::move(op->handler), ec, std::move(value)));
}

template <typename T, typename Extra>
void resume_aborted(ParkedPtr<T, Extra> op) {
  resume(std::move(op), asio::error::operation_aborted, T{});
}

// Completes `handler` with `value` without parking it (the wait was already over).
template <typename T, typename Handler>
void complete_now(Handler&& handler, T value) {
  resume(make_parked<T>(std::forward<Handler>(handler)), {}, std::move(value));
}

// FIFO of parked operations; every method requires the owner's lock.
template <typename T, typename Extra = std::monostate>
class WaitList {
 public:
  using Ptr = ParkedPtr<T, Extra>;

  bool empty() const noexcept { return ops_.empty(); }

  // Takes the oldest waiter out (marked done); null when there is none.
  Ptr pop() {
    if (ops_.empty()) return nullptr;
    auto op = std::move(ops_.front());
    ops_.pop_front();
    op->done = true;
    return op;
  }

  Ptr& front() { return ops_.front(); }

  std::deque<Ptr> take_all() {
    for (auto& op : ops_) op->done = true;
    return std::exchange(ops_, {});
  }

  // Parks `handler`. `owner` is the shared object whose mutex guards this
  // list; cancellation locks it, removes the waiter if it is still parked and
  // completes it with operation_aborted.
  template <typename Owner, typename Handler>
  Ptr park(const std::shared_ptr<Owner>& owner, Handler&& handler, Extra extra = {}) {
    auto op = make_parked<T, Extra>(std::forward<Handler>(handler), std::move(extra));
    ops_.push_back(op);
    // The type-erased handler has taken over the original slot and forwards
    // cancellation to a slot of its own.
    auto slot = op->handler.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([weak_owner = std::weak_ptr<Owner>(owner), list = this, op](asio::cancellation_type) {
        auto owner = weak_owner.lock();
        if (!owner) return;
        std::unique_lock lock(owner->mutex);
        if (op->done) return;
        list->remove(op);
        lock.unlock();
        resume_aborted(op);
      });
    }
    return op;
  }

 private:
  void remove(const Ptr& op) {
    for (auto it = ops_.begin(); it != ops_.end(); ++it) {
      if (*it == op) {
        ops_.erase(it);
        break;
      }
    }
    op->done = true;
  }

  std::deque<Ptr> ops_;
};

// Starts an asynchronous operation with signature void(error_code, T) for a
// coroutine: `initiate(handler)` either parks the handler or completes it.
template <typename T, typename Initiate>
Awaitable<T> suspend_with(Initiate&& initiate) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, T)>(
      [initiate = std::forward<Initiate>(initiate)](auto handler) mutable { initiate(std::move(handler)); },
      asio::use_awaitable);
}

}  // namespace trovand::util
