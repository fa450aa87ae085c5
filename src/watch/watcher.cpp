#include "watch/watcher.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/chrono.h>

#include "logging/fatal.hpp"
#include "logging/logging.hpp"
#include "watch/inotify.hpp"

namespace trovand::watch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const logging::Target log{"watch::watcher"};

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Without following a final symbolic link: a link that points nowhere is
// still there.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<fs::path> canonicalize(const fs::path& path) {
  struct FreeDeleter {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return Error::last_os().context(fmt::format("failed to canonicalize {}", path.native()));
  return fs::path(resolved.get());
}

// `path` itself, canonical, when it exists; otherwise its nearest existing
// ancestor, canonical.
struct Probe {
  bool exists;
  fs::path path;
};

Result<Probe> probe(const fs::path& path) {
  if (path_exists(path)) {
    auto canonical = canonicalize(path);
    if (!canonical) return std::move(canonical).error();
    return Probe{true, std::move(*canonical)};
  }
  for (fs::path current = path;;) {
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) {
      return Error("none of its ancestors exists").context(fmt::format("failed to watch {}", path.native()));
    }
    if (path_exists(parent)) {
      auto canonical = canonicalize(parent);
      if (!canonical) return std::move(canonical).error();
      return Probe{false, std::move(*canonical)};
    }
    current = std::move(parent);
  }
}

// Whole components: "/a/b" is within "/a" and "/a/b", not within "/a/bc".
bool is_within(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || prefix.ends_with('/') || path[prefix.size()] == '/';
}

// Whether a subscription in `mode` wants the events of a path `depth`
// components below its own.
bool wants(WatchMode mode, std::size_t depth) {
  switch (mode) {
    case WatchMode::One: return depth == 0;
    case WatchMode::Flat: return depth <= 1;
    case WatchMode::Recursive: return true;
  }
  return false;
}

std::vector<std::string> normalize_prefixes(const std::vector<fs::path>& prefixes) {
  std::vector<std::string> normalized;
  for (const auto& prefix : prefixes) {
    std::string text = prefix.native();
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    if (!text.empty()) normalized.push_back(std::move(text));
  }
  return normalized;
}

// A batch of notifications after its file-system work: what the event loop
// routes.
using Resolved = std::variant<WatchEvent, Overflow, Unwatched, Error>;

template <typename R>
struct PoolJob {
  std::mutex mutex;
  bool done = false;
  std::optional<R> value;
  std::exception_ptr failure;
  util::WaitList<bool> waiting;  // at most one: the caller
};

// Runs `job` on the blocking pool and resumes the caller by way of `runtime`,
// the io_context's own executor. The pool's thread then never holds a copy
// of the caller's strand: those copies are reference counted by Asio with a
// fence that ThreadSanitizer cannot see, so a copy dropped on a pool thread
// (which synchronises with the workers only when it is given its next job)
// is reported against the worker that frees the strand. Cancelling the
// caller stops the wait; the job runs to its end and its value is dropped.
template <typename Job, typename R = std::invoke_result_t<Job>>
util::Awaitable<R> run_on_pool(util::BlockingPool& pool, const asio::any_io_executor& runtime, Job job) {
  auto state = std::make_shared<PoolJob<R>>();
  pool.submit([state, runtime, job = std::move(job)]() mutable {
    std::optional<R> value;
    std::exception_ptr failure;
    try {
      value.emplace(job());
    } catch (...) {
      failure = std::current_exception();
    }
    asio::post(runtime, [state, value = std::move(value), failure]() mutable {
      std::unique_lock lock(state->mutex);
      state->done = true;
      state->value = std::move(value);
      state->failure = failure;
      auto caller = state->waiting.pop();
      lock.unlock();
      if (caller) util::resume(std::move(caller), {}, true);
    });
  });
  co_await util::suspend_with<bool>([state](auto handler) {
    std::unique_lock lock(state->mutex);
    if (state->done) {
      lock.unlock();
      util::complete_now(std::move(handler), true);
    } else {
      state->waiting.park(state, std::move(handler));
    }
  });
  std::lock_guard lock(state->mutex);
  if (state->failure) std::rethrow_exception(state->failure);
  co_return std::move(*state->value);
}

}  // namespace

