#pragma once
// Helpers for the watch tests: changing files, reading events with a
// deadline, and the kernel's queue size.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "util/runtime.hpp"
#include "watch/watcher.hpp"

namespace trovand::watch::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline void write_file(const fs::path& path, std::string_view text = "x") {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Events are in the kernel's order, so an event expected after some changes
// shows that every change before it has been routed.
inline std::vector<WatchEvent> events_until(util::Runtime& runtime, Subscription& subscription,
                                            const std::function<bool(const WatchEvent&)>& last,
                                            std::chrono::milliseconds limit = 10s) {
  return runtime.block_on([](Subscription& subscription, std::function<bool(const WatchEvent&)> last,
                             std::chrono::milliseconds limit) -> util::Awaitable<std::vector<WatchEvent>> {
    using namespace asio::experimental::awaitable_operators;
    std::vector<WatchEvent> events;
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    for (;;) {
      auto outcome = co_await (subscription.next() || deadline.async_wait(asio::use_awaitable));
      if (outcome.index() == 1) {
        ADD_FAILURE() << "no awaited event within " << limit.count() << " ms; got " << events.size();
        co_return events;
      }
      auto event = std::get<0>(std::move(outcome));
      if (!event) {
        ADD_FAILURE() << "the subscription ended; got " << events.size();
        co_return events;
      }
      events.push_back(std::move(*event));
      if (last(events.back())) co_return events;
    }
  }(subscription, last, limit));
}

inline std::vector<WatchEvent> events_until(util::Runtime& runtime, Subscription& subscription,
                                            const WatchEvent& last) {
  return events_until(runtime, subscription, [last](const WatchEvent& e) { return e == last; });
}

// The next event, or nullopt when the subscription has ended.
inline std::optional<WatchEvent> next_event(util::Runtime& runtime, Subscription& subscription) {
  return runtime.block_on([](Subscription& subscription) -> util::Awaitable<std::optional<WatchEvent>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer deadline(co_await asio::this_coro::executor, 10s);
    auto outcome = co_await (subscription.next() || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      ADD_FAILURE() << "no event and no end within 10 s";
      co_return std::nullopt;
    }
    co_return std::get<0>(std::move(outcome));
  }(subscription));
}

inline std::vector<fs::path> paths_of(const std::vector<WatchEvent>& events) {
  std::vector<fs::path> paths;
  for (const auto& e : events) paths.push_back(e.path);
  return paths;
}

inline bool contains(const std::vector<WatchEvent>& events, const WatchEvent& wanted) {
  return std::find(events.begin(), events.end(), wanted) != events.end();
}

// Events the kernel queues for one inotify instance before it drops some.
inline std::size_t kernel_queue_size() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  std::size_t size = 16384;
  in >> size;
  return size;
}

// Renames `path` back and forth: two events each time that the kernel never
// merges (each move has its own cookie).
inline void shuffle(const fs::path& path, std::size_t moves) {
  const fs::path other = path.string() + ".moved";
  for (std::size_t i = 0; i < moves; ++i) {
    fs::rename(i % 2 == 0 ? path : other, i % 2 == 0 ? other : path);
  }
}

}  // namespace trovand::watch::testing

namespace trovand::watch {
inline void PrintTo(const WatchEvent& event, std::ostream* out) { *out << describe(event); }
}  // namespace trovand::watch
