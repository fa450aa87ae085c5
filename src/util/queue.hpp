#pragma once
// Multi-producer, single-consumer queues between tasks.
//
// - `send` waits for room; it fails (returns false) once the receiver is gone.
// - `try_send` never waits: accepted, full or closed.
// - `send_unless_withdrawn` waits for room like `send`, but the producer may
//   end that wait from elsewhere (`withdraw_waiting_sends`): its item is then
//   not queued, so it is neither lost unknowingly nor delivered twice.
// - `room` waits for room without an item.
// - `recv` yields the next item, or nullopt once every sender is gone and the
//   queue is drained (items sent before the last sender left are delivered).
// - Dropping the receiver fails every waiting and later send and completes
//   the senders' `closed()` waits.
// Waits are cancellable; a send cancelled while waiting for room drops its item.

#include <cstddef>
#include <deque>
#include <limits>
#include <optional>

#include "util/async.hpp"

namespace trovand::util {

enum class Offer { accepted, full, closed };

// How a send that waited for room ended.
enum class Sent { accepted, closed, withdrawn };

namespace detail {

template <typename T>
struct QueueShared {
  explicit QueueShared(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitList<std::optional<T>> receiver_waiting;  // at most one
  WaitList<Sent, std::optional<T>> senders_waiting;  // each parked with its item
  WaitList<bool> room_waiting;  // senders waiting for room without an item
  WaitList<bool> close_waiters;  // senders waiting for the receiver to go away
};

}  // namespace detail

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity);

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  return make_queue<T>(std::numeric_limits<std::size_t>::max());
}

