/*
 * Implements the bounded, merging event queue, whose sender and receiver share one
 * EventQueueShared guarded by its mutex. offer either hands an event straight to a parked
 * receiver, merges it into the waiting event of the same path, or appends it. A full queue is
 * replaced by a single Dirty of own_path. next takes the oldest pending event or parks. The last
 * sender's reset wakes a parked receiver with nullopt, and close makes later offers report closed.
 */
#include "watch/event_queue.hpp"

#include <cassert>

namespace trovand::watch {

using Shared = detail::EventQueueShared;

std::string describe(const WatchEvent& event) {
  const char* name = event.kind == WatchEvent::Kind::Dirty ? "Dirty" : "Deleted";
  return fmt::format("{} {{ path: \"{}\" }}", name, event.path.native());
}

std::pair<EventSender, EventReceiver> make_event_queue(std::filesystem::path own_path, std::size_t capacity) {
  // A capacity of 0 would make every offer find the queue full; the shared state starts with one
  // sender and a live receiver, matching the pair returned.
  assert(capacity > 0);
  auto shared = std::make_shared<Shared>(std::move(own_path), capacity);
  return {EventSender(shared), EventReceiver(shared)};
}

namespace {

// Takes the oldest waiting event; requires the queue's lock.
std::optional<WatchEvent> take_locked(Shared& shared) {
  if (shared.pending.empty()) return std::nullopt;
  WatchEvent event = std::move(shared.pending.front());
  // The index entry leaves with the event, so a later offer for this path queues anew instead of
  // merging into an event already taken.
  shared.by_path.erase(event.path.native());
  shared.pending.pop_front();
  return event;
}

}  // namespace

// A copy of an empty sender stays empty; otherwise it counts as one more sender, which its own
// reset later subtracts.
EventSender::EventSender(const EventSender& other) : shared_(other.shared_) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
}

Delivery EventSender::offer(WatchEvent event) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->receiver_alive) return Delivery::closed;
  // A waiting receiver means nothing is pending: hand the event over. The
  // receiver resumes later on its own executor, never inside this call, which
  // the watcher makes under its lock.
  if (auto waiter = shared_->receiver_waiting.pop()) {
    lock.unlock();
    util::resume(std::move(waiter), {}, std::optional<WatchEvent>(std::move(event)));
    return Delivery::queued;
  }
  // Only the newest kind survives a merge: Dirty then Deleted for /tmp/a leaves one Deleted, kept
  // at the first event's place in the order.
  if (auto found = shared_->by_path.find(event.path.native()); found != shared_->by_path.end()) {
    found->second->kind = event.kind;
    return Delivery::merged;
  }
  auto delivery = Delivery::queued;
  // For example, with capacity 2 and /a and /b waiting, an offer for /c clears both and queues a
  // Dirty of own_path, returning fell_behind.
  if (shared_->pending.size() >= shared_->capacity) {
    shared_->pending.clear();
    shared_->by_path.clear();
    event = WatchEvent::dirty(shared_->own_path);
    delivery = Delivery::fell_behind;
  }
  shared_->pending.push_back(std::move(event));
  // std::prev of end is the element just pushed; list iterators stay valid while other elements
  // are added or removed.
  shared_->by_path.emplace(shared_->pending.back().path.native(), std::prev(shared_->pending.end()));
  return delivery;
}

void EventSender::set_own_path(std::filesystem::path path) {
  std::lock_guard lock(shared_->mutex);
  shared_->own_path = std::move(path);
}

void EventSender::reset() {
  if (!shared_) return;
  auto shared = std::move(shared_);
  std::unique_lock lock(shared->mutex);
  // Only the last sender ends the queue; earlier ones just drop the count.
  if (--shared->senders > 0) return;
  auto waiter = shared->pending.empty() ? shared->receiver_waiting.pop() : nullptr;
  lock.unlock();
  if (waiter) util::resume(std::move(waiter), {}, std::optional<WatchEvent>{});
}

util::Awaitable<std::optional<WatchEvent>> EventReceiver::next() {
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->pending.empty() || shared_->senders == 0) co_return take_locked(*shared_);
  }
  // The check repeats under the lock because a sender may offer or reset between the two locks;
  // without it the receiver could park with an event waiting, or with no sender left to wake it.
  co_return co_await util::suspend_with<std::optional<WatchEvent>>([shared = shared_](auto handler) {
    std::unique_lock lock(shared->mutex);
    if (!shared->pending.empty() || shared->senders == 0) {
      auto event = take_locked(*shared);
      lock.unlock();
      util::complete_now(std::move(handler), std::move(event));
    } else {
      shared->receiver_waiting.park(shared, std::move(handler));
    }
  });
}

// Gives nullopt both when nothing waits and when senders are gone, and never parks.
std::optional<WatchEvent> EventReceiver::try_next() {
  std::lock_guard lock(shared_->mutex);
  return take_locked(*shared_);
}

EventSender EventReceiver::make_sender() {
  std::lock_guard lock(shared_->mutex);
  ++shared_->senders;
  return EventSender(shared_);
}

void EventReceiver::close() {
  if (!shared_) return;
  auto shared = std::move(shared_);
  // Declared before the lock guard, the dropped events are destroyed only after the mutex is
  // released.
  std::list<WatchEvent> dropped;
  std::lock_guard lock(shared->mutex);
  shared->receiver_alive = false;
  dropped = std::move(shared->pending);
  shared->by_path.clear();
}

}  // namespace trovand::watch
