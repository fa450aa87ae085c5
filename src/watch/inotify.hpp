#pragma once
// The daemon's own notification layer over Linux inotify.
//
// A watch covers one file or directory; a recursive watch covers a directory
// and every directory below it, one kernel watch each, and follows the
// directories created (or moved in) later: each is watched as soon as its
// creation is read, then scanned, and what the scan finds is reported as
// created, so that files made in a new directory before its watch existed are
// not lost.
//
// The descriptor is read when the runtime's reactor finds it readable (no
// thread of its own): `read` takes what the kernel has queued, at most one
// buffer, and `decode` (blocking, it touches the file system) turns it into
// notifications. Whatever the kernel queues meanwhile waits in its own
// bounded queue; when that overflows, the kernel says so and `decode` reports
// `Overflow`.
//
// Only notifications that can change what a client sees are asked for:
// creation, modification, attribute changes, close after writing, deletion
// and moves. Opening, reading and closing without writing are not: a client
// reading the files of a watched tree would otherwise fill the kernel's queue
// with events nobody wants and push real changes out of it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "util/async.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace trovand::watch {

enum class EventKind { access, create, modify, remove, other };

// A change at `path`, as the kernel classed it.
struct Event {
  EventKind kind;
  std::filesystem::path path;
};

// The kernel's queue overflowed: changes were lost, anywhere.
struct Overflow {};

// The kernel no longer watches `path` (it was deleted, moved away or
// unmounted): a later watch of that path must ask the kernel again.
struct Unwatched {
  std::filesystem::path path;
};

using Notification = std::variant<Event, Overflow, Unwatched, Error>;

// "Event { kind: Create, path: "/tmp/a" }", "Overflow", "Unwatched { path: "/tmp/a" }", an error's text.
std::string describe(const Notification& notification);

// The class of an inotify event mask.
EventKind classify(std::uint32_t mask) noexcept;

// The error of a failed inotify_add_watch: the kernel's watch limit is named
// as such, anything else is the OS error.
Error add_watch_error(int code);

// The error of a failed inotify_init1, likewise for the instance limit.
Error init_error(int code);

class Inotify {
 public:
  // A new inotify instance whose descriptor (non-blocking, close-on-exec) is
  // read through `executor`'s reactor.
  static Result<std::unique_ptr<Inotify>> open(const boost::asio::any_io_executor& executor);

  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;
  ~Inotify();

  // Watches `path`, and with `recursive` every directory below it. Blocking.
  // Watches added for a recursive request that then failed are removed again.
  Result<void> add_watch(const std::filesystem::path& path, bool recursive);

  // Waits until the kernel has notifications and takes what fits in one
  // buffer. One reader at a time. Cancellable.
  util::Awaitable<Result<std::vector<std::byte>>> read();

  // Turns what `read` took into notifications, in the kernel's order.
  // Blocking: follows directories created inside recursive watches. Not
  // concurrently with itself.
  std::vector<Notification> decode(std::span<const std::byte> bytes);

  // No watch is added after this; what was read can still be decoded.
  void close();

  // inotify_add_watch calls made so far.
  std::uint64_t add_watch_calls() const;

 private:
  struct Key {};

 public:
  Inotify(Key, boost::asio::posix::stream_descriptor descriptor, int fd);

 private:
  struct Watch {
    std::string path;
    bool recursive = false;
    // Its path was taken over from another place (moved in): the move's
    // MOVE_SELF, still to come, must not drop it.
    bool moved_in = false;
  };
  // One kernel watch: its descriptor, or the error number.
  struct Added {
    int wd = -1;
    int error = 0;
    bool created = false;  // the kernel had no watch on it before
  };
  struct Report;

  Added add_one(const std::string& path, bool recursive, bool directory_only);
  int walk(const std::string& root, bool root_requested, Report* report, std::vector<int>& created);
  void remove_watches(const std::vector<int>& wds);
  void forget_tree(const std::string& path, std::vector<Notification>& out);
  void follow(const std::string& directory, Report& report);
  void rewalk_recursive_roots(std::vector<Notification>& out);
  void decode_one(int wd, std::uint32_t mask, std::string_view name, Report& report);

  boost::asio::posix::stream_descriptor descriptor_;  // read by `read` only
  std::vector<std::byte> buffer_;                     // likewise
  const int fd_;                                      // the descriptor's number, for the watch calls

  mutable std::mutex mutex_;  // guards the members below and the descriptor's number
  bool closed_ = false;
  std::unordered_map<int, Watch> watches_;      // by watch descriptor
  std::map<std::string, int> by_path_;          // ordered: a tree is one range
  std::set<std::string> recursive_roots_;
  std::uint64_t add_watch_calls_ = 0;
};

}  // namespace trovand::watch