std::string_view debug_name(WatchMode mode) noexcept {
  switch (mode) {
    case WatchMode::One: return "One";
    case WatchMode::Flat: return "Flat";
    case WatchMode::Recursive: return "Recursive";
  }
  return "One";
}

namespace detail {

struct WatcherCore : std::enable_shared_from_this<WatcherCore> {
  struct Registration {
    std::string path;
    WatchMode mode;
    EventSender sender;
  };

  WatcherCore(asio::any_io_executor executor, util::BlockingPool& blocking, std::vector<std::string> ignored,
              std::unique_ptr<Inotify> inotify)
      : executor(std::move(executor)),
        blocking(blocking),
        ignored_prefixes(std::move(ignored)),
        inotify(std::move(inotify)) {}

  Result<Subscription> watch(const fs::path& path, WatchMode mode);
  Result<void> watch_existing(const fs::path& path, WatchMode mode, const util::Lifetime& lifetime,
                              const EventSender& sender);
  void unsubscribe(std::uint32_t number);
  std::vector<Resolved> resolve(std::span<const std::byte> bytes);
  bool apply(const std::vector<Resolved>& batch);
  bool route(const WatchEvent& event);
  bool tell_everyone_to_rescan();
  void forget(const std::string& path);
  void terminate();

  class Lock;
  std::uint32_t take_number();
  void deliver(std::uint32_t number, Registration& registration, WatchEvent event);
  bool ignored(std::string_view path) const;

  const asio::any_io_executor executor;
  util::BlockingPool& blocking;
  const std::vector<std::string> ignored_prefixes;
  const std::unique_ptr<Inotify> inotify;  // closed, not dropped, on termination: the loop may still read

