#pragma once
// The watcher registry: any number of independent subscriptions over one
// inotify instance, each for one path in one `WatchMode`, including paths
// that do not exist yet; every change is routed to exactly the subscriptions
// it concerns, as `Dirty` (created or changed) or `Deleted`.
//
// One watcher serves the whole daemon. Its event loop is a task on the
// runtime; the file-system work of each batch of notifications (looking at
// the changed paths, watching new directories) runs on the blocking pool.
// The loop never waits for a subscriber: a subscription's queue coalesces
// events per path and holds at most `subscription_capacity` paths, after
// which the subscriber gets one `Dirty` of its own path instead (see
// event_queue.hpp). When the kernel's own queue overflows, every
// subscription gets a `Dirty` of its own path.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "util/lifetimes.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "watch/event_queue.hpp"

namespace trovand::watch {

// Ordered: a path watched in a mode is also watched in every lower one.
enum class WatchMode : std::uint8_t {
  One = 0,        // the path itself
  Flat = 1,       // the path and its direct children
  Recursive = 2,  // the path and everything below it
};

// "One", "Flat", "Recursive"
std::string_view debug_name(WatchMode mode) noexcept;

// Distinct paths that wait in one subscription before it counts as fallen behind.
inline constexpr std::size_t subscription_capacity = 1024;

namespace detail {
struct WatcherCore;
}

// One client's interest in one path. Dropping it unsubscribes.
class Subscription {
 public:
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;

  // The next event; nullopt once the subscription has ended (the watcher was
  // terminated, or a path it waited for could not be watched). Cancellable.
  util::Awaitable<std::optional<WatchEvent>> next() { return events_.next(); }

 private:
  friend struct detail::WatcherCore;
  Subscription(EventReceiver events, util::LifetimeDef lifetime)
      : events_(std::move(events)), lifetime_(std::move(lifetime)) {}

  // Declared first so it is closed last: ending the lifetime first stops
  // everything that still sends to it.
  EventReceiver events_;
  util::LifetimeDef lifetime_;  // ends the registrations and the waiting task
};

class Watcher {
 public:
  // Opens the inotify instance and starts the event loop on a strand of
  // `executor`, the runtime's own executor (blocking work comes back through
  // it). Batches of notifications and waiting subscriptions do their
  // file-system work on `blocking`, which must outlive the watcher. Events
  // for paths under `ignored_prefixes` are dropped.
  static Result<std::shared_ptr<Watcher>> create(const boost::asio::any_io_executor& executor,
                                                 util::BlockingPool& blocking,
                                                 std::vector<std::filesystem::path> ignored_prefixes = {});

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // Subscribes to `path` (absolute) in `mode`. Blocking: call it where the
  // file system may be touched. A path that does not exist yet is waited
  // for: its first appearance is reported as one `Dirty` of its canonical
  // path, and from then on it is watched in `mode`.
  // Errors: "Watcher is terminated", "failed to canonicalize {}", "failed to watch {}".
  Result<Subscription> watch(const std::filesystem::path& path, WatchMode mode);

  // Stops the event loop, ends every subscription and refuses further
  // watches. Idempotent; also done on destruction.
  void terminate();

  // inotify_add_watch calls made so far (a path already watched in an equal
  // or higher mode costs none).
  std::uint64_t watch_calls() const;

  struct Key;
  Watcher(const Key&, std::shared_ptr<detail::WatcherCore> core);

 private:
  std::shared_ptr<detail::WatcherCore> core_;
  util::ScopedTask event_loop_;
};

}  // namespace trovand::watch
