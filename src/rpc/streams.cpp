#include "rpc/streams.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "rpc/connection.hpp"
#include "rpc/registry.hpp"
#include "util/task.hpp"

namespace trovand::rpc {
namespace {

// The pump is the executor's: its lines carry the executor's target, as the
// rest of a call's traffic does.
const logging::Target log{"rpc::executor"};

// Sends a ToRemote stream to the client, one element per unit of credit.
util::Awaitable<void> pump_stream(std::shared_ptr<Connection> connection, Uid route, Uid stream_id,
                                  std::shared_ptr<StreamSource> source, std::shared_ptr<Budget> budget,
                                  std::shared_ptr<util::TaskHandle> self) {
  for (;;) {
    TRV_TRACE(log, "Withdrawing budget for stream {}, {} available", stream_id, budget->available());
    if (!co_await budget->withdraw()) break;
    auto item = co_await source->next();
    if (item.kind == SourceItem::Kind::data) {
      const RpcMessage data = msg::StreamData{stream_id, json::AnyValue::raw(std::move(item.json))};
      if (!co_await connection->send(route, data)) break;  // the registrations are dropped with `item`
      wire_streams(connection, std::move(item.registrations), route);
      continue;
    }
    std::optional<FailureInfo> error;
    if (item.kind == SourceItem::Kind::failure) error = std::move(item.failure);
    if (item.kind == SourceItem::Kind::conversion_error) error = FailureInfo::request(std::move(item.error));
    co_await connection->send(route, msg::StreamClosed{stream_id, std::move(error)});
    break;
  }
  // Leaving the registry releases the budget; the pump's own handle is
  // released rather than cancelled. Dropping the source closes the local
  // channel, so the producer's next send fails.
  if (auto entry = connection->registry().unregister_stream_to_remote(stream_id, self.get())) entry->pump.release();
}

// Runs a forwarder, then takes its stream out of the registry and tells the
// client that the daemon no longer consumes it.
// The endpoint is only named, never kept alive: its registry entry owns it,
// and dropping it is what ends the forwarder's intake.
util::Awaitable<void> forward_stream(std::shared_ptr<Connection> connection, Uid route, Uid stream_id,
                                     std::shared_ptr<StreamForwarder> forwarder,
                                     std::weak_ptr<DeliveryEndpoint> endpoint) {
  co_await forwarder->run(*connection, route);
  connection->registry().unregister_stream_from_remote(stream_id, &endpoint);
  co_await connection->send(route, msg::StreamClosed{stream_id, std::nullopt});
  // The client is told first: a slow consumer must not hold that back.
  co_await forwarder->finish();
}

}  // namespace

std::string connection_closed_reason(const Uid& stream_id) {
  return fmt::format("Stream {} is cut: the connection is closed", stream_id);
}

std::string route_closed_reason(const Uid& stream_id, const Uid& route) {
  return fmt::format("Stream {} is cut: route {} is closed", stream_id, route);
}

// ---- FromRemote ----------------------------------------------------------------

DeliveryEndpoint::DeliveryEndpoint(Uid stream_id, std::unique_ptr<IntakeOffer> intake, std::shared_ptr<IntakeEnd> end)
    : stream_id_(stream_id), intake_(std::move(intake)), end_(std::move(end)) {}

DeliveryEndpoint::~DeliveryEndpoint() = default;

void DeliveryEndpoint::complete() {
  std::lock_guard lock(end_->mutex);
  if (!end_->cut_reason) end_->completed = true;
}

void DeliveryEndpoint::cut(std::string reason) {
  std::lock_guard lock(end_->mutex);
  if (!end_->completed && !end_->cut_reason) end_->cut_reason = std::move(reason);
}

StreamForwarder::StreamForwarder(Uid stream_id, std::unique_ptr<IntakeChannel> channel,
                                 std::shared_ptr<IntakeEnd> end)
    : stream_id_(stream_id), channel_(std::move(channel)), end_(std::move(end)) {}

StreamForwarder::~StreamForwarder() {
  if (!started_) channel_->fail_unstarted(fmt::format("Stream {} is cut before its start", stream_id_));
}

util::Awaitable<void> StreamForwarder::run(Connection& connection, const Uid& route) {
  started_ = true;
  co_await forward(connection, route);
  // A stream that simply ended ends for the consumer at once; a cut one
  // ends with the failure `finish` delivers.
  if (!cut_) channel_->end_local();
}

util::Awaitable<void> StreamForwarder::finish() {
  if (cut_) co_await channel_->fail_local(*std::exchange(cut_, std::nullopt));
}

util::Awaitable<void> StreamForwarder::forward(Connection& connection, const Uid& route) {
  const msg::StreamNext grant{stream_id_, credit_grant};
  if (!co_await connection.send(route, grant)) cut_ = connection_closed_reason(stream_id_);
  std::int32_t remaining = credit_grant;
  while (!cut_) {
    const Taken taken = co_await channel_->take();
    if (taken == Taken::end) {
      cut_ = cut_reason();
      if (!cut_) co_return;  // the client ended the stream
      break;
    }
    --remaining;
    if (static_cast<std::uint32_t>(remaining) < regrant_threshold) {
      if (co_await connection.send(route, grant)) {
        remaining += credit_grant;
      } else {
        cut_ = connection_closed_reason(stream_id_);  // this element still goes to the consumer
      }
    }
    if (!co_await channel_->pass_on() || taken == Taken::failure) {
      cut_.reset();
      co_return;
    }
  }
  // Elements still queued go first; `finish` then tells the consumer why
  // the stream ended.
  if (!co_await drain_queued()) cut_.reset();
}

util::Awaitable<bool> StreamForwarder::drain_queued() {
  while (auto taken = channel_->try_take()) {
    if (*taken == Taken::end) break;
    if (!co_await channel_->pass_on() || *taken == Taken::failure) co_return false;
  }
  co_return true;
}

std::optional<std::string> StreamForwarder::cut_reason() {
  std::lock_guard lock(end_->mutex);
  if (end_->completed) return std::nullopt;
  return end_->cut_reason.value_or(fmt::format("Stream {} is cut before its end", stream_id_));
}

StreamRegistration from_remote_registration(const Uid& stream_id, std::unique_ptr<IntakeOffer> entrance,
                                            std::unique_ptr<IntakeChannel> exit) {
  auto end = std::make_shared<IntakeEnd>();
  auto endpoint = std::make_shared<DeliveryEndpoint>(stream_id, std::move(entrance), end);
  auto forwarder = std::make_shared<StreamForwarder>(stream_id, std::move(exit), std::move(end));
  return StreamRegistration{StreamRegistration::Direction::from_remote, stream_id, std::move(endpoint),
                            std::move(forwarder), nullptr};
}

StreamRegistration to_remote_registration(const Uid& stream_id, std::shared_ptr<StreamSource> source) {
  return StreamRegistration{StreamRegistration::Direction::to_remote, stream_id, nullptr, nullptr, std::move(source)};
}

// ---- Wiring ------------------------------------------------------------------------

void wire_streams(const std::shared_ptr<Connection>& connection, Registrations registrations, const Uid& route) {
  auto& registry = connection->registry();
  for (auto& registration : registrations) {
    const auto& id = registration.stream_id;
    if (registration.direction == StreamRegistration::Direction::from_remote) {
      std::weak_ptr<DeliveryEndpoint> endpoint = registration.endpoint;
      // Refused (the route or the connection is closed): the forwarder
      // finds its intake cut and tells the consumer so.
      registry.register_stream_from_remote(id, route, std::move(registration.endpoint));
      util::spawn(connection->executor(),
                  forward_stream(connection, route, id, std::move(registration.forwarder), endpoint));
    } else {
      auto [budget, budget_lifetime] = Budget::create();
      auto self = std::make_shared<util::TaskHandle>();
      auto pump = util::spawn_queued(connection->executor(),
                                     pump_stream(connection, route, id, std::move(registration.source), budget, self));
      *self = pump;
      registry.register_stream_to_remote(id, ConnectionRegistry::StreamToRemote{route, util::ScopedTask(std::move(pump)),
                                                                                budget, std::move(budget_lifetime)});
    }
  }
}

}  // namespace trovand::rpc