  std::mutex mutex;  // guards what follows
  bool poisoned = false;
  bool terminated = false;
  std::map<std::string, WatchMode> watched_paths;  // the highest mode asked for each
  std::uint32_t next_number = 0;
  std::unordered_map<std::uint32_t, Registration> subscriptions;
  std::unordered_multimap<std::string, std::uint32_t> numbers_by_path;
};

// Takes the watcher's lock. A fault that unwinds through it may have left the
// maps half changed: every later operation is then a fatal error.
class WatcherCore::Lock {
 public:
  explicit Lock(WatcherCore& core) : core_(core), lock_(core.mutex) {
    if (core_.poisoned) {
      lock_.unlock();
      panic("registry is poisoned");
    }
  }
  ~Lock() {
    if (std::uncaught_exceptions() > exceptions_) core_.poisoned = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  WatcherCore& core_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_ = std::uncaught_exceptions();
};

namespace {

// The target appeared. It is watched before the subscriber hears of it: a
// change made right after the subscriber looked would otherwise fall between
// its look and the new watch. (A change routed in that moment arrives ahead
// of the `Dirty` of the target; it is a real change all the same.)
util::Awaitable<void> found_path(std::shared_ptr<WatcherCore> core, fs::path target, fs::path canonical,
                                 WatchMode mode, EventSender subscriber, util::Lifetime lifetime) {
  TRV_TRACE(log, "Found out [{}] exists", target.native());
  subscriber.set_own_path(canonical);
  auto watched = co_await run_on_pool(core->blocking, core->executor, [core, canonical, mode, lifetime, subscriber] {
    return core->watch_existing(canonical, mode, lifetime, subscriber);
  });
  if (!watched) {
    TRV_DEBUG(log, "Subscription to [{}] ends: {}", target.native(), watched.error());
    co_return;
  }
  subscriber.offer(WatchEvent::dirty(canonical));
}

// Waits for `target` to appear, watching its nearest existing ancestor
// meanwhile (and deeper ones as they appear). Holds the subscriber's only
// sending end until then; `events` ends when the watcher is terminated, and
// so does this task, and with it the subscription.
util::Awaitable<void> wait_for_path(std::shared_ptr<WatcherCore> core, fs::path target, WatchMode mode,
                                    EventSender subscriber, EventReceiver events, fs::path ancestor,
                                    util::Lifetime lifetime) {
  for (;;) {
    auto found = co_await run_on_pool(core->blocking, core->executor, [target] { return probe(target); });
    if (!found) {
      TRV_DEBUG(log, "Subscription to [{}] ends: {}", target.native(), found.error());
      co_return;
    }
    if (found->exists) {
      co_await found_path(core, target, std::move(found->path), mode, std::move(subscriber), lifetime);
      co_return;
    }
    if (found->path != ancestor) {
      ancestor = std::move(found->path);
      TRV_TRACE(log, "Waiting for [{}], watch [{}] for now", target.native(), ancestor.native());
      auto watch_ancestor = [core, ancestor, lifetime, sender = events.make_sender()] {
        return core->watch_existing(ancestor, WatchMode::Flat, lifetime, sender);
      };
      auto watched = co_await run_on_pool(core->blocking, core->executor, std::move(watch_ancestor));
      if (!watched) {
        TRV_DEBUG(log, "Subscription to [{}] ends: {}", target.native(), watched.error());
        co_return;
      }
      // The target may have appeared before this watch existed.
      continue;
    }
    auto event = co_await events.next();
    if (!event) co_return;
    TRV_TRACE(log, "While waiting for [{}] got event {}", target.native(), *event);
  }
}

util::Awaitable<void> run_event_loop(std::shared_ptr<WatcherCore> core) {
  for (;;) {
    auto bytes = co_await core->inotify->read();
    if (!bytes) {
      // Nothing more will come: end the subscriptions rather than leave
      // them waiting for nothing.
      TRV_ERROR(log, "Watch error {}", bytes.error());
      core->terminate();
      co_return;
    }
    const auto batch = co_await run_on_pool(core->blocking, core->executor,
                                            [core, bytes = std::move(*bytes)] { return core->resolve(bytes); });
    if (!core->apply(batch)) co_return;
  }
}

}  // namespace

Result<Subscription> WatcherCore::watch(const fs::path& path, WatchMode mode) {
  auto [sender, receiver] = make_event_queue(path, subscription_capacity);
  util::LifetimeDef lifetime;
  auto found = probe(path);
  if (!found) return std::move(found).error();
  if (found->exists) {
    TRV_TRACE(log, "Watch [{}] [{}]", found->path.native(), debug_name(mode));
    sender.set_own_path(found->path);
    auto watched = watch_existing(found->path, mode, lifetime.handle(), sender);
    if (!watched) return std::move(watched).error();
    return Subscription(std::move(receiver), std::move(lifetime));
  }
  TRV_TRACE(log, "Watch non-existing [{}]", path.native());
  TRV_TRACE(log, "Waiting for [{}], watch [{}] for now", path.native(), found->path.native());
  auto [ancestor_sender, ancestor_events] = make_event_queue(found->path, 1);
  auto watched = watch_existing(found->path, WatchMode::Flat, lifetime.handle(), ancestor_sender);
  if (!watched) return std::move(watched).error();
  ancestor_sender.reset();  // the registration holds it: the queue ends with the watcher
  auto task = util::spawn(asio::make_strand(executor),
                          wait_for_path(shared_from_this(), path, mode, std::move(sender), std::move(ancestor_events),
                                        found->path, lifetime.handle()));
  lifetime.handle().add_termination_callback([task] { task.cancel(); });
  return Subscription(std::move(receiver), std::move(lifetime));
}

std::uint32_t WatcherCore::take_number() {
  // Wrapping around must not hand out a number that is still in use.
  while (subscriptions.contains(next_number)) ++next_number;
  return next_number++;
}

Result<void> WatcherCore::watch_existing(const fs::path& path, WatchMode mode, const util::Lifetime& lifetime,
                                         const EventSender& sender) {
  const auto started = std::chrono::steady_clock::now();
  const std::string& key = path.native();
  std::uint32_t number;
  bool ask_kernel;
  {
    Lock lock(*this);
    if (terminated) return Error("Watcher is terminated");
    number = take_number();
    subscriptions.emplace(number, Registration{key, mode, sender});
    numbers_by_path.emplace(key, number);
    auto watched = watched_paths.find(key);
    ask_kernel = watched == watched_paths.end() || watched->second < mode;
  }
  // Outside the lock: a recursive watch of a large tree takes a while, and
  // the event loop must not wait for it. The subscription is registered
  // already, so nothing the new watch reports is missed.
  if (ask_kernel) {
    auto added = inotify->add_watch(path, mode == WatchMode::Recursive);
    if (!added) {
      unsubscribe(number);
      return std::move(added).error().context(fmt::format("failed to watch {}", key));
    }
    Lock lock(*this);
    if (!terminated) {
      auto [recorded, inserted] = watched_paths.try_emplace(key, mode);
      if (!inserted && recorded->second < mode) recorded->second = mode;
    }
  }
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  TRV_TRACE(log, "Watching [{}] in [{}] mode took {}", key, debug_name(mode), took);
  lifetime.add_termination_callback([weak = weak_from_this(), number] {
    if (auto core = weak.lock()) core->unsubscribe(number);
  });
  return {};
}

void WatcherCore::unsubscribe(std::uint32_t number) {
  std::optional<Registration> removed;  // its sender is let go outside the lock
  Lock lock(*this);
  if (terminated) return;
  auto found = subscriptions.find(number);
  if (found == subscriptions.end()) return;
  auto [first, last] = numbers_by_path.equal_range(found->second.path);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == number) {
      numbers_by_path.erase(entry);
      break;
    }
  }
  removed.emplace(std::move(found->second));
  subscriptions.erase(found);
}

