#pragma once
// What a subscription receives, and the queue that carries it from the
// watcher's event loop to the subscriber.
//
// The event loop never waits on a subscriber, so the queue cannot push back;
// it bounds itself instead. Events for a path that is already waiting replace
// the waiting one in place (the subscriber only learns that a path is dirty or
// deleted, so the last state is all it needs). When a subscriber falls so far
// behind that more distinct paths wait than the queue holds, everything
// waiting is dropped for one `Dirty` of the subscription's own path: the
// subscriber then knows to look at the whole of it again.

#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/async.hpp"

namespace trovand::watch {

struct WatchEvent {
  enum class Kind { Dirty, Deleted };

  Kind kind;
  std::filesystem::path path;

  static WatchEvent dirty(std::filesystem::path path) { return {Kind::Dirty, std::move(path)}; }
  static WatchEvent deleted(std::filesystem::path path) { return {Kind::Deleted, std::move(path)}; }

  friend bool operator==(const WatchEvent&, const WatchEvent&) = default;
};

// "Dirty { path: "/tmp/a" }"
std::string describe(const WatchEvent& event);

namespace detail {

struct EventQueueShared {
  EventQueueShared(std::filesystem::path own_path, std::size_t capacity)
      : own_path(std::move(own_path)), capacity(capacity) {}

  std::mutex mutex;
  std::filesystem::path own_path;
  std::size_t capacity;
  std::list<WatchEvent> pending;  // oldest first, one per path
  std::unordered_map<std::string, std::list<WatchEvent>::iterator> by_path;
  std::size_t senders = 1;
  bool receiver_alive = true;
  util::WaitList<std::optional<WatchEvent>> receiver_waiting;  // at most one
};

}  // namespace detail

class EventSender;
class EventReceiver;

enum class Delivery {
  queued,      // handed over or waiting
  merged,      // replaced the waiting event of the same path
  fell_behind, // the queue was full: what waited is dropped for a Dirty of the own path
  closed,      // the receiver is gone
};

// A queue of at most `capacity` distinct paths for a subscription to
// `own_path` (capacity at least 1).
std::pair<EventSender, EventReceiver> make_event_queue(std::filesystem::path own_path, std::size_t capacity);

// Sending end; copies count as further senders. The queue ends for the
// receiver once every sender is gone and what waits is taken.
class EventSender {
 public:
  EventSender() = default;
  EventSender(const EventSender& other);
  EventSender(EventSender&& other) noexcept = default;
  EventSender& operator=(EventSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~EventSender() { reset(); }

  explicit operator bool() const noexcept { return shared_ != nullptr; }

  // Queues `event` without waiting.
  Delivery offer(WatchEvent event);

  // The subscription now stands for `path` (the canonical form of a path
  // that did not exist when the queue was made).
  void set_own_path(std::filesystem::path path);

  void reset();

 private:
  friend class EventReceiver;
  friend std::pair<EventSender, EventReceiver> make_event_queue(std::filesystem::path, std::size_t);
  explicit EventSender(std::shared_ptr<detail::EventQueueShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::EventQueueShared> shared_;
};

class EventReceiver {
 public:
  EventReceiver() = default;
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  EventReceiver(const EventReceiver&) = delete;
  ~EventReceiver() { close(); }

  // The next event, or nullopt once every sender is gone and nothing waits.
  // Cancellable.
  util::Awaitable<std::optional<WatchEvent>> next();

  std::optional<WatchEvent> try_next();

  // Another sending end of this queue; the queue does not end while it lives.
  EventSender make_sender();

  // Drops what waits; senders learn that nobody listens any more.
  void close();

 private:
  friend std::pair<EventSender, EventReceiver> make_event_queue(std::filesystem::path, std::size_t);
  explicit EventReceiver(std::shared_ptr<detail::EventQueueShared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::EventQueueShared> shared_;
};

}  // namespace trovand::watch

template <>
struct fmt::formatter<trovand::watch::WatchEvent> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const trovand::watch::WatchEvent& event, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(trovand::watch::describe(event), ctx);
  }
};
