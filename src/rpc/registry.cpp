/*
 * Keeps one connection's calls, streams in both directions and spawned tasks in id-keyed maps.
 * Each entry is also indexed in routes_ under its owning route, so a whole route can be dropped at
 * once. Every operation takes the Lock. Replaced or dropped entries are moved into locals declared
 * before the lock, and unregistered ones are returned, so their destructors run after the mutex is
 * released. drop_route and clear mark a route or the whole registry closed so that later
 * registrations are refused.
 */
#include "rpc/registry.hpp"

#include "logging/fatal.hpp"
#include "logging/logging.hpp"

namespace trovand::rpc {
namespace {
const logging::Target log{"rpc::registry"};
}  // namespace

// Takes the registry's lock. A fault that unwinds through it (a panic in a
// delivery endpoint, say) leaves the registry poisoned: every later
// operation is then a fatal error.
class ConnectionRegistry::Lock {
 public:
  // The mutex is released before the panic, so the fatal path never runs with the registry's lock
  // held.
  explicit Lock(ConnectionRegistry& registry) : registry_(registry), lock_(registry.mutex_) {
    if (registry_.poisoned_) {
      lock_.unlock();
      panic("registry is poisoned");
    }
  }
  // Only a fault while the lock is held can have left the maps half changed.
  ~Lock() {
    // exceptions_ counts the exceptions in flight at construction, so a higher count here means
    // this scope is unwinding. After an explicit unlock() the maps were left whole, and nothing is
    // poisoned.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) registry_.poisoned_ = true;
  }
  void unlock() { lock_.unlock(); }

