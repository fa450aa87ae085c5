/*
 * Serves one connection's incoming transport messages in arrival order. Call requests are decoded
 * and dispatched on the services under a serialization context, so channels in the arguments are
 * recorded and wired before the call's task starts. Each accepted call runs as a queued task
 * registered under its request id; a Cancel removes that entry. When the method finishes, the task
 * removes its own entry and answers with a Failure or a CallResult, wiring result streams only
 * after the result is queued. Stream messages go to the registry's FromRemote and ToRemote
 * entries, and a full intake buffer or an undecodable element cuts the stream and tells the
 * client.
 */
#include "rpc/executor.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "logging/fatal.hpp"
#include "logging/logging.hpp"
#include "rpc/registry.hpp"
#include "rpc/streams.hpp"
#include "util/task.hpp"

namespace trovand::rpc {
namespace {

const logging::Target log{"rpc::executor"};

// Copies of the request's names, taken before start_call moves them into the MethodCall, so that
// logging and answering can still use them.
struct CallIdentity {
  Uid route;
  Uid request_id;
  std::string service;
  std::string method;
};

// Runs the method; its cancellation and panics end the task without an
// answer, any other exception becomes the call's error (an aborted
// operation included, when it was not this call that was cancelled).
util::Awaitable<Result<ReturnValue>> run_method(PendingCall pending) {
  std::exception_ptr aborted;
  std::string aborted_text;
  try {
    co_return co_await std::move(pending);
  } catch (const boost::system::system_error& e) {
    // Any system error other than an aborted operation is the call's own error and is answered.
    if (e.code() != util::asio::error::operation_aborted) co_return Error(e.what());
    aborted = std::current_exception();
    aborted_text = e.what();
  } catch (const Panic&) {
    throw;
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
  // Out of the handler: a coroutine cannot wait inside one.
  const auto state = co_await util::asio::this_coro::cancellation_state;
  // The abort is this call's cancellation only when the task's own cancellation state is set;
  // rethrowing then ends the task without an answer. Otherwise the abort came from some other
  // operation and becomes an ordinary error.
  if (state.cancelled() != util::asio::cancellation_type::none) std::rethrow_exception(aborted);
  co_return Error(aborted_text);
}

// Serialises a method's value, collecting the streams inside it.
Result<std::pair<std::string, Registrations>> serialize_value(ReturnValue& value) {
  std::string json;
  try {
    // Channel halves encoded inside the value record their streams in this context; the
    // registrations come back alongside the text.
    auto registrations = SerializationContext::with_context([&] {
      json::Writer writer(json);
      value.encode(writer);
    });
    return std::pair(std::move(json), std::move(registrations));
  } catch (const json::Error& e) {
    return Error(e.what()).context("failed to serialize return value");
  }
}

util::Awaitable<void> send_failure(Connection& connection, const CallIdentity& call, const Error& error) {
  // The same text is logged and sent as the failure's requestError.
  const auto text = error.full_text();
  TRV_TRACE(log, "Call to {}/{} has failed: {}", logging::clip(call.service, logging::name_clip_limit), logging::clip(call.method, logging::name_clip_limit),
            logging::clip(text));
  co_await connection.send(call.route, msg::Failure{call.request_id, FailureInfo::request(text)});
}

// The task of one accepted call.
util::Awaitable<void> run_call(std::shared_ptr<Connection> connection, CallIdentity call, PendingCall pending,
                               std::shared_ptr<util::TaskHandle> self) {
  auto outcome = co_await run_method(std::move(pending));
  // From here a cancel_call finds nothing; this task goes on to answer.
  if (auto entry = connection->registry().unregister_request(call.request_id, self.get())) entry->task.release();
  if (!outcome) {
    co_await send_failure(*connection, call, outcome.error());
    co_return;
  }
  auto serialized = serialize_value(outcome.value());
  if (!serialized) {
    co_await send_failure(*connection, call, serialized.error());
    co_return;
  }
  auto& [json, registrations] = serialized.value();
  TRV_TRACE(log, "Call to {}/{} succeeds, result: {}", logging::clip(call.service, logging::name_clip_limit), logging::clip(call.method, logging::name_clip_limit),
            logging::clip(json));
  // Streams of the result are wired only once the result is queued, so that
  // none of their elements can overtake it.
  if (co_await connection->send(call.route, msg::CallResult{call.request_id, json::AnyValue::raw(std::move(json))})) {
    // If the send fails because the transport is gone, the registrations are dropped here and
    // their streams are never wired.
    wire_streams(connection, std::move(registrations), call.route);
  }
}

// Joins the ids for a log line, for example two registrations give "[a, b]"; the size test adds a
// separator only after the first id.
std::string stream_ids(const Registrations& registrations) {
  std::string ids = "[";
  for (const auto& registration : registrations) {
    if (ids.size() > 1) ids += ", ";
    ids += registration.stream_id.str();
  }
  return ids + "]";
}

}  // namespace

CallExecutor::CallExecutor(Uid own_address, std::shared_ptr<const ServiceRegistry> services,
                           util::QueueSender<TransportMessage> outgoing, util::QueueReceiver<TransportMessage> incoming,
                           util::asio::any_io_executor strand)
    : connection_(std::make_shared<Connection>(own_address, std::move(outgoing), std::move(strand))),
      services_(std::move(services)),
      incoming_(std::move(incoming)) {}

// Closing cancels every call and owned task and cuts every stream still registered, even while
// other holders of the connection survive.
CallExecutor::~CallExecutor() { connection_->close(); }

util::Awaitable<void> CallExecutor::run() {
  for (;;) {
    // Stops reading while max_waiting_messages answers wait for room, so a client that never reads
    // is slowed by TCP instead of piling up answers.
    co_await connection_->wait_for_room_to_answer();
    auto message = co_await incoming_.recv();
    // A closed incoming queue ends the loop normally.
    if (!message) break;
    TRV_TRACE(log, "Received {}", logging::clip(*message));
    // False means the outgoing queue is gone; nothing more can be answered, so the loop returns at
    // once.
    if (!co_await handle(std::move(*message))) co_return;
  }
  TRV_TRACE(log, "Receiver job shut down");
}

util::Awaitable<bool> CallExecutor::handle(TransportMessage message) {
  // Dropping the route ends what is filed under it: its calls, owned tasks and streams.
  if (auto* closed = std::get_if<RouteClosed>(&message)) {
    connection_->registry().drop_route(closed->address);
    TRV_TRACE(log, "Route {} is closed", closed->address);
    co_return true;
  }
  if (auto* opened = std::get_if<RouteOpened>(&message)) {
    connection_->registry().reopen_route(opened->address);
    co_return true;
  }
  auto& envelope = std::get<Envelope>(message);
  auto payload = read_rpc(envelope.payload);
  // An unreadable payload is logged and skipped; the connection keeps serving.
  if (!payload) {
    TRV_ERROR(log, "Failed to deserialize message: {}", logging::clip(payload.error()));
    co_return true;
  }
  co_return co_await handle(envelope.origin, std::move(payload).value());
}

util::Awaitable<bool> CallExecutor::handle(const Uid& route, RpcMessage message) {
  if (auto* call = std::get_if<msg::CallRequest>(&message)) co_return co_await start_call(route, std::move(*call));
  if (auto* data = std::get_if<msg::StreamData>(&message)) co_return co_await deliver(route, std::move(*data));
  if (auto* cancel = std::get_if<msg::Cancel>(&message)) {
    // Removing the entry destroys its ScopedTask, which cancels the call; an unknown or finished
    // request id is ignored.
    if (auto request = connection_->registry().unregister_request(cancel->request_id)) {
      TRV_TRACE(log, "Request {} is cancelled", cancel->request_id);
    }
  } else if (auto* next = std::get_if<msg::StreamNext>(&message)) {
    TRV_TRACE(log, "Resuming stream {}", next->stream_id);
    // Grants the ToRemote stream `count` more elements.
    connection_->registry().resume_stream(next->stream_id, next->count);
  } else if (auto* closed = std::get_if<msg::StreamClosed>(&message)) {
    close_stream(*closed);
  } else {
    TRV_ERROR(log, "Unsupported RpcMessage: {}", logging::clip(message));
  }
  co_return true;
}

util::Awaitable<bool> CallExecutor::start_call(const Uid& route, msg::CallRequest call) {
  CallIdentity identity{route, call.request_id, call.service, call.method};
  // Filled inside the lambda, since with_context's result is the registrations.
  std::optional<Result<PendingCall>> dispatched;
  // Channels decoded from the arguments record their streams here, before dispatch can fail.
  auto registrations = SerializationContext::with_context([&] {
    dispatched.emplace(services_->invoke(MethodCall{std::move(call.service), std::move(call.method),
                                                    std::move(call.args), CallContext(connection_, route, call.request_id)}));
  });
  if (!*dispatched) {
    registrations.clear();  // closes the channels decoded before the failure
    const auto text = dispatched->error().full_text();
    TRV_WARN(log, "Call to {}/{} has failed: {}", logging::clip(identity.service, logging::name_clip_limit), logging::clip(identity.method, logging::name_clip_limit),
             logging::clip(text));
    // The answer's send result becomes the loop's: false stops the executor.
    co_return co_await connection_->send(route, msg::Failure{identity.request_id, FailureInfo::request(text)});
  }
  TRV_TRACE(log, "Request {} Executing call to {}/{}", identity.request_id, logging::clip(identity.service, logging::name_clip_limit),
            logging::clip(identity.method, logging::name_clip_limit));
  // Argument streams are wired before the task starts, so elements the client sends for them
  // already find an entry.
  wire_streams(connection_, std::move(registrations), route);
  auto self = std::make_shared<util::TaskHandle>();
  // Queued, so the task cannot reach unregister_request before `*self` is set and its entry is
  // registered just below.
  auto task = util::spawn_queued(connection_->executor(), run_call(connection_, identity, std::move(dispatched->value()), self));
  *self = task;
  connection_->registry().register_request(identity.request_id, util::ScopedTask(std::move(task)), route);
  co_return true;
}

util::Awaitable<bool> CallExecutor::deliver(const Uid& route, msg::StreamData data) {
  const auto& id = data.stream_id;
  // No value means no FromRemote stream under this id; the message is dropped.
  auto delivery = connection_->registry().deliver(id, std::move(data.data).to_value());
  if (!delivery) {
    TRV_TRACE(log, "No stream registered for id {}", id);
    co_return true;
  }
  switch (delivery->kind) {
    case Delivery::Kind::accepted: {
      const auto ids = stream_ids(delivery->registrations);
      wire_streams(connection_, std::move(delivery->registrations), route);
      TRV_TRACE(log, "Accepted message to {}, registered new streams: {}", id, ids);
      co_return true;
    }
    // The local consumer is gone; the entry is removed without telling the client.
    case Delivery::Kind::receiver_gone:
      TRV_TRACE(log, "Receiver [{}] is dead, dropping rpc message", id);
      connection_->registry().unregister_stream_from_remote(id);
      co_return true;
    case Delivery::Kind::buffer_full: {
      // Cutting the endpoint fails the local consumer; the StreamClosed tells the client to stop
      // producing.
      TRV_WARN(log, "Receiver's buffer is overflown, closing stream {}", id);
      if (auto entry = connection_->registry().unregister_stream_from_remote(id)) entry->endpoint->cut(std::string(overflow_text));
      co_return co_await connection_->send(route, msg::StreamClosed{id, FailureInfo::request(std::string(overflow_text))});
    }
    case Delivery::Kind::conversion_error: {
      TRV_ERROR(log, "Deserialization error: {}", logging::clip(delivery->error));
      if (auto entry = connection_->registry().unregister_stream_from_remote(id)) entry->endpoint->cut(delivery->error);
      co_return co_await connection_->send(route, msg::StreamClosed{id, FailureInfo::request(delivery->error)});
    }
  }
  co_return true;
}

void CallExecutor::close_stream(const msg::StreamClosed& closed) {
  const auto& id = closed.stream_id;
  // The id is looked up among FromRemote streams first, then among ToRemote streams.
  if (auto entry = connection_->registry().unregister_stream_from_remote(id)) {
    if (closed.error) {
      // The failure is the stream's last element for the consumer.
      entry->endpoint->deliver_failure(*closed.error);
      // A failure without a requestError cuts the stream with the text "Stream <id> failed".
      entry->endpoint->cut(closed.error->request_error.value_or(fmt::format("Stream {} failed", id)));
    } else {
      entry->endpoint->complete();
    }
    TRV_TRACE(log, "Stream {} is closed", id);
  } else if (auto stream = connection_->registry().unregister_stream_to_remote(id)) {
    // The client no longer wants it: dropping the entry stops the pump.
    TRV_TRACE(log, "Stream {} is closed", id);
  } else {
    TRV_TRACE(log, "No stream registered for id {}", id);
  }
}

}  // namespace trovand::rpc
