#pragma once
// The registry of one connection: its running calls, open streams and the
// tasks its calls started, filed by the route (the client address) that
// started them, under one lock. No operation waits while holding the lock;
// removed entries are destroyed after it is released (destroying an entry
// cancels its task, ends its budget or cuts its stream).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rpc/budget.hpp"
#include "rpc/stream_ends.hpp"
#include "util/task.hpp"
#include "util/uid.hpp"

namespace trovand::rpc {

class ConnectionRegistry {
 public:
  struct Request {
    Uid route;
    util::ScopedTask task;
  };
  struct StreamFromRemote {
    Uid route;
    std::shared_ptr<DeliveryEndpoint> endpoint;
  };
  struct StreamToRemote {
    Uid route;
    util::ScopedTask pump;
    std::shared_ptr<Budget> budget;
    util::LifetimeDef budget_lifetime;
  };

  struct OwnedTask {
    Uid route;
    util::ScopedTask task;
  };

  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // A request id already present is replaced; its task is cancelled.
  void register_request(const Uid& request_id, util::ScopedTask task, const Uid& route);
  // Removes the request; with `owner`, only when that task is the registered one
  // (a call finishing never removes a later call that reused its id).
  std::optional<Request> unregister_request(const Uid& request_id, const util::TaskHandle* owner = nullptr);

  void register_stream_from_remote(const Uid& stream_id, const Uid& route, std::shared_ptr<DeliveryEndpoint> endpoint);
  void register_stream_to_remote(const Uid& stream_id, StreamToRemote entry);
  // With `endpoint`/`pump`, only when that is still the registered one.
  std::optional<StreamFromRemote> unregister_stream_from_remote(
      const Uid& stream_id, const std::weak_ptr<DeliveryEndpoint>* endpoint = nullptr);
  std::optional<StreamToRemote> unregister_stream_to_remote(const Uid& stream_id,
                                                            const util::TaskHandle* pump = nullptr);

  // Tasks a call started (see CallContext::spawn), under ids of this registry.
  std::uint64_t next_task_id();
  // Whether entries of `route` are taken (the route and the connection are open).
  bool accepts(const Uid& route);
  // Refused (the task is cancelled) when the route or the connection is closed.
  void register_task(std::uint64_t id, const Uid& route, util::ScopedTask task);
  std::optional<OwnedTask> unregister_task(std::uint64_t id);

  // Adds credit; false when no such stream is registered.
  bool resume_stream(const Uid& stream_id, std::uint32_t count);

  // Hands one element to the stream's endpoint; nullopt when no such stream.
  std::optional<Delivery> deliver(const Uid& stream_id, json::Value data);

  // Cancels the route's calls, owned tasks and pumps and cuts its FromRemote streams.
  // Streams registered for the route afterwards (those of a call's result
  // still on its way out) are refused, until the route is opened again.
  void drop_route(const Uid& route);
  void reopen_route(const Uid& route);
  // Everything, when the connection's executor ends; nothing registers
  // afterwards (a refused entry is destroyed at once).
  void clear();

 private:
  struct RouteEntries {
    std::unordered_set<Uid> requests;
    std::unordered_set<Uid> streams;
    std::unordered_set<std::uint64_t> tasks;

    bool empty() const { return requests.empty() && streams.empty() && tasks.empty(); }
  };

  // Guards the maps; a fault while it is held poisons the registry.
  class Lock;

  void forget_request_locked(const Uid& request_id, const Uid& route);
  void forget_stream_locked(const Uid& stream_id, const Uid& route);
  void forget_task_locked(std::uint64_t id, const Uid& route);

  // Whether entries of `route` may still be registered.
  bool accepts_locked(const Uid& route) const { return !closed_ && !closed_routes_.contains(route); }

  std::mutex mutex_;
  bool poisoned_ = false;
  bool closed_ = false;
  // Routes closed lately, oldest first: a result still on its way out of a
  // call needs only the recent ones, and a client that opens a route per
  // task must not make this grow without end.
  static constexpr std::size_t remembered_closed_routes = 1024;
  std::unordered_set<Uid> closed_routes_;
  std::deque<Uid> closed_route_order_;
  std::unordered_map<Uid, Request> requests_;
  std::unordered_map<Uid, StreamFromRemote> from_remote_;
  std::unordered_map<Uid, StreamToRemote> to_remote_;
  std::unordered_map<std::uint64_t, OwnedTask> tasks_;
  std::uint64_t next_task_id_ = 0;
  std::unordered_map<Uid, RouteEntries> routes_;
};

}  // namespace trovand::rpc