 private:
  ConnectionRegistry& registry_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_ = std::uncaught_exceptions();
};

// The caller holds the lock. This drops the id from its route's index and erases the route's entry
// once it has no requests, streams or tasks left, so routes_ keeps only routes with live entries.
void ConnectionRegistry::forget_request_locked(const Uid& request_id, const Uid& route) {
  auto found = routes_.find(route);
  if (found == routes_.end()) return;
  found->second.requests.erase(request_id);
  if (found->second.empty()) routes_.erase(found);
}

// The same as forget_request_locked, for the stream set that both stream directions share.
void ConnectionRegistry::forget_stream_locked(const Uid& stream_id, const Uid& route) {
  auto found = routes_.find(route);
  if (found == routes_.end()) return;
  found->second.streams.erase(stream_id);
  if (found->second.empty()) routes_.erase(found);
}

void ConnectionRegistry::forget_task_locked(std::uint64_t id, const Uid& route) {
  auto found = routes_.find(route);
  if (found == routes_.end()) return;
  found->second.tasks.erase(id);
  if (found->second.empty()) routes_.erase(found);
}

// replaced is declared before the lock, so it is destroyed after the lock is released and the old
// call's task is cancelled outside the mutex. The old entry is unindexed from its own route, which
// may differ from the new one.
void ConnectionRegistry::register_request(const Uid& request_id, util::ScopedTask task, const Uid& route) {
  TRV_TRACE(log, "register_request {}", request_id);
  std::optional<Request> replaced;
  Lock lock(*this);
  if (closed_) return;  // the task is cancelled with `task`
  if (auto found = requests_.find(request_id); found != requests_.end()) {
    replaced = std::move(found->second);
    requests_.erase(found);
    forget_request_locked(request_id, replaced->route);
  }
  requests_.emplace(request_id, Request{route, std::move(task)});
  routes_[route].requests.insert(request_id);
  lock.unlock();
}

// With owner, the registered task's handle must equal it. A mismatch leaves the entry in place and
// returns nullopt, the same as a missing id.
std::optional<ConnectionRegistry::Request> ConnectionRegistry::unregister_request(const Uid& request_id, const util::TaskHandle* owner) {
  TRV_TRACE(log, "unregister_request {}", request_id);
  Lock lock(*this);
  auto found = requests_.find(request_id);
  if (found == requests_.end()) return std::nullopt;
  if (owner && !(found->second.task.handle() == *owner)) return std::nullopt;
  std::optional<Request> removed(std::move(found->second));
  requests_.erase(found);
  forget_request_locked(request_id, removed->route);
  return removed;
}

// When refused, the endpoint is cut after unlocking. The reason is connection-closed if the whole
// registry is closed, and route-closed otherwise.
void ConnectionRegistry::register_stream_from_remote(const Uid& stream_id, const Uid& route,
                                           std::shared_ptr<DeliveryEndpoint> endpoint) {
  TRV_TRACE(log, "register_stream_from_remote {}", stream_id);
  std::optional<StreamFromRemote> replaced;
  Lock lock(*this);
  if (!accepts_locked(route)) {
    lock.unlock();
    endpoint->cut(closed_ ? connection_closed_reason(stream_id) : route_closed_reason(stream_id, route));
    return;
  }
  if (auto found = from_remote_.find(stream_id); found != from_remote_.end()) {
    replaced = std::move(found->second);
    from_remote_.erase(found);
    forget_stream_locked(stream_id, replaced->route);
    // The displaced endpoint is cut while the lock is held, unlike the refusal path above.
    replaced->endpoint->cut(fmt::format("Stream {} is cut: another stream took its id", stream_id));
  }
  from_remote_.emplace(stream_id, StreamFromRemote{route, std::move(endpoint)});
  routes_[route].streams.insert(stream_id);
  lock.unlock();
}

void ConnectionRegistry::register_stream_to_remote(const Uid& stream_id, StreamToRemote entry) {
  TRV_TRACE(log, "register_stream_to_remote {}", stream_id);
  std::optional<StreamToRemote> replaced;
  Lock lock(*this);
  if (!accepts_locked(entry.route)) return;  // dropping the entry stops the pump
  if (auto found = to_remote_.find(stream_id); found != to_remote_.end()) {
    replaced = std::move(found->second);
    to_remote_.erase(found);
    forget_stream_locked(stream_id, replaced->route);
  }
  // This reads entry.route before entry is moved into the map.
  routes_[entry.route].streams.insert(stream_id);
  to_remote_.emplace(stream_id, std::move(entry));
  lock.unlock();
}

std::optional<ConnectionRegistry::StreamFromRemote> ConnectionRegistry::unregister_stream_from_remote(
    const Uid& stream_id, const std::weak_ptr<DeliveryEndpoint>* endpoint) {
  TRV_TRACE(log, "unregister_stream_from_remote {}", stream_id);
  Lock lock(*this);
  auto found = from_remote_.find(stream_id);
  if (found == from_remote_.end()) return std::nullopt;
  // The same endpoint, even if it is gone by now (owner-based comparison).
  const auto& registered = found->second.endpoint;
  // When neither owner_before direction holds, both pointers share a control block. Any other
  // endpoint leaves the entry registered.
  if (endpoint && (endpoint->owner_before(registered) || registered.owner_before(*endpoint))) return std::nullopt;
  std::optional<StreamFromRemote> removed(std::move(found->second));
  from_remote_.erase(found);
  forget_stream_locked(stream_id, removed->route);
  return removed;
}

std::optional<ConnectionRegistry::StreamToRemote> ConnectionRegistry::unregister_stream_to_remote(const Uid& stream_id,
                                                                              const util::TaskHandle* pump) {
  TRV_TRACE(log, "unregister_stream_to_remote {}", stream_id);
  Lock lock(*this);
  auto found = to_remote_.find(stream_id);
  if (found == to_remote_.end()) return std::nullopt;
  // A pump that finds another pump under its id leaves that entry registered.
  if (pump && !(found->second.pump.handle() == *pump)) return std::nullopt;
  std::optional<StreamToRemote> removed(std::move(found->second));
  to_remote_.erase(found);
  forget_stream_locked(stream_id, removed->route);
  return removed;
}

// Ids start at 0 and are taken under the lock, so concurrent callers never get the same one.
std::uint64_t ConnectionRegistry::next_task_id() {
  Lock lock(*this);
  return next_task_id_++;
}

bool ConnectionRegistry::accepts(const Uid& route) {
  Lock lock(*this);
  return accepts_locked(route);
}

void ConnectionRegistry::register_task(std::uint64_t id, const Uid& route, util::ScopedTask task) {
  TRV_TRACE(log, "register_task {} for route {}", id, route);
  Lock lock(*this);
  if (!accepts_locked(route)) return;  // the task is cancelled with `task`
  // emplace keeps an existing entry for the same id, and the new task is then destroyed with the
  // parameter.
  tasks_.emplace(id, OwnedTask{route, std::move(task)});
  routes_[route].tasks.insert(id);
  lock.unlock();
}

std::optional<ConnectionRegistry::OwnedTask> ConnectionRegistry::unregister_task(std::uint64_t id) {
  Lock lock(*this);
  auto found = tasks_.find(id);
  if (found == tasks_.end()) return std::nullopt;
  std::optional<OwnedTask> removed(std::move(found->second));
  tasks_.erase(found);
  forget_task_locked(id, removed->route);
  return removed;
}

// Credit goes only to outgoing streams (to_remote_), and the budget's add runs while the lock is
// held.
bool ConnectionRegistry::resume_stream(const Uid& stream_id, std::uint32_t count) {
  TRV_TRACE(log, "resume_stream {}", stream_id);
  Lock lock(*this);
  auto found = to_remote_.find(stream_id);
  if (found == to_remote_.end()) return false;
  found->second.budget->add(count);
  return true;
}

std::optional<Delivery> ConnectionRegistry::deliver(const Uid& stream_id, json::Value data) {
  Lock lock(*this);
  auto found = from_remote_.find(stream_id);
  if (found == from_remote_.end()) return std::nullopt;
  // The shared_ptr is copied before unlocking, so the endpoint outlives a concurrent unregister or
  // drop_route.
  auto endpoint = found->second.endpoint;
  lock.unlock();
  // Outside the lock: a delivered element may run its consumer at once, and
  // the consumer may come back to the registry.
  return endpoint->deliver(std::move(data));
}

void ConnectionRegistry::drop_route(const Uid& route) {
  TRV_TRACE(log, "drop_route {}", route);
  // These vectors are declared before the lock, so the dropped calls, pumps and tasks are
  // destroyed only after unlock. An early return leaves them empty.
  std::vector<Request> requests;
  std::vector<StreamFromRemote> from_remote;
  std::vector<StreamToRemote> to_remote;
  std::vector<OwnedTask> tasks;
  Lock lock(*this);
  // Only a newly closed route enters the order queue. Past 1024 the oldest is forgotten: for
  // example, the 1025th distinct dropped route makes the first one acceptable again. A route is
  // remembered even when it has no entries.
  if (closed_routes_.insert(route).second) {
    closed_route_order_.push_back(route);
    if (closed_route_order_.size() > remembered_closed_routes) {
      closed_routes_.erase(closed_route_order_.front());
      closed_route_order_.pop_front();
    }
  }
  auto found = routes_.find(route);
  if (found == routes_.end()) return;
  auto entries = std::move(found->second);
  routes_.erase(found);
  for (const auto& id : entries.requests) {
    if (auto request = requests_.extract(id)) requests.push_back(std::move(request.mapped()));
  }
  // Stream ids share one set per route, so each id is looked up in both direction maps. Incoming
  // endpoints are cut here, under the lock, while outgoing entries are only collected.
  for (const auto& id : entries.streams) {
    if (auto stream = from_remote_.extract(id)) {
      stream.mapped().endpoint->cut(route_closed_reason(id, route));
      from_remote.push_back(std::move(stream.mapped()));
    }
    if (auto stream = to_remote_.extract(id)) to_remote.push_back(std::move(stream.mapped()));
  }
  for (const auto id : entries.tasks) {
    if (auto task = tasks_.extract(id)) tasks.push_back(std::move(task.mapped()));
  }
  lock.unlock();
}

void ConnectionRegistry::reopen_route(const Uid& route) {
  Lock lock(*this);
  // Removes the route from the closed set and from the order queue, which takes a linear scan of
  // the deque.
  if (closed_routes_.erase(route) > 0) std::erase(closed_route_order_, route);
}

void ConnectionRegistry::clear() {
  std::vector<Request> requests;
  std::vector<StreamFromRemote> from_remote;
  std::vector<StreamToRemote> to_remote;
  std::vector<OwnedTask> tasks;
  Lock lock(*this);
  // closed_ is never reset, so from here on accepts_locked is false for every route and every
  // register call refuses.
  closed_ = true;
  for (auto& [id, request] : requests_) requests.push_back(std::move(request));
  for (auto& [id, stream] : from_remote_) {
    // Each endpoint is cut inside the lock with the connection-closed reason, before its entry is
    // moved out.
    stream.endpoint->cut(connection_closed_reason(id));
    from_remote.push_back(std::move(stream));
  }
  for (auto& [id, stream] : to_remote_) to_remote.push_back(std::move(stream));
  for (auto& [id, task] : tasks_) tasks.push_back(std::move(task));
  requests_.clear();
  from_remote_.clear();
  to_remote_.clear();
  tasks_.clear();
  routes_.clear();
  lock.unlock();
}

}  // namespace trovand::rpc
