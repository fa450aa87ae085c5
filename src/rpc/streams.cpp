#include "rpc/streams.hpp"

#include "logging/logging.hpp"
#include "rpc/registry.hpp"
#include "util/task.hpp"

namespace trovand::rpc {
namespace {

const logging::Target log{"rpc::executor"};

// Sends a daemon-produced stream to the client, one element per unit of credit.
util::Awaitable<void> pump_stream(std::shared_ptr<ConnectionLink> link, Uid route, Uid stream_id,
                                  std::shared_ptr<StreamSource> source, std::shared_ptr<Budget> budget,
                                  std::shared_ptr<util::TaskHandle> self) {
  for (;;) {
    TRV_TRACE(log, "Withdrawing budget for stream {}, {} available", stream_id, budget->available());
    if (!co_await budget->withdraw()) break;
    auto item = co_await source->next();
    if (item.kind == SourceItem::Kind::data) {
      const RpcMessage data = msg::StreamData{stream_id, json::AnyValue::raw(std::move(item.json))};
      if (!co_await link->send(route, data)) break;  // the registrations are dropped with `item`
      wire_streams(link, std::move(item.registrations), route);
      continue;
    }
    std::optional<FailureInfo> error;
    if (item.kind == SourceItem::Kind::failure) error = std::move(item.failure);
    if (item.kind == SourceItem::Kind::conversion_error) error = FailureInfo::request(std::move(item.error));
    co_await link->send(route, msg::StreamClosed{stream_id, std::move(error)});
    break;
  }
  // Leaving the registry releases the budget; the pump's own handle is
  // released rather than cancelled. Dropping the source closes the local
  // channel, so the producer's next send fails.
  if (auto entry = link->registry->unregister_stream_to_remote(stream_id, self.get())) entry->pump.release();
}

// Runs a forwarder, then takes its stream out of the registry and tells the
// client that the daemon no longer consumes it.
// The endpoint is only named, never kept alive: its registry entry owns it,
// and dropping it is what ends the forwarder's intake.
util::Awaitable<void> forward_stream(std::shared_ptr<ConnectionLink> link, Uid route, Uid stream_id,
                                     std::shared_ptr<StreamForwarder> forwarder,
                                     std::weak_ptr<DeliveryEndpoint> endpoint) {
  co_await forwarder->run(*link, route, stream_id);
  link->registry->unregister_stream_from_remote(stream_id, &endpoint);
  co_await link->send(route, msg::StreamClosed{stream_id, std::nullopt});
  // The client is told first: a slow consumer must not hold that back.
  co_await forwarder->finish();
}

}  // namespace

util::Awaitable<bool> ConnectionLink::send(const Uid& route, const RpcMessage& message) {
  co_return co_await outgoing.send(make_envelope(own_address, route, message));
}

DeliveryEndpoint::~DeliveryEndpoint() = default;

void DeliveryEndpoint::complete() {
  std::lock_guard lock(end_->mutex);
  if (!end_->cut_reason) end_->completed = true;
}

void DeliveryEndpoint::cut(std::string reason) {
  std::lock_guard lock(end_->mutex);
  if (!end_->completed && !end_->cut_reason) end_->cut_reason = std::move(reason);
}

std::pair<std::shared_ptr<Budget>, util::LifetimeDef> Budget::create() {
  auto budget = std::make_shared<Budget>();
  util::LifetimeDef lifetime;
  budget->lifetime_ = lifetime.handle();
  budget->lifetime_->add_termination_callback([credit = budget->credit_]() mutable { credit.close(); });
  return {std::move(budget), std::move(lifetime)};
}

void wire_streams(const std::shared_ptr<ConnectionLink>& link, Registrations registrations, const Uid& route) {
  for (auto& registration : registrations) {
    const auto& id = registration.stream_id;
    if (registration.direction == StreamRegistration::Direction::from_remote) {
      std::weak_ptr<DeliveryEndpoint> endpoint = registration.endpoint;
      // Refused (the route or the connection is closed): the forwarder
      // finds its intake cut and tells the consumer so.
      link->registry->register_stream_from_remote(id, route, std::move(registration.endpoint));
      util::spawn(link->executor, forward_stream(link, route, id, std::move(registration.forwarder), endpoint));
    } else {
      auto [budget, budget_lifetime] = Budget::create();
      auto self = std::make_shared<util::TaskHandle>();
      auto pump = util::spawn_queued(link->executor, pump_stream(link, route, id, std::move(registration.source), budget, self));
      *self = pump;
      link->registry->register_stream_to_remote(
          id, Registry::StreamToRemote{route, util::ScopedTask(std::move(pump)), budget, std::move(budget_lifetime)});
    }
  }
}

}  // namespace trovand::rpc
