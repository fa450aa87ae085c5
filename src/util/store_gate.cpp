/*
 * Counts stores in progress under one mutex: enter refuses once closed, otherwise increments the
 * count and returns a Pass whose destructor calls leave, which decrements and wakes
 * wait_until_idle at zero.
 */
#include "util/store_gate.hpp"

namespace trovand::util {

StoreGate::Pass::~Pass() {
  if (gate_) gate_->leave();
}

std::optional<StoreGate::Pass> StoreGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  ++in_progress_;
  // The pass holds the gate by shared_ptr, so the gate outlives every pass.
  return Pass(shared_from_this());
}

Error StoreGate::refused() { return Error("the daemon is stopping: the file was left as it was"); }

void StoreGate::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bool StoreGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t StoreGate::in_progress() const {
  std::lock_guard lock(mutex_);
  return in_progress_;
}

std::size_t StoreGate::wait_until_idle() {
  std::unique_lock lock(mutex_);
  const std::size_t waited_for = in_progress_;
  idle_.wait(lock, [this] { return in_progress_ == 0; });
  return waited_for;
}

void StoreGate::leave() {
  std::lock_guard lock(mutex_);
  if (--in_progress_ == 0) idle_.notify_all();
}

std::shared_ptr<LifetimeDef> StoreGate::follow_unless_closed(const Lifetime& call) {
  auto follower = std::make_shared<LifetimeDef>();
  // Only weak pointers are captured, so the callback keeps neither object alive; a gate already
  // destroyed counts as open, and the follower ends only while its holder keeps it.
  call.add_termination_callback([weak_follower = std::weak_ptr(follower), weak_gate = weak_from_this()] {
    auto gate = weak_gate.lock();
    if (gate && gate->closed()) return;
    if (auto live = weak_follower.lock()) live->terminate();
  });
  return follower;
}

}  // namespace trovand::util