// On the blocking pool: the kernel's notifications, with their paths looked
// at now rather than when they changed (a path created and removed quickly is
// reported as deleted).
std::vector<Resolved> WatcherCore::resolve(std::span<const std::byte> bytes) {
  std::vector<Resolved> batch;
  for (auto& notification : inotify->decode(bytes)) {
    TRV_TRACE(log, "Received raw event {}", describe(notification));
    if (auto* event = std::get_if<Event>(&notification)) {
      if (event->kind == EventKind::access || ignored(event->path.native())) continue;
      auto& path = event->path;
      const bool exists = entry_exists(path);
      batch.emplace_back(exists ? WatchEvent::dirty(std::move(path)) : WatchEvent::deleted(std::move(path)));
    } else if (std::holds_alternative<Overflow>(notification)) {
      batch.emplace_back(Overflow{});
    } else if (auto* unwatched = std::get_if<Unwatched>(&notification)) {
      batch.emplace_back(std::move(*unwatched));
    } else {
      batch.emplace_back(std::get<Error>(std::move(notification)));
    }
  }
  return batch;
}

// On the event loop: routes a resolved batch; false once the watcher is terminated.
bool WatcherCore::apply(const std::vector<Resolved>& batch) {
  for (const auto& item : batch) {
    bool go_on = true;
    if (const auto* event = std::get_if<WatchEvent>(&item)) {
      go_on = route(*event);
    } else if (std::holds_alternative<Overflow>(item)) {
      go_on = tell_everyone_to_rescan();
    } else if (const auto* unwatched = std::get_if<Unwatched>(&item)) {
      forget(unwatched->path.native());
    } else {
      TRV_ERROR(log, "Watch error {}", std::get<Error>(item));
    }
    if (!go_on) {
      TRV_TRACE(log, "Break watcher event loop");
      return false;
    }
  }
  return true;
}

