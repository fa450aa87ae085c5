#pragma once
// Stores that must not be cut short by the daemon's stop. A store is the
// step that replaces what a file holds (an upload's content written over the
// target, a copy or a move onto it, a change of its mode): once it has
// begun, the daemon does not exit before it has ended, however long it
// takes, because a file cut off halfway would be neither the old content nor
// the new one. Once the stop has begun no store begins any more, so the file
// keeps its old content. (A second interrupt still ends the process at once.)

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "util/error.hpp"
#include "util/lifetimes.hpp"

namespace trovand::util {

class StoreGate : public std::enable_shared_from_this<StoreGate> {
 public:
  // One store in progress; releasing it lets a waiting stop go on.
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::move(other.gate_)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

   private:
    friend class StoreGate;
    explicit Pass(std::shared_ptr<StoreGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<StoreGate> gate_;
  };

  static std::shared_ptr<StoreGate> create() { return std::shared_ptr<StoreGate>(new StoreGate()); }

  // A pass for one store, or nullopt once the stop has begun.
  std::optional<Pass> enter();

  // The error of a store refused because the daemon is stopping.
  static Error refused();

  // Refuses every further store.
  void close();
  bool closed() const;
  std::size_t in_progress() const;

  // Blocks until every pass is released; returns the number of stores that
  // were still in progress when it was called.
  std::size_t wait_until_idle();

  // A lifetime that ends with `call`, unless the gate is closed by then: a
  // store that its client cancels stops, a store that the daemon's stop
  // cancels (by ending its connection) runs to its end. The returned
  // definition must be kept for as long as the lifetime is used.
  std::shared_ptr<LifetimeDef> follow_unless_closed(const Lifetime& call);

 private:
  StoreGate() = default;
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t in_progress_ = 0;
  bool closed_ = false;
};

}  // namespace trovand::util