template <typename T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~QueueSender() { reset(); }

  explicit operator bool() const noexcept { return shared_ != nullptr; }

  // Lets go of this sending end; the queue ends once every sender has.
  void reset() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::unique_lock lock(shared->mutex);
    if (--shared->senders > 0) return;
    auto waiter = shared->items.empty() ? shared->receiver_waiting.pop() : nullptr;
    lock.unlock();
    if (waiter) resume(std::move(waiter), {}, std::optional<T>{});
  }

  Offer try_send(T& item) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->receiver_alive) return Offer::closed;
    if (shared_->items.size() >= shared_->capacity) return Offer::full;
    push_locked(std::move(lock), std::move(item));
    return Offer::accepted;
  }

  // Waits for room; false when the receiver is gone (the item is dropped).
  Awaitable<bool> send(T item) {
    if (const auto offered = try_send(item); offered != Offer::full) co_return offered == Offer::accepted;
    co_return co_await wait_to_send(item) == Sent::accepted;
  }

  // Waits for room like `send`; `withdrawn` when `withdraw_waiting_sends`
  // ended the wait first, and the item was then not queued.
  Awaitable<Sent> send_unless_withdrawn(T item) {
    if (const auto offered = try_send(item); offered != Offer::full) {
      co_return offered == Offer::accepted ? Sent::accepted : Sent::closed;
    }
    co_return co_await wait_to_send(item);
  }

  // Ends every send of this queue that waits for room: each completes with
  // `withdrawn` (a plain `send` with false) and its item is dropped. A send
  // already admitted to the queue is not affected.
  void withdraw_waiting_sends() {
    std::unique_lock lock(shared_->mutex);
    auto waiting = shared_->senders_waiting.take_all();
    lock.unlock();
    for (auto& op : waiting) resume(std::move(op), {}, Sent::withdrawn);
  }

  // Waits until the queue has room, without taking it: true then (another
  // sender may still take it first), false once the receiver is gone. Each
  // item taken wakes one such wait that no waiting send took the place of.
  Awaitable<bool> room() {
    co_return co_await suspend_with<bool>([shared = shared_](auto handler) {
      std::unique_lock lock(shared->mutex);
      if (!shared->receiver_alive || shared->items.size() < shared->capacity) {
        const bool open = shared->receiver_alive;
        lock.unlock();
        complete_now(std::move(handler), open);
      } else {
        shared->room_waiting.park(shared, std::move(handler));
      }
    });
  }

  // Completes once the receiver is gone.
  Awaitable<void> closed() {
    co_await suspend_with<bool>([shared = shared_](auto handler) {
      std::unique_lock lock(shared->mutex);
      if (!shared->receiver_alive) {
        lock.unlock();
        complete_now(std::move(handler), true);
      } else {
        shared->close_waiters.park(shared, std::move(handler));
      }
    });
  }

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}

  void push_locked(std::unique_lock<std::mutex> lock, T item) { push_locked(shared_, std::move(lock), std::move(item)); }

  // Parks the send of `item` (which stays in the caller's frame until then)
  // until there is room or the receiver is gone.
  Awaitable<Sent> wait_to_send(T& item) {
    return suspend_with<Sent>([shared = shared_, &item](auto handler) mutable {
      std::unique_lock lock(shared->mutex);
      if (!shared->receiver_alive) {
        lock.unlock();
        complete_now(std::move(handler), Sent::closed);
      } else if (shared->items.size() < shared->capacity) {
        QueueSender::push_locked(shared, std::move(lock), std::move(item));
        complete_now(std::move(handler), Sent::accepted);
      } else {
        shared->senders_waiting.park(shared, std::move(handler), std::optional<T>(std::move(item)));
      }
    });
  }

  static void push_locked(const std::shared_ptr<detail::QueueShared<T>>& shared, std::unique_lock<std::mutex> lock,
                          T item) {
    if (auto waiter = shared->receiver_waiting.pop()) {
      lock.unlock();
      resume_inline(std::move(waiter), {}, std::optional<T>(std::move(item)));
      return;
    }
    shared->items.push_back(std::move(item));
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  explicit operator bool() const noexcept { return shared_ != nullptr; }

  // Takes the next item without waiting.
  std::optional<T> try_recv() {
    std::unique_lock lock(shared_->mutex);
    return take_locked(std::move(lock));
  }

  // The next item, or nullopt once every sender is gone and nothing is left.
  Awaitable<std::optional<T>> recv() {
    {
      std::unique_lock lock(shared_->mutex);
      if (!shared_->items.empty()) co_return take_locked(std::move(lock));
      if (shared_->senders == 0) co_return std::nullopt;
    }
    co_return co_await suspend_with<std::optional<T>>([shared = shared_](auto handler) {
      std::unique_lock lock(shared->mutex);
      if (!shared->items.empty() || shared->senders == 0) {
        complete_now(std::move(handler), QueueReceiver::take_locked(shared, std::move(lock)));
      } else {
        shared->receiver_waiting.park(shared, std::move(handler));
      }
    });
  }

  // Lets go of the receiving end: items still queued are dropped and every
  // sender learns that nobody listens any more.
  void close() {
    if (!shared_) return;
    auto shared = std::move(shared_);
    std::unique_lock lock(shared->mutex);
    shared->receiver_alive = false;
    auto dropped = std::move(shared->items);
    auto pending = shared->senders_waiting.take_all();
    auto waiting_for_room = shared->room_waiting.take_all();
    auto closing = shared->close_waiters.take_all();
    lock.unlock();
    for (auto& op : pending) resume(std::move(op), {}, Sent::closed);
    for (auto& op : waiting_for_room) resume(std::move(op), {}, false);
    for (auto& op : closing) resume(std::move(op), {}, true);
  }

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->items.size();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}

  std::optional<T> take_locked(std::unique_lock<std::mutex> lock) { return take_locked(shared_, std::move(lock)); }

  // Pops the front item and moves the oldest waiting sender's item in, or
  // else tells one sender waiting for room that there is some.
  static std::optional<T> take_locked(const std::shared_ptr<detail::QueueShared<T>>& shared,
                                      std::unique_lock<std::mutex> lock) {
    if (shared->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(shared->items.front()));
    shared->items.pop_front();
    if (auto admitted = shared->senders_waiting.pop()) {
      shared->items.push_back(std::move(*admitted->extra));
      lock.unlock();
      resume_inline(std::move(admitted), {}, Sent::accepted);
    } else if (auto waiting = shared->room_waiting.pop()) {
      lock.unlock();
      resume_inline(std::move(waiting), {}, true);
    }
    return item;
  }

  std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto shared = std::make_shared<detail::QueueShared<T>>(capacity);
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace trovand::util

namespace trovand::util {

// A single value handed from one task to another. The receiver gets nullopt
// when the sender is dropped without sending.
template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(QueueSender<T> sender) : sender_(std::move(sender)) {}
  // Hands the value over; false when the receiver is gone.
  bool send(T value) {
    if (!sender_) return false;
    auto sender = std::move(sender_);
    return sender.try_send(value) == Offer::accepted;
  }
  bool is_closed() const { return !sender_ || sender_.is_closed(); }

 private:
  QueueSender<T> sender_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(QueueReceiver<T> receiver) : receiver_(std::move(receiver)) {}
  Awaitable<std::optional<T>> recv() { co_return co_await receiver_.recv(); }
  std::optional<T> try_recv() { return receiver_.try_recv(); }

 private:
  QueueReceiver<T> receiver_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto [sender, receiver] = make_queue<T>(1);
  return {OneShotSender<T>(std::move(sender)), OneShotReceiver<T>(std::move(receiver))};
}

}  // namespace trovand::util
