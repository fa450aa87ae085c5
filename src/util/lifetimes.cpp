/*
 * Keeps callbacks in a mutex-guarded list until terminate swaps it for nullopt; it then sets the
 * flag, wakes waiters and runs the taken callbacks outside the lock.
 */
#include "util/lifetimes.hpp"

namespace trovand::util {

void Lifetime::add_termination_callback(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    // A nullopt list means the lifetime has ended, so the callback runs below, outside the lock.
    if (state_->callbacks) {
      state_->callbacks->push_back(std::move(callback));
      return;
    }
  }
  callback();
}

Awaitable<void> Lifetime::wait_for_end() const {
  std::int64_t seen = 0;
  while (!is_terminated()) {
    seen = co_await state_->ended.changed_since(seen);
    if (seen < 0) break;
  }
}

LifetimeDef& LifetimeDef::operator=(LifetimeDef&& other) noexcept {
  if (this != &other) {
    // The old lifetime ends first; the moved-from other then holds a null state, so its terminate
    // returns early.
    terminate();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LifetimeDef::terminate() {
  if (!state_) return;
  std::optional<std::vector<std::function<void()>>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    callbacks = std::exchange(state_->callbacks, std::nullopt);
  }
  if (!callbacks) return;
  // The flag is set before waiters wake, so a woken waiter always sees it.
  state_->terminated.store(true, std::memory_order_release);
  state_->ended.fire();
  for (auto& callback : *callbacks) callback();
}

}  // namespace trovand::util
