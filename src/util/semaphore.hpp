#pragma once
// A counting semaphore of credit units that can be closed: `acquire` waits for
// one unit and yields false once the semaphore is closed.

#include <cstdint>
#include <limits>

#include "util/async.hpp"

namespace trovand::util {

class Semaphore {
 public:
  Semaphore() : shared_(std::make_shared<Shared>()) {}

  // Adds units, saturating at the counter's range.
  void add(std::uint64_t units) {
    std::unique_lock lock(shared_->mutex);
    if (shared_->closed) return;
    const auto room = std::numeric_limits<std::uint64_t>::max() - shared_->units;
    shared_->units += units < room ? units : room;
    std::deque<WaitList<bool>::Ptr> granted;
    while (shared_->units > 0 && !shared_->waiters.empty()) {
      --shared_->units;
      granted.push_back(shared_->waiters.pop());
    }
    lock.unlock();
    for (auto& op : granted) resume(std::move(op), {}, true);
  }

  // Takes one unit, waiting for it; false once closed.
  Awaitable<bool> acquire() {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) co_return false;
      if (shared_->units > 0) {
        --shared_->units;
        co_return true;
      }
    }
    co_return co_await suspend_with<bool>([shared = shared_](auto handler) {
      std::unique_lock lock(shared->mutex);
      if (shared->closed) {
        lock.unlock();
        complete_now(std::move(handler), false);
      } else if (shared->units > 0) {
        --shared->units;
        lock.unlock();
        complete_now(std::move(handler), true);
      } else {
        shared->waiters.park(shared, std::move(handler));
      }
    });
  }

  // Ends the semaphore: waiting and later acquisitions yield false.
  void close() {
    std::unique_lock lock(shared_->mutex);
    shared_->closed = true;
    auto waiting = shared_->waiters.take_all();
    lock.unlock();
    for (auto& op : waiting) resume(std::move(op), {}, false);
  }

  std::uint64_t available() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->units;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::uint64_t units = 0;
    bool closed = false;
    WaitList<bool> waiters;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace trovand::util