bool WatcherCore::ignored(std::string_view path) const {
  for (const auto& prefix : ignored_prefixes) {
    if (is_within(path, prefix)) return true;
  }
  return false;
}

void WatcherCore::deliver(std::uint32_t number, Registration& registration, WatchEvent event) {
  switch (registration.sender.offer(std::move(event))) {
    case Delivery::queued:
    case Delivery::merged: break;
    case Delivery::fell_behind:
      TRV_DEBUG(log, "Subscription {} to [{}] fell behind; its waiting events are replaced by one for the path itself",
                number, registration.path);
      break;
    case Delivery::closed: TRV_TRACE(log, "Subscription {} is closed, skipping it", number); break;
  }
}

// Every subscription whose mode covers the event's path: those of the path
// itself, those of its parent in mode Flat or Recursive, those of further
// ancestors in mode Recursive. Sent under the lock; sending never waits.
bool WatcherCore::route(const WatchEvent& event) {
  Lock lock(*this);
  if (terminated) return false;
  std::vector<std::pair<std::uint32_t, Registration*>> candidates;
  std::string_view current = event.path.native();
  for (std::size_t depth = 0;; ++depth) {
    auto [first, last] = numbers_by_path.equal_range(std::string(current));
    for (auto entry = first; entry != last; ++entry) {
      auto& registration = subscriptions.at(entry->second);
      if (wants(registration.mode, depth)) candidates.emplace_back(entry->second, &registration);
    }
    const auto slash = current.rfind('/');
    if (current.size() <= 1 || slash == std::string_view::npos) break;
    current = current.substr(0, slash == 0 ? 1 : slash);
  }
  TRV_TRACE(log, "Routing event {} to subscribers, {} candidates found", event, candidates.size());
  for (auto& [number, registration] : candidates) deliver(number, *registration, event);
  return true;
}

bool WatcherCore::tell_everyone_to_rescan() {
  Lock lock(*this);
  if (terminated) return false;
  TRV_WARN(log, "The kernel dropped file events; {} subscriptions are told to look again", subscriptions.size());
  for (auto& [number, registration] : subscriptions) {
    deliver(number, registration, WatchEvent::dirty(registration.path));
  }
  return true;
}

void WatcherCore::forget(const std::string& path) {
  Lock lock(*this);
  watched_paths.erase(path);
}

void WatcherCore::terminate() {
  decltype(subscriptions) released;  // their senders are let go outside the lock: the queues end
  {
    Lock lock(*this);
    if (terminated) return;
    terminated = true;
    released = std::move(subscriptions);
    subscriptions.clear();
    numbers_by_path.clear();
    watched_paths.clear();
  }
  inotify->close();
}

}  // namespace detail

struct Watcher::Key {};

Result<std::shared_ptr<Watcher>> Watcher::create(const asio::any_io_executor& executor, util::BlockingPool& blocking,
                                                 std::vector<fs::path> ignored_prefixes) {
  auto inotify = Inotify::open(executor);
  if (!inotify) return std::move(inotify).error();
  auto core = std::make_shared<detail::WatcherCore>(executor, blocking, normalize_prefixes(ignored_prefixes),
                                                    std::move(*inotify));
  auto watcher = std::make_shared<Watcher>(Key{}, core);
  watcher->event_loop_ =
      util::ScopedTask(util::spawn(asio::make_strand(executor), detail::run_event_loop(std::move(core))));
  return watcher;
}

Watcher::Watcher(const Key&, std::shared_ptr<detail::WatcherCore> core) : core_(std::move(core)) {}

Watcher::~Watcher() { terminate(); }

Result<Subscription> Watcher::watch(const fs::path& path, WatchMode mode) { return core_->watch(path, mode); }

void Watcher::terminate() {
  core_->terminate();
  event_loop_.handle().cancel();
}

std::uint64_t Watcher::watch_calls() const { return core_->inotify->add_watch_calls(); }

}  // namespace trovand::watch
