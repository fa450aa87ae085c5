#pragma once
// `Signal`: a version counter that wakes every waiting task when it changes.
// Firing increments the version; closing sets it to -1 for good.

#include <cstdint>

#include "util/async.hpp"

namespace trovand::util {

class Signal {
 public:
  Signal() : shared_(std::make_shared<Shared>()) {}

  void fire() { update(false); }
  void close() { update(true); }

  std::int64_t version() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version;
  }

  // Completes with the current version as soon as it differs from `seen`
  // (-1 once the signal is closed).
  Awaitable<std::int64_t> changed_since(std::int64_t seen) const {
    return suspend_with<std::int64_t>([shared = shared_, seen](auto handler) {
      std::unique_lock lock(shared->mutex);
      if (shared->version != seen) {
        auto version = shared->version;
        lock.unlock();
        complete_now(std::move(handler), version);
      } else {
        shared->waiters.park(shared, std::move(handler));
      }
    });
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::int64_t version = 0;
    WaitList<std::int64_t> waiters;
  };

  void update(bool closing) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->version < 0) return;
    shared_->version = closing ? -1 : shared_->version + 1;
    auto version = shared_->version;
    auto waiting = shared_->waiters.take_all();
    lock.unlock();
    for (auto& op : waiting) resume(std::move(op), {}, version);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace trovand::util
